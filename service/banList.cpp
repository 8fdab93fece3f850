// The ban list and its file. Any thread; each operation holds the list's mutex for its whole
// run (the file is read and written under it). Logs through the log writer.
#include "service/banList.h"

#include "config/configAccessLists.h"
#include "foundation/stringUtil.h"
#include "foundation/threading.h"
#include "foundation/throwEx.h"
#include "service/accessListSupport.h"
#include "service/logWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>

namespace {

// A longer line arrives as several lines.
constexpr int lineBufferSize = 4096;
constexpr long largestMask = 255;

// The file format is one "IP;mask;comment" line for each ban, so a line break or semicolon inside
// a comment would break the format. Both add and the load apply this rule.
bool validComment(const uniString::utf8& comment) {
    return comment.find('\n') == uniString::utf8::npos &&
           comment.find('\r') == uniString::utf8::npos &&
           comment.find(';') == uniString::utf8::npos;
}

// The mask text as the file gives it: the decimal number at its start, 0 without digits; -1
// when it is out of range.
long maskFromText(const std::string& text) {
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good mask.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > largestMask) {
        return -1;
    }
    return value;
}

// Adapter for the configuration's access-list operations. The result of load is dropped, as load
// logs its own failures.
void configLoad(const uniString::utf8& file, unsigned long sid) {
    banList::load(file, sid);
}
void configClear(unsigned long sid) {
    banList::removeAll(sid);
}

} // namespace

class banList::impl {
public:
    // The address is kept beside its text so that a lookup compares integers and does not parse
    // each entry again.
    struct banEntry : ban_t {
        uint32_t address = 0; // host byte order

        // The network mask the entry's mask stands for.
        uint32_t networkMask() const { return 0xFFFFFF00u | mask; }
        bool covers(uint32_t other) const {
            return (other & networkMask()) == (address & networkMask());
        }
    };

    // Whether the last load of a stream's list read its whole file.
    enum class loadState { loaded, damaged };

    // Guards entries and loads.
    ZELT_namespace::mutex lock;
    std::list<banEntry> entries;
    // A stream without an element here has never been loaded, and save refuses it just like a
    // damaged one.
    std::map<unsigned long, loadState> loads;

    // The caller holds the lock.
    bool findLocked(const uniString::utf8& ip, const unsigned int* mask, unsigned long sid) const {
        // Text that does not parse as an address matches no entry. A null mask accepts entries of
        // any mask; otherwise the entry's mask must be equal as well as cover the address.
        uint32_t address = 0;
        uniString::utf8 canonical;
        if (entries.empty() || !accessListSupport::parseAddress(ip, address, canonical)) {
            return false;
        }
        for (const banEntry& entry : entries) {
            if (entry.sid == sid && (mask == nullptr || entry.mask == *mask) &&
                entry.covers(address)) {
                return true;
            }
        }
        return false;
    }

    void loadLocked(const uniString::utf8& file, unsigned long sid);
    void saveLocked(const uniString::utf8& file, unsigned long sid);
};

namespace {

// The one process-wide list; the configuration reload reaches it through the access-list
// operations it registers.
banList theBanList;
// Borrowed from theBanList, which owns the object; set by its constructor and null again after its
// destructor. The null initializer is a constant, so it takes effect before that constructor runs
// and cannot overwrite the pointer it stores.
banList::impl* listImpl = nullptr;

} // namespace

// The pointer is set before the operations are registered, because configLoad and configClear work
// through it.
banList::banList() : m_impl(std::make_unique<impl>()) {
    listImpl = m_impl.get();
    configAccessLists::setBanList({&configLoad, &configClear});
}

// The reverse order of the constructor: the operations are withdrawn while the list still exists.
banList::~banList() {
    configAccessLists::setBanList({});
    listImpl = nullptr;
}

// Appends to out without clearing it. Each element is cut down to its ban_t part, so the numeric
// address stays internal.
void banList::get(std::vector<ban_t>& out, unsigned long sid) {
    stackLock guard(listImpl->lock);
    for (const impl::banEntry& entry : listImpl->entries) {
        if (entry.sid == sid) {
            out.push_back(entry);
        }
    }
}

bool banList::find(const uniString::utf8& ip, unsigned long sid) {
    stackLock guard(listImpl->lock);
    return listImpl->findLocked(ip, nullptr, sid);
}

bool banList::find(const uniString::utf8& ip, unsigned int mask, unsigned long sid) {
    stackLock guard(listImpl->lock);
    return listImpl->findLocked(ip, &mask, sid);
}

// Erases the first match only. The IP is compared as text with the canonical form that add and
// load store, and the mask must be equal; a covering range is not enough. With anyOfStream, ip and
// mask are ignored and the stream's first entry goes, so repeated calls empty its list one by one.
bool banList::remove(const uniString::utf8& ip, unsigned int mask, unsigned long sid,
                     bool anyOfStream) {
    stackLock guard(listImpl->lock);
    for (auto at = listImpl->entries.begin(); at != listImpl->entries.end(); ++at) {
        if (at->sid == sid && (anyOfStream || (at->IP == ip && at->mask == mask))) {
            listImpl->entries.erase(at);
            return true;
        }
    }
    return false;
}

// Returns how many entries went, 0 when the stream had none. The load state stays as it was, so a
// list that loaded cleanly can still be saved when empty.
size_t banList::removeAll(unsigned long sid) {
    stackLock guard(listImpl->lock);
    const size_t before = listImpl->entries.size();
    listImpl->entries.remove_if([sid](const impl::banEntry& entry) { return entry.sid == sid; });
    return before - listImpl->entries.size();
}

