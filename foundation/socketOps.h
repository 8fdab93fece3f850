// Thin wrappers around the IPv4 TCP socket calls. Every network component (listening server,
// protocols, relays, directory clients, HTTP framework) calls them from its own network thread;
// they hold no state and touch only the descriptors their callers pass in.
//
// Functions come in pairs: the plain form returns the system call's result and never throws,
// the form ending in THROW raises std::runtime_error with a fixed English text.
#pragma once

#include <string>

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

} // namespace socketOps
