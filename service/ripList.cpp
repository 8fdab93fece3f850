// The reserved-IP list and its file. Any thread; each operation holds the list's mutex for its
// whole run (the file is read and written under it). Logs through the log writer.
#include "service/ripList.h"

#include "config/configAccessLists.h"
#include "foundation/stringUtil.h"
#include "foundation/threading.h"
#include "foundation/throwEx.h"
#include "service/accessListSupport.h"
#include "service/logWriter.h"

#include <cstdio>
#include <list>
#include <map>

namespace {

// A longer line arrives as several lines.
constexpr int lineBufferSize = 4096;

// Drops the result of load: a failure has already been logged there, and the caller gets no error.
void configLoad(const uniString::utf8& file, unsigned long sid) {
    ripList::load(file, sid);
}
void configClear(unsigned long sid) {
    ripList::removeAll(sid);
}

} // namespace

// The state behind ripList's methods, which reach it through listImpl. Methods whose names end in
// Locked take no lock themselves, so that load and save can check and change several things under
// one hold.
class ripList::impl {
public:
    // Whether the last load of a stream's list read its whole file.
    enum class loadState { loaded, damaged };

    // Guards both entries and loads.
    ZELT_namespace::mutex lock;
    // The entries of all streams share this one list, told apart by sid; the order is that of
    // insertion, which is also the order in the saved file.
    std::list<rip_t> entries;
    // A stream without an element here has not been loaded yet; save refuses it just as it refuses
    // a damaged one.
    std::map<unsigned long, loadState> loads;

