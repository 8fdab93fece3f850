// The feeder shell: the stream's hand-back, the silence limit and the shared receive and send
// steps. The feeder's network thread; reads the configuration getters without a lock.
#include "protocols/sourceSession.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/throwEx.h"
#include "protocols/listenerSend.h"
#include "service/lists/loginGuard.h"

#include <stdexcept>
#include <sys/socket.h>

// Holds what a feeder needs around its own states: the login turn, the silence clock, single
// receives and sends, and the release of stream and socket. A state calls receiveSome or sendSome,
// which renew the clock when bytes move, and otherwise returns waitToRead or waitToWrite, whose
// time-out is what the limit has left. The login calls share loginAddress, so askLoginGuard has to
// come before loginFailed or loginSucceeded. Failures are thrown with the log prefix in front.
sourceSession::sourceSession(int socket_, const uniString::utf8& logPrefix_,
                             const sourceKind_t& kind_, uint32_t streamID_, serviceSteadyTime start)
    : socket(socket_), logPrefix(logPrefix_), streamID(streamID_), progress(start), kind(kind_) {}

sourceSession::~sourceSession() {
    // A feeder deleted during its login wait still has to leave the guard's count of waiting
    // attempts for the address.
    if (loginWaiting) {
        processSourceLoginGuard().doneWaiting(loginAddress);
    }
    giveBack();
}

sourceSession::loginTurn sourceSession::askLoginGuard(const uniString::utf8& address) {
    loginAddress = address;
    const time_t now = serviceNow();
    const loginGuard::verdict_t verdict = processSourceLoginGuard().admit(address, now);
    if (verdict.refuse) {
        // loginWaiting stays false here and for an immediate turn, so the destructor does not
        // report the end of a wait that never began.
        return loginTurn::refused;
    }
    if (verdict.delaySeconds <= 0) {
        return loginTurn::now;
    }
    loginWaiting = true;
    // With a delay of 5 at second 1000 the wait ends at 1005, and loginWaitLeft gives 2 at second
    // 1003.
    loginWaitEnds = now + verdict.delaySeconds;
    return loginTurn::wait;
}

long sourceSession::loginWaitLeft() {
    if (!loginWaiting) {
        return 0;
    }
    const time_t now = serviceNow();
    if (now < loginWaitEnds) {
        return static_cast<long>(loginWaitEnds - now);
    }
    // Cleared so that neither a later call nor the destructor reports the end of the same wait
    // again.
    loginWaiting = false;
    processSourceLoginGuard().doneWaiting(loginAddress);
    return 0;
}

void sourceSession::loginFailed() {
    processSourceLoginGuard().failed(loginAddress, serviceNow());
}

void sourceSession::loginSucceeded() {
    processSourceLoginGuard().succeeded(loginAddress);
}

uniString::utf8 sourceSession::name() const {
    return kind.className;
}

void sourceSession::giveBack() {
    // Clearing the pointer below makes a second call, such as the destructor's after a failure
    // hook, skip the line and the source loss.
    if (stream) {
        if (kind.givenBackLine) {
            logInfo(logPrefix + kind.givenBackLine);
        }
        streamData::streamSourceLost(stream);
        stream = nullptr;
    }
    socketOps::closeTCPSocket(socket);
}

long sourceSession::silenceLimit() const {
    return globalConfig.getAutoDumpSourceTime(kind.limitOfFedStream ? streamID : 1);
}

void sourceSession::throwIfSilent(long limit, serviceSteadyTime now, const char* text) const {
    if (progress.reached(limit, now)) {
        // The text brings its own leading blank, since it is joined directly to the prefix.
        throwEx<std::runtime_error>(logPrefix + text);
    }
}

runnable::timeSliceResult sourceSession::waitToRead(long limit, serviceSteadyTime now) const {
    return waitUntilReadable(socket, progress.left(limit, now));
}

unsigned long sourceSession::receiveSome(unsigned char* data, unsigned long n, const char* awaited,
                                         bool* closed) {
    const int from = socket;
    // The lambda selects the template overload, which repeats an interrupted receive and judges
    // the result.
    return receiveSome(
        [from](unsigned char* to, unsigned long size) { return ::recv(from, to, size, 0); }, data,
        n, awaited, closed);
}

// The replies' limit is the server-wide autodumpsourcetime, as every reply's send is.
unsigned long sourceSession::sendSome(const unsigned char* data, unsigned long n) {
    // Checked before the send, so a peer that takes nothing ends the feeder on the first attempt
    // after the limit.
    throwIfSilent(globalConfig.autoDumpSourceTime(), serviceSteadyNow(),
                  " Timeout waiting to send data");
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; the SIGPIPE raised
    // otherwise would by default end the process.
    const ssize_t r = ::send(socket, data, n, MSG_NOSIGNAL);
    if (!listenerSendTookBytes(r, logPrefix)) {
        // The clock is not renewed here, so repeated attempts that move no bytes do not extend the
        // limit.
        return 0;
    }
    renewProgress();
    return static_cast<unsigned long>(r);
}

runnable::timeSliceResult sourceSession::waitToWrite() const {
    return waitUntilWritable(socket,
                             progress.left(globalConfig.autoDumpSourceTime(), serviceSteadyNow()));
}

runnable::timeSliceResult sourceSession::runAgain() const {
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult sourceSession::finished() const {
    timeSliceResult result;
    result.done = true;
    return result;
}
