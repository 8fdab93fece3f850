// Thin wrappers around the IPv4 TCP socket calls. Every network component (listening server,
// protocols, relays, directory clients, HTTP framework) calls them from its own network thread;
// they hold no state and touch only the descriptors their callers pass in.
//
// Functions come in pairs: the plain form returns the system call's result and never throws,
// the form ending in THROW raises std::runtime_error with a fixed English text.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <ctime>
#include <map>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <vector>

namespace socketOps {

typedef int tSOCKET;

// A handle that names no socket (tested by create and close).
constexpr tSOCKET invalidSocket = -1;
// The result by which a socket call reports failure (tested everywhere else).
constexpr int socketError = -1;

// An IPv4 address as dotted-quad text and a port in host byte order. An empty address means
// the wildcard address where an endpoint is bound.
struct endpoint {
    std::string address;
    int port;

    endpoint() : port(0) {}
    endpoint(std::string const& addr, int p) : address(addr), port(p) {}

    // Compares the texts, not the addresses: 10.0.0.1 and 10.0.0.01 differ.
    bool operator==(endpoint const& other) const {
        return address == other.address && port == other.port;
    }
    bool operator!=(endpoint const& other) const { return !(*this == other); }
};

// Plain forms: they report through their result and leave errno for errCode and errMsg.
tSOCKET createTCPSocket();
int setNonblock(tSOCKET s, bool on);
int bindSocket(tSOCKET s, unsigned short port, std::string const& address);
int bindSocket(tSOCKET s, endpoint const& ep);
int connectSocket(tSOCKET s, std::string const& address, unsigned short port);
int connectSocket(tSOCKET s, endpoint const& ep);
// The accepted socket takes over the listening socket's O_NONBLOCK flag, as BSD systems do;
// Linux would otherwise hand out a blocking socket from a non-blocking listener.
tSOCKET acceptSocket(tSOCKET s, std::string& address, int& port);
tSOCKET acceptSocket(tSOCKET s, endpoint& ep);
int getPeerName(tSOCKET s, std::string& address, int& port);
int getPeerName(tSOCKET s, endpoint& ep);
int getSockName(tSOCKET s, std::string& address, int& port);
int getSockName(tSOCKET s, endpoint& ep);
// Resolver functions return the resolver's code (0 on success, an EAI_ value otherwise).
int hostNameToAddress(std::string& address, std::string const& name, int port);
std::string hostNameToAddress(std::string const& name, int port);
int addressToHostName(std::string const& address, int port, std::string& name);
int addressToHostName(endpoint const& ep, std::string& name);
void forgetTCPSocket(tSOCKET s);
void closeTCPSocket(tSOCKET& s);

int errCode();
std::string errMsg(int code);
std::string errMsg();
std::string endpointString(endpoint const& ep);

// THROW forms.
tSOCKET createTCPSocketTHROW();
void setNonblockTHROW(tSOCKET s, bool on);
void bindSocketTHROW(tSOCKET s, unsigned short port, std::string const& address);
void bindSocketTHROW(tSOCKET s, endpoint const& ep);
void connectSocketTHROW(tSOCKET s, std::string const& address, unsigned short port);
void connectSocketTHROW(tSOCKET s, endpoint const& ep);
void listenTHROW(tSOCKET s, int backlog);
// With nonBlocking set, "nothing to accept now" (would-block, interruption and the transient
// network errors that Linux passes up from accept) gives -1 instead of an exception.
tSOCKET acceptSocketTHROW(tSOCKET s, std::string& address, int& port, bool nonBlocking);
tSOCKET acceptSocketTHROW(tSOCKET s, endpoint& ep, bool nonBlocking);
void getPeerNameTHROW(tSOCKET s, std::string& address, int& port);
void getPeerNameTHROW(tSOCKET s, endpoint& ep);
void getSockNameTHROW(tSOCKET s, std::string& address, int& port);
void getSockNameTHROW(tSOCKET s, endpoint& ep);
std::string hostNameToAddressTHROW(std::string const& name, int port);
void addressToHostNameTHROW(std::string const& address, int port, std::string& name);
void addressToHostNameTHROW(endpoint const& ep, std::string& name);

// Waiting and sending on non-blocking sockets. The waits use poll(), which takes descriptors of
// any number (a select() set holds only 0 to 1023 and writing a larger one into it corrupts
// memory). A descriptor watched for reading or writing is also watched for the exceptional
// conditions: urgent data, error and hang-up.

// The state of a non-blocking connect, without waiting: 1 still pending, 2 connected, 0 failed
// with the reason stored ("Connect failure" for an error or hang-up on the socket, "Impossible
// connection failure", or the system's text). Never throws.
int pollConnect(tSOCKET s, std::string& reason);

// Bytes to send and how many of them went out already.
struct sendBuffer_t {
    std::vector<char> data;
    size_t sent = 0;
};

// Sends the unsent rest without blocking: true when everything is sent, false when the socket
// would block. Throws std::runtime_error "Connection closed by peer" or "Socket error " + errno.
bool sendBufferedData(tSOCKET s, sendBuffer_t& buffer);

// The descriptors of one wait as poll() takes them. Its owner (a network thread) empties and
// refills it on every pass; the memory stays, so in steady state a wait allocates nothing.
// A descriptor watched for reading and writing is simply listed twice: poll() reports each
// entry on its own, so no merge is needed.
class socketWaitList {
public:
    void clear() { fds.clear(); }
    void watchRead(int s) { add(s, POLLIN | POLLPRI); }
    void watchWrite(int s) { add(s, POLLOUT | POLLPRI); }
    size_t size() const { return fds.size(); }

    // Waits as socketSelect does (below) and returns poll()'s result.
    int wait(timeval const* timeout);

private:
    void add(int s, short events) { fds.push_back(pollfd{s, events, 0}); }

    std::vector<pollfd> fds;
};

// The one wait of a network thread: returns when a socket of the read set is readable, one of
// the write set writable, one of either has an exceptional condition, or the time-out passed
// (null waits without limit). The result is poll()'s: above 0 when something is ready, 0 on
// time-out, -1 on failure. Builds a list on each call; a loop that waits again and again keeps
// its own socketWaitList instead.
template <typename ReadSockets, typename WriteSockets>
int socketSelect(ReadSockets const& readSockets, WriteSockets const& writeSockets,
                 timeval* timeout) {
    socketWaitList list;
    for (int s : readSockets) {
        list.watchRead(s);
    }
    for (int s : writeSockets) {
        list.watchWrite(s);
    }
    return list.wait(timeout);
}

} // namespace socketOps

// "err=" + the system's text for the number + "(" + the number in decimal + ")".
std::string socketErrorString(int error);

// Sends as much of data as the socket takes, advancing data and length and setting
// lastProgress (a time() value) at every progress. Returns 0 when everything is sent (at once
// when length is 0), else the seconds the caller may wait for writability before calling again.
// The limit is in seconds, counted from lastProgress. Throws
// std::runtime_error with logPrefix in front of " Timeout waiting to send data", " Remote
// socket closed while sending data", " Socket error while waiting to send data. " +
// socketErrorString, or " Impossible socket error. Sent more than requested.".
// clock is what lastProgress is read and set with (the caller's clock for its time-outs); null
// for time(). Instantiated for unsigned char.
template <typename T>
long sendDataBuffer(int socket, T const*& data, unsigned long& length, long& lastProgress,
                    long limit, uniString::utf8 const& logPrefix, time_t (*clock)() = nullptr);
