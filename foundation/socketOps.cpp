// The IPv4 TCP socket wrappers and their error texts. Called from any thread at once: nothing
// here is shared, errno is per thread, and every text is built in a buffer of the caller
// (strerror_r, inet_ntop), never in a static one.
#include "foundation/socketOps.h"

#include "foundation/throwEx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace socketOps {

namespace {

// Large enough for every system error text.
constexpr size_t errorTextBufferSize = 256;
// The host buffer of the reverse look-up (NI_MAXHOST).
constexpr size_t hostNameBufferSize = 1025;

// strerror_r comes in two forms (XSI returns int, GNU returns char*); these pick the text from
// whichever one the C library declares.
[[maybe_unused]] char const* errorTextFrom(int result, char const* buffer) {
    // In the XSI form the text is in the buffer and the int tells whether the call succeeded; a
    // failure becomes null, which errMsg replaces with the bare number.
    return result == 0 ? buffer : nullptr;
}
// The GNU form may return a pointer to the library's own constant text and leave the buffer
// untouched, so the result counts here and the buffer is ignored.
[[maybe_unused]] char const* errorTextFrom(char const* result, char const*) {
    return result;
}

// Expects dotted-quad text, since inet_addr resolves no host names. Port and address are stored in
// network byte order; an empty address selects the wildcard.
sockaddr_in makeAddress(std::string const& address, unsigned short port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address.empty() ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    return sa;
}

// The dotted-quad text and host-order port of an IPv4 socket address.
void splitAddress(sockaddr_in const& sa, std::string& address, int& port) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    address = text;
    port = ntohs(sa.sin_port);
}

// One of getpeername and getsockname, its address split into text and port on success; the
// call's result either way.
int readSocketName(int (*call)(int, sockaddr*, socklen_t*), tSOCKET s, std::string& address,
                   int& port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    int const result = call(s, reinterpret_cast<sockaddr*>(&sa), &len);
    // On failure sa holds nothing useful, so address and port keep what they held before the call.
    if (result != socketError) {
        splitAddress(sa, address, port);
    }
    return result;
}

// The text of a resolver code. errno holds the error only for EAI_SYSTEM; for the other codes
// errno is unrelated to the failure, so the resolver's own text is used.
std::string resolverErrMsg(int code) {
    // errMsg reads errno, so this has to run before another call can overwrite the resolver's
    // error.
    if (code == EAI_SYSTEM) {
        return errMsg();
    }
    return gai_strerror(code);
}

// Errors by which a non-blocking accept tells that nothing can be accepted now: would-block,
// an interrupted call, and the network errors that Linux reports on accept for a connection
// that failed before it was taken.
bool isTransientAcceptError(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, this second label would be a duplicate
    // case and would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    // Anything else, such as EBADF or EMFILE, counts as a real failure, and acceptSocketTHROW
    // raises it even for a non-blocking caller.
    default:
        return false;
    }
}

std::string portText(unsigned short port) {
    return std::to_string(port);
}

} // namespace

tSOCKET createTCPSocket() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

int setNonblock(tSOCKET s, bool on) {
    int const flags = ::fcntl(s, F_GETFL);
    if (flags == socketError) {
        return socketError;
    }
    // F_SETFL replaces the whole set of status flags, so the new value is derived from the current
    // one; otherwise flags such as O_APPEND would be lost.
    int const wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, wanted) == socketError ? socketError : 0;
}

int bindSocket(tSOCKET s, unsigned short port, std::string const& address) {
    sockaddr_in const sa = makeAddress(address, port);
    // With port 0 the system picks a free port, which getSockName can read back afterwards.
    return ::bind(s, reinterpret_cast<sockaddr const*>(&sa), sizeof(sa));
}

int bindSocket(tSOCKET s, endpoint const& ep) {
    // The port must lie in 0 to 65535: the cast keeps the low 16 bits, so 65616 would become 80.
    return bindSocket(s, static_cast<unsigned short>(ep.port), ep.address);
}

int connectSocket(tSOCKET s, std::string const& address, unsigned short port) {
    sockaddr_in sa = makeAddress(std::string(), port);
    // The text is parsed here and not in makeAddress, so an empty address does not become the
    // wildcard as it does for a bind.
    sa.sin_addr.s_addr = inet_addr(address.c_str());
    // On a non-blocking socket, -1 with errno EINPROGRESS means that the connect is still under
    // way; pollConnect then tells how it ended.
    return ::connect(s, reinterpret_cast<sockaddr const*>(&sa), sizeof(sa));
}

int connectSocket(tSOCKET s, endpoint const& ep) {
    return connectSocket(s, ep.address, static_cast<unsigned short>(ep.port));
}