// Everything is checked before the lock is taken, so a throw leaves the list unchanged. The entry
// keeps the canonical address text, not the caller's. Unlike the load, this does not look for an
// entry that already covers the address. The file is not written here; that takes a call to save.
void banList::add(const uniString::utf8& ip, unsigned int mask, const uniString::utf8& comment,
                  unsigned long sid) {
    impl::banEntry entry;
    if (!accessListSupport::parseAddress(ip, entry.address, entry.IP)) {
        throwEx<std::runtime_error>("Invalid IP");
    }
    if (mask > largestMask) {
        throwEx<std::runtime_error>("Invalid mask");
    }
    if (!validComment(comment)) {
        throwEx<std::runtime_error>("Invalid comment");
    }
    entry.mask = mask;
    entry.comment = comment;
    entry.sid = sid;
    stackLock guard(listImpl->lock);
    listImpl->entries.push_back(entry);
}

// Failures are logged and returned as false, not thrown. The load adds to the entries already
// held, and those read before a failure stay in force.
bool banList::load(const uniString::utf8& file, unsigned long sid) {
    try {
        if (file.empty()) {
            throwEx<tagged_error>("[BAN] No ban file.");
        }
        stackLock guard(listImpl->lock);
        listImpl->loadLocked(file, sid);
        return true;
    } catch (const std::exception& e) {
        logError(e.what());
        return false;
    }
}

void banList::impl::loadLocked(const uniString::utf8& file, unsigned long sid) {
    std::FILE* const in = std::fopen(file.hideAsString().c_str(), "rb");
    if (in == nullptr) {
        // A list with no file yet counts as loaded, so that a later save may create the file.
        loads[sid] = loadState::loaded;
        return;
    }
    // Marked sound again only once the whole file was read.
    loads[sid] = loadState::damaged;
    unsigned long lineNumber = 0;
    unsigned long count = 0;
    char buffer[lineBufferSize];
    try {
        while (std::fgets(buffer, sizeof(buffer), in) != nullptr) {
            ++lineNumber;
            const std::string line = accessListSupport::cleanLine(buffer);
            const std::string number = stringUtil::tos(lineNumber);
            const size_t first = line.find(';');
            const size_t second = first == std::string::npos ? first : line.find(';', first + 1);
            if (second == std::string::npos) {
                throwEx<tagged_error>("[BAN] Parse error in ban file " + file + " line " + number);
            }
            banEntry entry;
            entry.sid = sid;
            entry.comment = uniString::utf8(line.substr(second + 1));
            const long mask = maskFromText(line.substr(first + 1, second - first - 1));
            if (!accessListSupport::parseAddress(uniString::utf8(line.substr(0, first)),
                                                 entry.address, entry.IP)) {
                logWarning("[BAN] Line " + number + " of ban list has been ignored(bad IP)");
                continue;
            }
            if (mask < 0) {
                logWarning("[BAN] Line " + number + " of ban list has been ignored(bad MASK)");
                continue;
            }
            if (!validComment(entry.comment)) {
                logWarning("[BAN] Line " + number + " of ban list has been ignored(bad COMMENT)");
                continue;
            }
            entry.mask = static_cast<unsigned int>(mask);
            if (findLocked(entry.IP, &entry.mask, sid)) {
                continue;
            }
            entries.push_back(entry);
            ++count;
        }
        // fgets returns null at the end of the file and on a read error alike; only ferror tells
        // them apart.
        if (std::ferror(in)) {
            throwEx<tagged_error>("[BAN] I/O error reading ban file " + file);
        }
    } catch (...) {
        // The file is closed before the error goes on to load, and the state stays damaged, which
        // makes save refuse.
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    loads[sid] = loadState::loaded;
    logInfo("[BAN] Banned " + stringUtil::tos(count) + " IP" + (count == 1 ? "" : "'s") + " (" +
            stringUtil::tos(sid) + ")");
}

bool banList::save(const uniString::utf8& file, unsigned long sid) {
    try {
        if (file.empty()) {
            throwEx<tagged_error>("[BAN] No ban file.");
        }
        stackLock guard(listImpl->lock);
        // Saving after a partial load would replace the file with only the entries that were read,
        // so the list must have loaded to its end.
        const auto state = listImpl->loads.find(sid);
        if (state == listImpl->loads.end() || state->second != impl::loadState::loaded) {
            logWarning("[BAN] Ban file " + file + " not saved because list (" +
                       stringUtil::tos(sid) + ") did not load cleanly");
            return false;
        }
        listImpl->saveLocked(file, sid);
        return true;
    } catch (const std::exception& e) {
        logError(e.what());
        return false;
    }
}

// Entries are written in list order, in the form loadLocked reads. A stream without entries gives
// empty bytes, for which replaceFile deletes the file.
void banList::impl::saveLocked(const uniString::utf8& file, unsigned long sid) {
    std::string bytes;
    for (const banEntry& entry : entries) {
        if (entry.sid == sid) {
            bytes += entry.IP.hideAsString() + ";" + stringUtil::tos(entry.mask) + ";" +
                     entry.comment.hideAsString() + "\n";
        }
    }
    const std::string name = file.hideAsString();
    accessListSupport::replaceFile(name, bytes,
                                   {"[BAN] Could not open ban file " + name + " for writing",
                                    "[BAN] I/O error writing ban file",
                                    "[BAN] Could not replace ban file " + name + " because "});
}

// Forgetting the load states too means save refuses each stream until it is loaded again.
void banList::resetForTesting() {
    stackLock guard(listImpl->lock);
    listImpl->entries.clear();
    listImpl->loads.clear();
}
