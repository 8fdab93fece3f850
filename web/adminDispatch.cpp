// The mode table of the administration request. A row whose own parameter is missing falls
// through to the no-mode row; a list edit missing a parameter is an invalid resource whatever
// the sid; a stream mode with sid 0 or less goes home. Pure; any thread.
#include "web/adminDispatch.h"

#include "foundation/stringUtil.h"

#include <initializer_list>

namespace adminDispatch {

namespace {

bool present(HTTPRequestInfo::fieldMap_t const& query, char const* name) {
    auto const found = query.find(name);
    return found != query.end() && !found->second.empty();
}

bool allPresent(HTTPRequestInfo::fieldMap_t const& query,
                std::initializer_list<char const*> names) {
    for (char const* name : names) {
        if (!present(query, name)) {
            return false;
        }
    }
    return true;
}

// A mode that acts on one stream: home for a sid of 0 or less.
action_t forStream(int sid, action_t action) {
    return sid >= 1 ? action : action_t::homeRedirect;
}

action_t noMode(int sid) {
    if (sid >= 1) {
        return action_t::streamAdmin;
    }
    return sid == 0 ? action_t::summary : action_t::homeRedirect;
}

// A list edit: its parameters first, then the sid.
action_t listEdit(HTTPRequestInfo::fieldMap_t const& query, int sid,
                  std::initializer_list<char const*> names, action_t action) {
    if (!allPresent(query, names)) {
        return action_t::invalidResource;
    }
    return forStream(sid, action);
}

} // namespace

action_t chooseAction(HTTPRequestInfo::fieldMap_t const& query, int sid) {
    uniString::utf8 const mode = mapGet<uniString::utf8>(query, "mode", uniString::utf8());
    if (mode == "updinfo") {
        return action_t::updinfo;
    }
    if (mode == "kicksrc") {
        return forStream(sid, action_t::kicksrc);
    }
    if (mode == "kickdst" && present(query, "kickdst")) {
        return forStream(sid, action_t::kickdst);
    }
    if (mode == "viewban") {
        return forStream(sid, action_t::viewban);
    }
    if (mode == "bandst" && present(query, "bandst")) {
        return forStream(sid, action_t::bandst);
    }
    if (mode == "banip") {
        return listEdit(query, sid, {"ip1", "ip2", "ip3", "ip4", "banmsk"}, action_t::banip);
    }
    if (mode == "unbandst") {
        return listEdit(query, sid, {"bandst", "banmsk"}, action_t::unbandst);
    }
    if (mode == "viewrip") {
        return forStream(sid, action_t::viewrip);
    }
    if (mode == "ripip") {
        return listEdit(query, sid, {"ip1", "ip2", "ip3", "ip4"}, action_t::ripip);
    }
    if (mode == "unripdst") {
        return listEdit(query, sid, {"ripdst"}, action_t::unripdst);
    }
    if (mode == "ripdst" && present(query, "ripdst")) {
        return forStream(sid, action_t::ripdst);
    }
    if (mode == "resetxml") {
        return forStream(sid, action_t::resetxml);
    }
    if (mode == "viewxml") {
        return forStream(sid, action_t::viewxml);
    }
    if (mode == "reload") {
        return action_t::reload;
    }
    if (mode == "viewlog") {
        return forStream(sid, action_t::viewlog);
    }
    return noMode(sid);
}

adminAuthentication::need_t needOf(action_t action) {
    switch (action) {
    case action_t::updinfo:
    case action_t::homeRedirect:
    case action_t::invalidResource:
        return adminAuthentication::need_t::titleUpdate;
    case action_t::summary:
    case action_t::reload:
        return adminAuthentication::need_t::serverAdmin;
    default:
        return adminAuthentication::need_t::streamAdmin;
    }
}

} // namespace adminDispatch