tSOCKET acceptSocket(tSOCKET s, std::string& address, int& port) {
    // A failed flag read is not reported on its own: the accept goes ahead with flags 0, and the
    // caller sees the result and errno of accept4.
    int const listenFlags = ::fcntl(s, F_GETFL);
    int const acceptFlags =
        (listenFlags != socketError && (listenFlags & O_NONBLOCK)) ? SOCK_NONBLOCK : 0;
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    // accept4 sets the flag as it creates the descriptor, so there is no moment at which the new
    // socket has the wrong mode. The caller owns the descriptor and has to close it.
    tSOCKET const result = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, acceptFlags);
    if (result != socketError) {
        splitAddress(sa, address, port);
    }
    return result;
}

tSOCKET acceptSocket(tSOCKET s, endpoint& ep) {
    return acceptSocket(s, ep.address, ep.port);
}

int getPeerName(tSOCKET s, std::string& address, int& port) {
    // Reset first, so a failed call leaves an empty address and port 0. getSockName does not do
    // this and leaves the caller's old values in place.
    address.clear();
    port = 0;
    return readSocketName(::getpeername, s, address, port);
}

int getPeerName(tSOCKET s, endpoint& ep) {
    return getPeerName(s, ep.address, ep.port);
}

int getSockName(tSOCKET s, std::string& address, int& port) {
    return readSocketName(::getsockname, s, address, port);
}

int getSockName(tSOCKET s, endpoint& ep) {
    return getSockName(s, ep.address, ep.port);
}

int hostNameToAddress(std::string& address, std::string const& name, int port) {
    address.clear();
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the family to IPv4 is what allows the result to be copied into a sockaddr_in
    // below. The socket type keeps the resolver from listing each address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    std::string const service = std::to_string(port);
    addrinfo* list = nullptr;
    // Port 0 passes no service at all. The port does not affect the address returned, and
    // splitAddress puts it into a variable that is dropped.
    int const result =
        ::getaddrinfo(name.c_str(), port != 0 ? service.c_str() : nullptr, &hints, &list);
    if (result == 0 && list) {
        sockaddr_in sa;
        // Just the first entry is used; further addresses of a host with several are ignored.
        memcpy(&sa, list->ai_addr, sizeof(sa));
        int ignoredPort = 0;
        splitAddress(sa, address, ignoredPort);
    }
    if (list) {
        ::freeaddrinfo(list);
    }
    return result;
}

std::string hostNameToAddress(std::string const& name, int port) {
    std::string address;
    // The resolver's code is dropped here, so a failed look-up shows as an empty text; callers
    // that need the reason use the form with the output parameter.
    hostNameToAddress(address, name, port);
    return address;
}

int addressToHostName(std::string const& address, int port, std::string& name) {
    std::string const service = std::to_string(port);
    addrinfo* list = nullptr;
    // Turns the text into a socket address for the reverse look-up. If this step fails, name keeps
    // its old value.
    int result = ::getaddrinfo(address.c_str(), service.c_str(), nullptr, &list);
    if (result == 0 && list) {
        char host[hostNameBufferSize];
        memset(host, 0, sizeof(host));
        // This code replaces that of the first step. With flags 0, an address that has no host
        // name still succeeds and yields its numeric text.
        result = ::getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof(host), nullptr, 0, 0);
        name = host;
    }
    if (list) {
        ::freeaddrinfo(list);
    }
    return result;
}

int addressToHostName(endpoint const& ep, std::string& name) {
    return addressToHostName(ep.address, ep.port, name);
}

