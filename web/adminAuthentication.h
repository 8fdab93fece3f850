// Who an administration request is, and what it may do. The request carries a password either
// as a "pass" query value or as HTTP Basic credentials for the user admin; both are checked
// as the Basic text of "admin:" and the password, by one rule, so the same password reaches
// the same answer either way: the text is matched against the credential tables and the
// stream's and the server's passwords, and the strongest match says which kind of credential
// it is. A "pass" value may also be the server-wide Basic text itself (a credential table's
// entry 0), which counts for every stream. An encoder's source password sets titles only
// wherever an admin password exists; the server-wide pages and the reload need the server-wide
// credential. Comparisons take the same time whatever bytes differ; no credential is ever
// logged. Pure functions over a copy of the passwords (currentPasswords takes it); any network
// thread.
#pragma once

#include "foundation/uniString.h"

namespace adminAuthentication {

// The kind of credential that matched, weakest first.
enum class level_t {
    none,         // nothing matched
    streamSource, // the stream's own source password
    serverSource, // the server-wide source password
    streamAdmin,  // the stream's own admin password
    serverAdmin   // the server-wide admin password
};

// What an action needs.
enum class need_t {
    titleUpdate, // any credential: encoders set titles with their source password
    streamAdmin, // a stream's administration: an admin credential wherever one exists
    serverAdmin  // server-wide pages and the reload: the server-wide credential
};

// The passwords that apply to one stream, and the credential table entries it is checked
// against (each empty when missing or built from an empty password).
struct passwords_t {
    uniString::utf8 streamPassword; // the stream's, else the server's source password
    bool streamPasswordIsServers = false;
    uniString::utf8 streamAdminPassword; // the stream's, else the server's admin password
    bool streamAdminPasswordIsServers = false;
    uniString::utf8 serverPassword;
    uniString::utf8 serverAdminPassword;
    uniString::utf8 serverPasswordEntry;      // passwordAuthHashes[0]
    uniString::utf8 serverAdminPasswordEntry; // adminPasswordAuthHashes[0]
    uniString::utf8 streamAdminPasswordEntry; // adminPasswordAuthHashes[stream]
};

// What the request offers.
struct offer_t {
    uniString::utf8 pass;       // the "pass" query value
    uniString::utf8 credential; // the second word of the Authorization header
    int sid = 0;                // the raw sid
    bool summaryReferer = false;
};

// Reads the stream's and the server's passwords from the configuration.
passwords_t currentPasswords(int stream);

// The second word of an Authorization header (words split at blanks) when its first is the
// scheme "Basic" in any case; empty otherwise.
uniString::utf8 credentialOf(uniString::utf8 const& authorization);

// True when the referer, cut at its last "admin.cgi", is "admin.cgi" or "admin.cgi?sid=0" and
// the mode is "viewxml": a statistics link followed from the summary page.
bool summaryRefererFlag(uniString::utf8 const& referer, uniString::utf8 const& mode);

// The kind of credential the offer matches, none when it matches nothing: the strongest kind
// whose password the offer carries, in either form. The server-wide admin password counts for
// a stream with an admin password of its own only at sid 0 or from the summary page's
// statistics link.
level_t matchOffer(passwords_t const& passwords, offer_t const& offer);

// Whether a credential of that kind may do what the action needs.
bool mayDo(level_t level, need_t need, passwords_t const& passwords);

} // namespace adminAuthentication
