// The choice of what an administration request does, from its query parameters and raw sid:
// the mode table with its parameter and sid conditions. Pure functions; any thread.
#pragma once

#include "protocols/HTTPRequestInfo.h"
#include "web/adminAuthentication.h"

namespace adminDispatch {

enum class action_t {
    updinfo,
    kicksrc,
    kickdst,
    viewban,
    bandst,
    banip,
    unbandst,
    viewrip,
    ripip,
    unripdst,
    ripdst,
    resetxml,
    viewxml,
    reload,
    viewlog,
    streamAdmin,    // no known mode, sid 1 or more
    summary,        // no known mode, sid 0
    homeRedirect,   // a stream mode with sid 0 or less, or sid below 0 without a mode
    invalidResource // a list edit that lacks one of its parameters
};

// The action for the query and the raw sid; the first matching row of the mode table wins.
action_t chooseAction(HTTPRequestInfo::fieldMap_t const& query, int sid);

// What the action needs of the request's credential.
adminAuthentication::need_t needOf(action_t action);

} // namespace adminDispatch