    // The caller holds the lock.
    bool findLocked(const uniString::utf8& ip, unsigned long sid) const {
        // The addresses are compared as text, not as numbers. The loader passes the text that
        // parseAddress put into entry.IP, the same form that add stores.
        for (const rip_t& entry : entries) {
            if (entry.sid == sid && entry.IP == ip) {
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
ripList theRipList;
// A null pointer is a constant initializer, so it is in place before theRipList's constructor runs
// and does not overwrite the pointer stored there, although this definition comes second.
ripList::impl* listImpl = nullptr;

} // namespace

// The pointer is set before the operations are registered, so a reload that calls them finds the
// list in place.
ripList::ripList() : m_impl(std::make_unique<impl>()) {
    listImpl = m_impl.get();
    configAccessLists::setRipList({&configLoad, &configClear});
}

// The reverse of the constructor: the operations are taken out first, then the pointer is cleared.
// The impl itself goes after this body, when m_impl is destroyed.
ripList::~ripList() {
    configAccessLists::setRipList({});
    listImpl = nullptr;
}

// Appends copies to out without clearing it, so the caller can use them after the lock is
// released.
void ripList::get(std::vector<rip_t>& out, unsigned long sid) {
    stackLock guard(listImpl->lock);
    for (const rip_t& entry : listImpl->entries) {
        if (entry.sid == sid) {
            out.push_back(entry);
        }
    }
}

bool ripList::find(const uniString::utf8& ip, unsigned long sid) {
    stackLock guard(listImpl->lock);
    return listImpl->findLocked(ip, sid);
}

// Erases at most one entry. With anyOfStream the ip is ignored and the stream's oldest entry goes;
// a caller that wants them all gone uses removeAll or repeats the call until it returns false.
bool ripList::remove(const uniString::utf8& ip, unsigned long sid, bool anyOfStream) {
    stackLock guard(listImpl->lock);
    for (auto at = listImpl->entries.begin(); at != listImpl->entries.end(); ++at) {
        if (at->sid == sid && (anyOfStream || at->IP == ip)) {
            // The erase invalidates the iterator, so the loop must be left here, before the
            // increment.
            listImpl->entries.erase(at);
            return true;
        }
    }
    return false;
}

// Returns how many entries went, taken from the sizes: 5 entries before and 3 after give 2. The
// stream's load state stays, so a list that loaded cleanly can still be saved once emptied.
size_t ripList::removeAll(unsigned long sid) {
    stackLock guard(listImpl->lock);
    const size_t before = listImpl->entries.size();
    listImpl->entries.remove_if([sid](const rip_t& entry) { return entry.sid == sid; });
    return before - listImpl->entries.size();
}

// The address is parsed before the lock is taken, and a bad one throws with the list unchanged.
// Unlike the loader, this does not look for an equal entry first: an address added twice is held
// twice, and remove takes out one per call.
void ripList::add(const uniString::utf8& ip, unsigned long sid) {
    rip_t entry;
    uint32_t address = 0;
    if (!accessListSupport::parseAddress(ip, address, entry.IP)) {
        throwEx<std::runtime_error>("Invalid IP");
    }
    entry.sid = sid;
    stackLock guard(listImpl->lock);
    listImpl->entries.push_back(entry);
}

// Adds the file's addresses to what the stream already holds; a caller that wants to replace the
// list calls removeAll first. Failures end as a log line and false, including the empty name,
// which is thrown inside the try to take the same path.
bool ripList::load(const uniString::utf8& file, unsigned long sid) {
    try {
        if (file.empty()) {
            throwEx<tagged_error>("[RIP] No rip file.");
        }
        stackLock guard(listImpl->lock);
        listImpl->loadLocked(file, sid);
        return true;
    } catch (const std::exception& e) {
        logError(e.what());
        return false;
    }
}

void ripList::impl::loadLocked(const uniString::utf8& file, unsigned long sid) {
    std::FILE* const in = std::fopen(file.hideAsString().c_str(), "rb");
    // A file that cannot be opened counts as loaded with nothing in it, so that a later save for
    // this stream is not refused and can create the file.
    if (in == nullptr) {
        loads[sid] = loadState::loaded;
        return;
    }
    // Marked sound again only once the whole file was read.
    loads[sid] = loadState::damaged;
    unsigned long lineNumber = 0;
    unsigned long count = 0;
    char buffer[lineBufferSize];
    // fgets stores at most 4095 characters and a terminator. The rest of a longer line comes in
    // the next round with a line number of its own, which shifts the numbers in later warnings.
    while (std::fgets(buffer, sizeof(buffer), in) != nullptr) {
        ++lineNumber;
        rip_t entry;
        entry.sid = sid;
        uint32_t address = 0;
        // Only the text form in entry.IP is kept; the numeric address is a required output that is
        // not used here.
        if (!accessListSupport::parseAddress(uniString::utf8(accessListSupport::cleanLine(buffer)),
                                             address, entry.IP)) {
            logWarning("[RIP] Line " + stringUtil::tos(lineNumber) +
                       " of rip list has been ignored(bad IP)");
            continue;
        }
        // Duplicates are skipped without a warning and are not counted, so loading the same file
        // again adds nothing.
        if (findLocked(entry.IP, sid)) {
            continue;
        }
        entries.push_back(entry);
        ++count;
    }
    // fgets returns null both at the end of the file and on an error; ferror tells them apart and
    // must be asked before fclose ends the stream.
    const bool readError = std::ferror(in) != 0;
    std::fclose(in);
    // On this throw the entries read so far stay in the list and the state stays damaged, which
    // keeps save from replacing the file with a partial list.
    if (readError) {
        throwEx<tagged_error>("[RIP] I/O error reading rip file " + file);
    }
    loads[sid] = loadState::loaded;
    logInfo("[RIP] Reserved " + stringUtil::tos(count) + " IP" + (count == 1 ? "" : "'s") + " (" +
            stringUtil::tos(sid) + ")");
}

bool ripList::save(const uniString::utf8& file, unsigned long sid) {
    try {
        if (file.empty()) {
            throwEx<tagged_error>("[RIP] No rip file.");
        }
        stackLock guard(listImpl->lock);
        const auto state = listImpl->loads.find(sid);
        // Both a stream that was never loaded and one whose read broke off are refused, since
        // writing them could lose addresses that only the file holds.
        if (state == listImpl->loads.end() || state->second != impl::loadState::loaded) {
            logWarning("[RIP] Rip file " + file + " not saved because list (" +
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

// Builds the whole content in memory, one address per line, before the file is touched. A stream
// without entries gives empty content.
void ripList::impl::saveLocked(const uniString::utf8& file, unsigned long sid) {
    std::string bytes;
    for (const rip_t& entry : entries) {
        if (entry.sid == sid) {
            bytes += entry.IP.hideAsString() + "\n";
        }
    }
    const std::string name = file.hideAsString();
    accessListSupport::replaceFile(name, bytes,
                                   {"[RIP] Could not open rip file " + name + " for writing",
                                    "[RIP] I/O error writing rip file",
                                    "[RIP] Could not replace rip file " + name + " because "});
}

// Clears the load states too, so save refuses each stream until it is loaded again.
void ripList::resetForTesting() {
    stackLock guard(listImpl->lock);
    listImpl->entries.clear();
    listImpl->loads.clear();
}
