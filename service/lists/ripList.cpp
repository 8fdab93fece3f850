// The reserved-IP list and its file. Any thread; each operation holds the list's mutex for its
// whole run (the file is read and written under it). Logs through the log writer.
#include "service/lists/ripList.h"

#include "config/configAccessLists.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/lists/accessListSupport.h"

namespace {

constexpr accessListSupport::listTexts_t ripTexts = {
    "[RIP] No rip file.",
    "[RIP] I/O error reading rip file ",
    "[RIP] Reserved ",
    "[RIP] Rip file ",
    "[RIP] Could not open rip file ",
    "[RIP] I/O error writing rip file",
    "[RIP] Could not replace rip file ",
    "[RIP] Refusing rip file ",
};

void configLoad(const uniString::utf8& file, unsigned long sid) {
    ripList::load(file, sid);
}
void configClear(unsigned long sid) {
    ripList::removeAll(sid);
}

// The index key of an entry, its identity: the stream and the address text.
std::string ripKey(unsigned long sid, const uniString::utf8& ip) {
    std::string key(reinterpret_cast<const char*>(&sid), sizeof(sid));
    return key + ip.hideAsString();
}

std::vector<std::string> ripKeys(const ripList::rip_t& entry) {
    return {ripKey(entry.sid, entry.IP)};
}

} // namespace

class ripList::impl : public accessListSupport::entryStore<rip_t> {
public:
    impl() : entryStore(ripTexts, &ripKeys) {}
};

namespace {

// The one process-wide list; the configuration reload reaches it through the access-list
// operations it registers.
ripList theRipList;
ripList::impl* listImpl = nullptr;

} // namespace

ripList::ripList() : m_impl(std::make_unique<impl>()) {
    listImpl = m_impl.get();
    configAccessLists::setRipList({&configLoad, &configClear});
}

ripList::~ripList() {
    configAccessLists::setRipList({});
    listImpl = nullptr;
}

void ripList::get(std::vector<rip_t>& out, unsigned long sid) {
    listImpl->get(out, sid);
}

bool ripList::find(const uniString::utf8& ip, unsigned long sid) {
    return listImpl->lookUp([&](const auto& has) { return has(ripKey(sid, ip)); });
}

bool ripList::remove(const uniString::utf8& ip, unsigned long sid, bool anyOfStream) {
    return listImpl->removeFirst(
        [&](const rip_t& entry) { return entry.sid == sid && (anyOfStream || entry.IP == ip); });
}

size_t ripList::removeAll(unsigned long sid) {
    return listImpl->removeAll(sid);
}

void ripList::add(const uniString::utf8& ip, unsigned long sid) {
    rip_t entry;
    uint32_t address = 0;
    if (!accessListSupport::parseAddress(ip, address, entry.IP)) {
        throwEx<std::runtime_error>("Invalid IP");
    }
    entry.sid = sid;
    listImpl->add(entry);
}

bool ripList::load(const uniString::utf8& file, unsigned long sid) {
    return listImpl->load(
        file, sid, [](const std::string& line, unsigned long number, rip_t& entry) {
            uint32_t address = 0;
            if (!accessListSupport::parseAddress(uniString::utf8(line), address, entry.IP)) {
                logWarning("[RIP] Line " + stringUtil::tos(number) +
                           " of rip list has been ignored(bad IP)");
                return false;
            }
            return true;
        });
}

bool ripList::save(const uniString::utf8& file, unsigned long sid) {
    return listImpl->save(file, sid,
                          [](const rip_t& entry) { return entry.IP.hideAsString() + "\n"; });
}

void ripList::resetForTesting() {
    listImpl->reset();
}
