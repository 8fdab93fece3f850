// The ban list and its file. Any thread; each operation holds the list's mutex for its whole
// run (the file is read and written under it). Logs through the log writer.
#include "service/lists/banList.h"

#include "config/configAccessLists.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/lists/accessListSupport.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long largestMask = 255;

constexpr accessListSupport::listTexts_t banTexts = {
    "[BAN] No ban file.",
    "[BAN] I/O error reading ban file ",
    "[BAN] Banned ",
    "[BAN] Ban file ",
    "[BAN] Could not open ban file ",
    "[BAN] I/O error writing ban file",
    "[BAN] Could not replace ban file ",
    "[BAN] Refusing ban file ",
};

// A comment is the rest of its file line, so it may hold ";" but no line break: a CR or LF
// would split the line when the list is saved.
bool validComment(const uniString::utf8& comment) {
    return comment.find('\n') == uniString::utf8::npos &&
           comment.find('\r') == uniString::utf8::npos;
}

// The mask text as the file gives it: the decimal number at its start, 0 without digits; -1
// when it is out of range.
long maskFromText(const std::string& text) {
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > largestMask) {
        return -1;
    }
    return value;
}

struct banEntry : banList::ban_t {
    uint32_t address = 0; // host byte order

    // The network mask the entry's mask stands for.
    uint32_t networkMask() const { return 0xFFFFFF00u | mask; }
};

// One line of a ban file, IP ";" mask ";" comment, into an entry; false (logged) for a line
// that is skipped. A line without its two separators stops the load.
bool readBanLine(const uniString::utf8& file, const std::string& line, unsigned long lineNumber,
                 banEntry& entry) {
    const std::string number = stringUtil::tos(lineNumber);
    const size_t first = line.find(';');
    const size_t second = first == std::string::npos ? first : line.find(';', first + 1);
    if (second == std::string::npos) {
        throwEx<tagged_error>("[BAN] Parse error in ban file " + file + " line " + number);
    }
    entry.comment = uniString::utf8(line.substr(second + 1));
    const long mask = maskFromText(line.substr(first + 1, second - first - 1));
    if (!accessListSupport::parseAddress(uniString::utf8(line.substr(0, first)), entry.address,
                                         entry.IP)) {
        logWarning("[BAN] Line " + number + " of ban list has been ignored(bad IP)");
        return false;
    }
    if (mask < 0) {
        logWarning("[BAN] Line " + number + " of ban list has been ignored(bad MASK)");
        return false;
    }
    if (!validComment(entry.comment)) {
        logWarning("[BAN] Line " + number + " of ban list has been ignored(bad COMMENT)");
        return false;
    }
    entry.mask = static_cast<unsigned int>(mask);
    return true;
}

void configLoad(const uniString::utf8& file, unsigned long sid) {
    banList::load(file, sid);
}
void configClear(unsigned long sid) {
    banList::removeAll(sid);
}

// The index keys of the ban list, short enough to stay inside a std::string: the network an
// entry covers with its mask and stream (the entry's identity), and that the stream has an entry
// with that mask, so that a look-up asks only about the masks in use.
std::string networkKey(unsigned long sid, unsigned int mask, uint32_t network) {
    std::string key(1, 'n');
    key.append(reinterpret_cast<const char*>(&sid), sizeof(sid));
    key.push_back(static_cast<char>(mask));
    key.append(reinterpret_cast<const char*>(&network), sizeof(network));
    return key;
}

std::string maskKey(unsigned long sid, unsigned int mask) {
    std::string key(1, 'm');
    key.append(reinterpret_cast<const char*>(&sid), sizeof(sid));
    key.push_back(static_cast<char>(mask));
    return key;
}

std::vector<std::string> banKeys(const banEntry& entry) {
    return {networkKey(entry.sid, entry.mask, entry.address & entry.networkMask()),
            maskKey(entry.sid, entry.mask)};
}

} // namespace

class banList::impl : public accessListSupport::entryStore<banEntry> {
public:
    impl() : entryStore(banTexts, &banKeys) {}

    // Whether an entry of the stream, with the mask when one is given, covers the address.
    bool covered(const uniString::utf8& ip, const unsigned int* mask, unsigned long sid) {
        uint32_t address = 0;
        uniString::utf8 canonical;
        if (!accessListSupport::parseAddress(ip, address, canonical)) {
            return false;
        }
        return lookUp([&](const auto& has) {
            for (unsigned int m = 0; m <= largestMask; ++m) {
                if ((mask == nullptr || m == *mask) && has(maskKey(sid, m)) &&
                    has(networkKey(sid, m, address & (0xFFFFFF00u | m)))) {
                    return true;
                }
            }
            return false;
        });
    }
};

namespace {

// The one process-wide list; the configuration reload reaches it through the access-list
// operations it registers.
banList theBanList;
banList::impl* listImpl = nullptr;

} // namespace

banList::banList() : m_impl(std::make_unique<impl>()) {
    listImpl = m_impl.get();
    configAccessLists::setBanList({&configLoad, &configClear});
}

banList::~banList() {
    configAccessLists::setBanList({});
    listImpl = nullptr;
}

void banList::get(std::vector<ban_t>& out, unsigned long sid) {
    listImpl->get(out, sid);
}

size_t banList::getRange(std::vector<ban_t>& out, unsigned long sid, size_t first, size_t count) {
    return listImpl->getRange(out, sid, first, count);
}

bool banList::find(const uniString::utf8& ip, unsigned long sid) {
    return listImpl->covered(ip, nullptr, sid);
}

bool banList::find(const uniString::utf8& ip, unsigned int mask, unsigned long sid) {
    return listImpl->covered(ip, &mask, sid);
}

bool banList::remove(const uniString::utf8& ip, unsigned int mask, unsigned long sid,
                     bool anyOfStream) {
    return listImpl->removeFirst([&](const banEntry& entry) {
        return entry.sid == sid && (anyOfStream || (entry.IP == ip && entry.mask == mask));
    });
}

size_t banList::removeAll(unsigned long sid) {
    return listImpl->removeAll(sid);
}

void banList::add(const uniString::utf8& ip, unsigned int mask, const uniString::utf8& comment,
                  unsigned long sid) {
    banEntry entry;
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
    listImpl->add(entry);
}

bool banList::load(const uniString::utf8& file, unsigned long sid) {
    return listImpl->load(file, sid,
                          // One network with one mask is listed once.
                          [&file](const std::string& line, unsigned long number, banEntry& entry) {
                              return readBanLine(file, line, number, entry);
                          });
}

bool banList::save(const uniString::utf8& file, unsigned long sid) {
    return listImpl->save(file, sid, [](const banEntry& entry) {
        return entry.IP.hideAsString() + ";" + stringUtil::tos(entry.mask) + ";" +
               entry.comment.hideAsString() + "\n";
    });
}

void banList::resetForTesting() {
    listImpl->reset();
}