// Takes the descriptor by value, so the caller's variable still holds the old number, which the
// system may soon give to another socket. The shutdown ends the connection even if a duplicate of
// the descriptor is still open elsewhere.
void forgetTCPSocket(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void closeTCPSocket(tSOCKET& s) {
    if (s == invalidSocket) {
        return;
    }
    forgetTCPSocket(s);
    // Marks the caller's variable as closed, so a second call returns early instead of closing an
    // unrelated descriptor that has been given the same number.
    s = invalidSocket;
}

int errCode() {
    // Valid just after the failing call; a later library call may overwrite errno.
    return errno;
}

std::string errMsg(int code) {
    char buffer[errorTextBufferSize];
    buffer[0] = '\0';
    char const* text = errorTextFrom(strerror_r(code, buffer, sizeof(buffer)), buffer);
    // Covers both a failed look-up and an empty text: code 5 would then give "error code 5".
    if (!text || !*text) {
        return "error code " + std::to_string(code);
    }
    return text;
}

std::string errMsg() {
    return errMsg(errCode());
}

std::string endpointString(endpoint const& ep) {
    return ep.address + ":" + std::to_string(ep.port);
}

tSOCKET createTCPSocketTHROW() {
    tSOCKET const s = createTCPSocket();
    if (s == invalidSocket) {
        throwEx<std::runtime_error>(
            "socketOps::createTCPSocketTHROW() - Could not create socket because " + errMsg());
    }
    return s;
}

void setNonblockTHROW(tSOCKET s, bool on) {
    if (setNonblock(s, on) == socketError) {
        throwEx<std::runtime_error>(
            "socketOps::setNonblockTHROW() - Could not get socket flags because " + errMsg());
    }
}

void bindSocketTHROW(tSOCKET s, unsigned short port, std::string const& address) {
    if (bindSocket(s, port, address) == socketError) {
        // An empty address adds nothing before the colon: port 8080 gives "Could not bind to :8080
        // because ...".
        throwEx<std::runtime_error>("Could not bind to " + address + ":" + portText(port) +
                                    " because " + errMsg());
    }
}

void bindSocketTHROW(tSOCKET s, endpoint const& ep) {
    if (bindSocket(s, ep) == socketError) {
        throwEx<std::runtime_error>("Could not bind to " + endpointString(ep) + " because " +
                                    errMsg());
    }
}

void connectSocketTHROW(tSOCKET s, std::string const& address, unsigned short port) {
    // A non-blocking connect that is still in progress also returns -1 and therefore throws here;
    // such sockets need the plain form.
    if (connectSocket(s, address, port) == socketError) {
        throwEx<std::runtime_error>("Could not connect to " + address + ":" + portText(port) +
                                    " because " + errMsg());
    }
}

void connectSocketTHROW(tSOCKET s, endpoint const& ep) {
    if (connectSocket(s, ep) == socketError) {
        throwEx<std::runtime_error>("Could not connect to " + endpointString(ep) + " because " +
                                    errMsg());
    }
}

void listenTHROW(tSOCKET s, int backlog) {
    // Belongs between bind and accept; on a socket that was not bound, the system picks the port
    // itself.
    if (::listen(s, backlog) == socketError) {
        throwEx<std::runtime_error>("Could not call listen() on socket because " + errMsg());
    }
}

tSOCKET acceptSocketTHROW(tSOCKET s, std::string& address, int& port, bool nonBlocking) {
    tSOCKET const result = acceptSocket(s, address, port);
    if (result != socketError) {
        return result;
    }
    // Saved at once, because the classification and the message below must both see the error of
    // the accept itself.
    int const e = errCode();
    // For a blocking caller each failure throws, even an interrupted call, and the message is the
    // system's text without a prefix.
    if (!nonBlocking) {
        throwEx<std::runtime_error>(errMsg(e));
    }
    if (isTransientAcceptError(e)) {
        return socketError;
    }
    throwEx<std::runtime_error>("Could not call accept() on socket because " + errMsg(e));
    return socketError;
}

tSOCKET acceptSocketTHROW(tSOCKET s, endpoint& ep, bool nonBlocking) {
    return acceptSocketTHROW(s, ep.address, ep.port, nonBlocking);
}

void getPeerNameTHROW(tSOCKET s, std::string& address, int& port) {
    // When this throws, address and port have already been reset to empty and 0.
    if (getPeerName(s, address, port) == socketError) {
        throwEx<std::runtime_error>(errMsg());
    }
}

void getPeerNameTHROW(tSOCKET s, endpoint& ep) {
    getPeerNameTHROW(s, ep.address, ep.port);
}

void getSockNameTHROW(tSOCKET s, std::string& address, int& port) {
    // When this throws, address and port still hold the caller's earlier values.
    if (getSockName(s, address, port) == socketError) {
        throwEx<std::runtime_error>(errMsg());
    }
}

void getSockNameTHROW(tSOCKET s, endpoint& ep) {
    getSockNameTHROW(s, ep.address, ep.port);
}

std::string hostNameToAddressTHROW(std::string const& name, int port) {
    std::string address;
    int const result = hostNameToAddress(address, name, port);
    // Resolver codes are compared with 0 and not with socketError, because failures have various
    // EAI_ values and not one fixed number.
    if (result != 0) {
        throwEx<std::runtime_error>(resolverErrMsg(result));
    }
    return address;
}

void addressToHostNameTHROW(std::string const& address, int port, std::string& name) {
    int const result = addressToHostName(address, port, name);
    // Either step of the look-up can supply this code. If the second one failed, name has already
    // been overwritten by the time this throws.
    if (result != 0) {
        throwEx<std::runtime_error>(resolverErrMsg(result));
    }
}

void addressToHostNameTHROW(endpoint const& ep, std::string& name) {
    addressToHostNameTHROW(ep.address, ep.port, name);
}

} // namespace socketOps
