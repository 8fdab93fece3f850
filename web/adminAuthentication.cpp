// Matching the credentials of an administration request. Either form of the password is
// compared as the Basic text of "admin:" and the password: with the stream's admin table
// entry, with the server-wide one (at sid 0 or from the summary), with the Basic text of the
// stream's admin password and with that of its source password. A "pass" value is also
// compared with the two server-wide table entries as they stand. Every value accepted encodes
// the user name "admin". Runs on any network thread; reads the configuration without a lock
// and the credential tables under authHashTablesLock.
#include "web/adminAuthentication.h"

#include "config/authHashTables.h"
#include "config/config.h"
#include "foundation/stringUtil.h"

#include <algorithm>
#include <vector>

namespace adminAuthentication {

namespace {

using stringUtil::constantTimeEquals;

// A table entry: empty when missing or when it encodes "admin:" alone (an empty password).
// The lookup never adds an entry.
uniString::utf8 tableEntry(std::map<unsigned long, uniString::utf8> const& table,
                           unsigned long key) {
    auto const found = table.find(key);
    if (found == table.end() || found->second == adminCredential("")) {
        return uniString::utf8();
    }
    return found->second;
}

bool matches(uniString::utf8 const& offered, uniString::utf8 const& candidate) {
    return !candidate.empty() && constantTimeEquals(offered, candidate);
}

level_t sourceLevel(passwords_t const& p) {
    return p.streamPasswordIsServers ? level_t::serverSource : level_t::streamSource;
}

level_t adminLevel(passwords_t const& p) {
    return p.streamAdminPasswordIsServers ? level_t::serverAdmin : level_t::streamAdmin;
}

// What a table entry of the stream was built from: its own admin password, the server's, or,
// without either, its source password.
level_t entryLevel(passwords_t const& p, uniString::utf8 const& credential) {
    if (!p.streamAdminPasswordIsServers && !p.streamAdminPassword.empty() &&
        constantTimeEquals(credential, adminCredential(p.streamAdminPassword))) {
        return level_t::streamAdmin;
    }
    if (!p.serverAdminPassword.empty() &&
        constantTimeEquals(credential, adminCredential(p.serverAdminPassword))) {
        return level_t::serverAdmin;
    }
    if (!p.serverPassword.empty() &&
        constantTimeEquals(credential, adminCredential(p.serverPassword))) {
        return level_t::serverSource;
    }
    return level_t::streamSource;
}

// The strongest kind the Basic text matches. Admin kinds are tried first: where the start-up
// made the admin password the source password, that password administers.
level_t matchText(passwords_t const& p, uniString::utf8 const& text, offer_t const& offer) {
    if (text.empty()) {
        return level_t::none;
    }
    if (matches(text, p.streamAdminPasswordEntry)) {
        return entryLevel(p, text);
    }
    if ((offer.sid == 0 || offer.summaryReferer) && matches(text, p.serverAdminPasswordEntry)) {
        return level_t::serverAdmin;
    }
    if (!p.streamAdminPassword.empty() &&
        constantTimeEquals(text, adminCredential(p.streamAdminPassword))) {
        return adminLevel(p);
    }
    if (!p.streamPassword.empty() && constantTimeEquals(text, adminCredential(p.streamPassword))) {
        return sourceLevel(p);
    }
    return level_t::none;
}

} // namespace

passwords_t currentPasswords(int stream) {
    unsigned long const id = static_cast<unsigned long>(stream);
    passwords_t p;
    p.serverPassword = globalConfig.password();
    p.serverAdminPassword = globalConfig.adminPassword();
    p.streamPassword = globalConfig.stream_password(id);
    if (!globalConfig.read_stream_password(id) && p.streamPassword.empty()) {
        p.streamPassword = p.serverPassword;
        p.streamPasswordIsServers = true;
    }
    p.streamAdminPassword = globalConfig.stream_adminPassword(id);
    if (!globalConfig.read_stream_adminPassword(id) && p.streamAdminPassword.empty()) {
        p.streamAdminPassword = p.serverAdminPassword;
        p.streamAdminPasswordIsServers = true;
    }
    stackLock hold(authHashTablesLock);
    p.serverPasswordEntry = tableEntry(passwordAuthHashes, 0);
    p.serverAdminPasswordEntry = tableEntry(adminPasswordAuthHashes, 0);
    p.streamAdminPasswordEntry = tableEntry(adminPasswordAuthHashes, id);
    return p;
}

uniString::utf8 credentialOf(uniString::utf8 const& authorization) {
    std::vector<uniString::utf8> const words = stringUtil::tokenizer(authorization, ' ');
    // Only the Basic scheme carries the name and password this text is compared with.
    if (words.size() < 2 || stringUtil::toLower(words[0]) != "basic") {
        return uniString::utf8();
    }
    return words[1];
}

bool summaryRefererFlag(uniString::utf8 const& referer, uniString::utf8 const& mode) {
    uniString::utf8 const marker("admin.cgi");
    size_t const at = referer.rfind(marker);
    if (at == uniString::utf8::npos || mode != "viewxml") {
        return false;
    }
    uniString::utf8 const tail(referer.begin() + at, referer.end());
    return tail == "admin.cgi" || tail == "admin.cgi?sid=0";
}

level_t matchOffer(passwords_t const& passwords, offer_t const& offer) {
    if (offer.pass.empty()) {
        return matchText(passwords, offer.credential, offer);
    }
    // Every comparison is made, so the time taken does not tell which one matched.
    level_t const asPassword = matchText(passwords, adminCredential(offer.pass), offer);
    level_t asEntry = level_t::none;
    if (matches(offer.pass, passwords.serverPasswordEntry)) {
        asEntry = level_t::serverSource;
    }
    if (matches(offer.pass, passwords.serverAdminPasswordEntry)) {
        asEntry = level_t::serverAdmin;
    }
    return std::max(asPassword, asEntry);
}

bool mayDo(level_t level, need_t need, passwords_t const& passwords) {
    bool const source = level == level_t::streamSource || level == level_t::serverSource;
    bool const admin = level == level_t::streamAdmin || level == level_t::serverAdmin;
    switch (need) {
    case need_t::titleUpdate:
        return level != level_t::none;
    case need_t::streamAdmin:
        return admin || (source && passwords.streamAdminPassword.empty());
    case need_t::serverAdmin:
        // Without a server-wide admin password the server-wide source password stands in, as
        // it does in the credential table of a stream without an admin password.
        return level == level_t::serverAdmin ||
               (level == level_t::serverSource && passwords.serverAdminPassword.empty());
    }
    return false;
}

} // namespace adminAuthentication
