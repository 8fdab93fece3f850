// The server-wide credential test, built from the authentication's own matching so that the
// two never disagree on what a credential is. Any network thread.
#include "web/adminServerCredential.h"

#include "foundation/stringUtil.h"
#include "web/adminAuthentication.h"

namespace adminServerCredential {

bool isServerAdmin(HTTPRequestInfo const& request) {
    auto const text = [&request](HTTPRequestInfo::fieldMap_t const& fields, char const* name) {
        return mapGet<uniString::utf8>(fields, name, uniString::utf8());
    };
    adminAuthentication::offer_t offer;
    offer.pass = text(request.queryParams, "pass");
    offer.credential = adminAuthentication::credentialOf(text(request.headers, "authorization"));
    offer.summaryReferer = adminAuthentication::summaryRefererFlag(
        text(request.headers, "referer"), text(request.queryParams, "mode"));
    offer.sid = mapGet<int>(request.queryParams, "sid", 0);
    int const stream = offer.sid != 0 ? offer.sid : 1;
    adminAuthentication::passwords_t const passwords =
        adminAuthentication::currentPasswords(stream);
    return adminAuthentication::mayDo(adminAuthentication::matchOffer(passwords, offer),
                                      adminAuthentication::need_t::serverAdmin, passwords);
}

} // namespace adminServerCredential
