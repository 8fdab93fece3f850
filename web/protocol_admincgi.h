// protocol_admincgi: one "/admin.cgi" request, from the front door's hand-over to the closing of
// the connection. It authenticates the request, picks the command from the "mode" parameter and
// answers with a page, an XML document or a redirect, or, for a title update, with nothing.
// Owned and stepped by one network thread; owns its socket from construction (the destructor
// closes it) and keeps its own copy of the parsed request and what its credential matched.
//
// Each mode is one row of the mode table (protocol_admincgi.cpp) and one member function that
// answers it. The function reads its own parameters from the request and sits beside the code
// that builds its answer: the list edits in adminListEdits.cpp, the kicks in adminKicks.cpp,
// the log view in adminLogView.cpp, the reload in adminReload.cpp, the XML statistics in
// adminXmlStatsSnapshot.cpp, the pages without a mode in adminPages.cpp.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"
#include "web/adminAuthentication.h"

#include <cstdio>
#include <ctime>
#include <vector>

class protocol_admincgi : public runnable {
public:
    protocol_admincgi(int socket, const uniString::utf8& peerHost, const uniString::utf8& peerAddr,
                      int peerPort, const HTTPRequestInfo& request);
    ~protocol_admincgi() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Queues a complete HTTP answer; the send state sends it and then closes.
    void sendText(const uniString::utf8& text, timeSliceResult& result);
    // The complete "302 Found" answer for a location of our own making.
    static uniString::utf8 redirect(const uniString::utf8& location);
    // The "401 Unauthorized" answer.
    static uniString::utf8 unauthorized();
    // The answer to a list edit without its parameters.
    static uniString::utf8 invalidResource();

private:
    typedef timeSliceResult (protocol_admincgi::*state_t)();
    // What answers a request: fills in the state's result, normally through sendText.
    typedef void (protocol_admincgi::*answer_t)(int streamId, timeSliceResult& result);

    // What a row makes of the sid and of a parameter that is missing or empty.
    enum rowKind_t {
        anySid,     // any sid; a missing parameter makes the request one without a mode
        streamMode, // the same, and a sid of 0 or less is sent home
        listEdit    // a missing parameter: Invalid resource, whatever the sid; then as streamMode
    };
    // Whether a page of another site may make a browser send the request: a command that
    // changes the server must come from its own pages (or from a program, which sends neither
    // Origin nor Referer).
    enum sites_t { anySite, ownSite };
    // One row of the mode table.
    struct modeRow_t {
        const char* mode;
        const char* parameters; // the names it needs, separated by blanks
        rowKind_t kind;
        adminAuthentication::need_t need; // what the request's credential must be
        sites_t sites;
        answer_t answer;
    };
    // The answer chosen for a request, what it needs of the credential and where it may come
    // from.
    struct choice_t {
        adminAuthentication::need_t need;
        answer_t answer;
        sites_t sites = anySite;
    };
    static const modeRow_t modeTable[];

    // The answer for the query and the raw sid: the row of the mode, its parameters tested
    // before its sid. A mode without a row is a request without a mode (withoutMode).
    static choice_t choose(const HTTPRequestInfo::fieldMap_t& query, int sid);
    // Whether the mode's command changes the server (or sets a title): its links carry the
    // page token, and a browser must show where it was made.
    static bool changesState(const uniString::utf8& mode);
    static choice_t withoutMode(int sid);

    // --- states ---
    timeSliceResult state_Initial();
    // An address that kept guessing waits here before its credential is checked.
    timeSliceResult state_WaitBeforeCheck();
    timeSliceResult state_UpdateTitle();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    // The log view's chain.
    timeSliceResult state_SendLogHead();
    timeSliceResult state_SendLogFile();
    timeSliceResult state_SendLogFoot();

    // --- answers (the mode table's and those of requests without a row) ---
    void mode_updinfo(int streamId, timeSliceResult& result);
    void mode_kicksrc(int streamId, timeSliceResult& result);
    void mode_kickdst(int streamId, timeSliceResult& result);
    void mode_viewban(int streamId, timeSliceResult& result);
    void mode_bandst(int streamId, timeSliceResult& result);
    void mode_banip(int streamId, timeSliceResult& result);
    void mode_unbandst(int streamId, timeSliceResult& result);
    void mode_viewrip(int streamId, timeSliceResult& result);
    void mode_ripip(int streamId, timeSliceResult& result);
    void mode_unripdst(int streamId, timeSliceResult& result);
    void mode_ripdst(int streamId, timeSliceResult& result);
    void mode_resetxml(int streamId, timeSliceResult& result);
    void mode_viewxml(int streamId, timeSliceResult& result);
    void mode_reload(int streamId, timeSliceResult& result);
    void mode_viewlog(int streamId, timeSliceResult& result);
    void mode_streamAdmin(int streamId, timeSliceResult& result);
    void mode_summary(int streamId, timeSliceResult& result);
    void sendHome(int streamId, timeSliceResult& result);
    void sendInvalidResource(int streamId, timeSliceResult& result);
    // A command that must come from the server's own pages and was made by another site's:
    // the forbidden answer and an information line; true when refused.
    bool refusedAsCrossSite(const choice_t& choice, timeSliceResult& result);

    // --- the answers' reading of the query parameters ---
    // The parameter's text; empty when absent.
    uniString::utf8 queryText(const char* name) const;
    // The parameter read as an int the way atoi reads it; absent when it is missing or its
    // number does not fit an int (a number is refused, never wrapped).
    int queryInt(const char* name, int absent) const;
    // A ban mask parameter: absent when it is missing; false unless it is a number 0 to 255.
    bool queryMask(const char* name, int absent, int& mask) const;
    // The address of a list form: "ip1" "." "ip2" "." "ip3" "." "ip4".
    uniString::utf8 formAddress() const;

    // Sends outText through state_Send, which then hands over to next.
    void sendOutText(state_t next, timeSliceResult& result);
    // Checks the credential of the chosen answer (a failure counts against the address) and
    // runs the answer or refuses.
    timeSliceResult checkCredential();

    int socket;
    uniString::utf8 peerHost;
    uniString::utf8 peerAddr;
    int peerPort;
    uniString::utf8 logPrefix;
    HTTPRequestInfo request;
    // Set when the request is authenticated: whether its credential is the server-wide one,
    // which the log view and the authhashes of the XML statistics require.
    bool serverWideCredential = false;
    // The request as state_Initial read it, for the credential check.
    choice_t chosen{adminAuthentication::need_t::titleUpdate, nullptr};
    adminAuthentication::offer_t offer;
    int chosenStream = 1;
    // While a delay of the login guard runs: when it ends.
    bool waitingForGuard = false;
    // Set once the credential was accepted: the pages sent carry the stream's token.
    bool signedPages = false;
    long guardWaitEnds = 0;
    long lastActivity = 0;
    state_t state;
    sendState<state_t> out;
    uniString::utf8 outText;
    int streamID = 1;
    FILE* logFile = nullptr;
    bool tailLog = false;
    uniString::utf8 logHead;
    uniString::utf8 logFoot;
    std::vector<unsigned char> logBuffer;
};
