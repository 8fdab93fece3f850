// yp2: the client of directory protocol 2. It registers the server's public streams at the
// directory service with XML commands (add, update, remove) posted over webClient, and keeps a
// table of what the directory answered for each stream (serverMap, one entry per stream key).
// There is one instance, made by the service at start-up and stepped by one network thread;
// the stream core reaches it only through the static entry points, which do nothing while no
// instance exists. Lock order: the caller's stream lock, instanceLock, serverMapLock, then the
// client's queueLock.
#pragma once

#include "directory/webClient.h"
#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"
#include "service/directoryHooks.h"

#include <ctime>
#include <map>

class yp2 : public webClient {
public:
    enum addState_t {
        addState_none = 0,          // no add sent yet
        addState_pending = 1,       // an add is queued or on its way
        addState_listed = 2,        // the directory accepted the add
        addState_failed = 3,        // refused or unusable; a new add goes out after a while
        addState_removePending = 4, // remove asked while the add was pending
    };

    // What the directory returned for a stream.
    typedef directoryHooks::stationInfo stationInfo;

    // One entry of serverMap.
    struct yp2_server_state {
        stationInfo station;
        addState_t state = addState_none;
        addState_t lastSeenState = addState_none;
        int pendingCount = 0;
        uniString::utf8 serverId;
        uniString::utf8 authhash;
        unsigned int key = 0;
        time_t lastAddTime = 0;

        uniString::utf8 logString() const;
    };

    typedef directoryHooks::addResult addResult;

    typedef directoryHooks::updateResult updateResult;

    // The command codes carried in a request's userData3.
    static constexpr int cmdAdd = 0;
    static constexpr int cmdRemove = 1;
    static constexpr int cmdUpdate = 2;

    yp2();
    ~yp2() override;

    uniString::utf8 name() const override { return "yp2"; }

    static addResult add(unsigned int key, const uniString::utf8& authhash, int bitrate,
                         const urlUtils::urlBuilder& url, unsigned long maxclients,
                         const uniString::utf8& mimetype, const uniString::utf8& relayurl,
                         const uniString::utf8& source);
    static updateResult update(unsigned int key, const uniString::utf8& authhash,
                               unsigned long listeners, long avglistentime,
                               unsigned long newsessions, unsigned long connects,
                               const uniString::utf8& metadata, const uniString::utf8& source);
    static void remove(unsigned int key, const uniString::utf8& authhash);
    static addState_t getStationInfo(unsigned int key, stationInfo& info);
    static std::size_t pendingRequests();

    // Test seams: the next key handed out, the once-read re-send time-out, and a look at one
    // entry.
    void setNextKeyForTesting(unsigned int key);
    static void resetResendTimeoutForTesting();
    bool entryForTesting(unsigned int key, yp2_server_state& entry);

protected:
    void gotResponse(const request& r, const response& answer) override;
    void gotFailure(const request& r) override;

private:
    addResult pvt_add(unsigned int key, const uniString::utf8& authhash, int bitrate,
                      const urlUtils::urlBuilder& url, unsigned long maxclients,
                      const uniString::utf8& mimetype, const uniString::utf8& relayurl,
                      const uniString::utf8& source);
    addState_t pvt_getStationInfo(unsigned int key, stationInfo& info);
    updateResult pvt_update(unsigned int key, const uniString::utf8& authhash,
                            unsigned long listeners, long avglistentime, unsigned long newsessions,
                            unsigned long connects, const uniString::utf8& metadata,
                            const uniString::utf8& source);
    void pvt_remove(unsigned int key, const uniString::utf8& authhash);
    void pvt_queue_remove(unsigned int key, const uniString::utf8& serverId,
                          const uniString::utf8& authhash);
    void response_add(const request& r, const response& answer);
    void response_update(const request& r, const response& answer);
    void response_remove(const request& r, const response& answer);

    static int resendTimeout();

    ZELT_namespace::mutex serverMapLock;
    unsigned int nextKey = 1;
    std::map<unsigned int, yp2_server_state> serverMap;

    static yp2* instance;
    static ZELT_namespace::mutex instanceLock;
};
