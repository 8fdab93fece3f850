// The loopback directory double (see the header). Its thread accepts and serves connections
// one after the other, polling in short steps so that destruction stops it promptly.
#include "directoryDouble.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

namespace {

// Plays an HTTP server on a loopback port with answers chosen by the test. Its single thread
// accepts a connection, reads one request, takes the next scripted reply or else the default, and
// then answers, holds or closes the connection. The test's calls and this thread share the script,
// the recorded requests and the gate count under m_lock, and m_changed announces new requests,
// opened gates and the stop. Waits for input last one step of this length before m_stopping is
// checked again.
constexpr int pollStepMs = 20;

// Also true when the peer has closed or failed; the recv or accept that follows tells these apart
// from data.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Gives up quietly when the client has gone. MSG_NOSIGNAL keeps that from ending the test process
// with SIGPIPE.
void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

directoryDouble::directoryDouble() {
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // The zeroed address leaves the port at 0, so the system picks a free one, which getsockname
    // reads back below.
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(m_listenFd, 16) != 0) {
        std::abort();
    }
    socklen_t len = sizeof(sa);
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    // Started last, because run() uses the listening socket at once.
    m_thread = std::thread(&directoryDouble::run, this);
}

directoryDouble::~directoryDouble() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock so that the thread cannot miss the notice between checking its
        // condition and going to sleep.
        m_stopping = true;
        m_changed.notify_all();
    }
    // The thread uses the listening socket and adds to m_held, so both are closed only after it
    // has ended.
    m_thread.join();
    for (int fd : m_held)
        close(fd);
    close(m_listenFd);
}

void directoryDouble::script(const reply& r) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_script.push_back(r);
}

void directoryDouble::setDefault(const reply& r) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_default = r;
}

void directoryDouble::openGate() {
    std::lock_guard<std::mutex> guard(m_lock);
    // A count, so a gate opened before its reply is due is kept, and two openings let two gated
    // replies through.
    ++m_gatesOpened;
    m_changed.notify_all();
}

std::vector<std::string> directoryDouble::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::size_t directoryDouble::connections() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

// A request is recorded before its reply is sent, so true means received, not answered. False
// means the limit passed first.
bool directoryDouble::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_requests.size() >= n; });
}

bool directoryDouble::readRequest(int fd, std::string& raw) {
    std::size_t wanted = std::string::npos;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return false;
        }
        if (wanted == std::string::npos) {
            std::size_t end = raw.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string length = requestHeader(raw, "Content-Length");
                // Headers ending at offset 40 with a Content-Length of 5 make 40 + 4 + 5 = 49
                // bytes. Without the header atol gives 0, and the request ends at the blank line.
                wanted = end + 4 + static_cast<std::size_t>(std::atol(length.c_str()));
            }
        }
        if (wanted != std::string::npos && raw.size() >= wanted)
            return true;
        if (!waitReadable(fd, pollStepMs))
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // The client left before its request was whole; run() then closes the connection without
        // recording it.
        if (n <= 0)
            return false;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
}

void directoryDouble::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
        }
        if (!waitReadable(m_listenFd, pollStepMs))
            continue;
        int fd = accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Counted on accepting, so this can exceed the number of requests.
            ++m_connections;
        }
        std::string raw;
        bool complete = readRequest(fd, raw);
        // A connection that never carries a request takes no scripted reply.
        reply r;
        if (complete) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_script.empty()) {
                r = m_default;
            } else {
                r = m_script.front();
                m_script.pop_front();
            }
            m_requests.push_back(raw);
            m_changed.notify_all();
        }
        if (complete && r.what == reply::kind::answerAndHold)
            writeAll(fd, r.bytes);
        if (complete && (r.what == reply::kind::silent || r.what == reply::kind::answerAndHold)) {
            std::lock_guard<std::mutex> guard(m_lock);
            // Kept open until destruction, so that the client sees no end of the connection.
            m_held.push_back(fd);
            continue;
        }
        if (complete && r.gated) {
            std::unique_lock<std::mutex> guard(m_lock);
            // Later connections wait too, since this thread serves them one by one. Stopping also
            // ends the wait, possibly with no gate open, hence the check before the count goes
            // down.
            m_changed.wait(guard, [&] { return m_stopping || m_gatesOpened > 0; });
            if (m_gatesOpened > 0)
                --m_gatesOpened;
        }
        if (complete && r.what == reply::kind::answer)
            writeAll(fd, r.bytes);
        close(fd);
    }
}

// The extra headers go in unchanged ahead of Content-Length, so each one must bring its own line
// end.
std::string httpAnswer(int code, const std::string& reason, const std::string& body,
                       const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string requestLine(const std::string& raw) {
    // Without a line end, find gives npos and the whole text is returned.
    return raw.substr(0, raw.find("\r\n"));
}

std::string requestBody(const std::string& raw) {
    std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

std::string requestHeader(const std::string& raw, const std::string& name) {
    // Cuts off the body, so that a line in it cannot pass for a header.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    const std::string wanted = lowered(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        // The colon in wanted keeps a shorter name from matching a longer one. Only the compared
        // copy is lowered; the value keeps its case.
        if (lowered(line).compare(0, wanted.size(), wanted) == 0) {
            std::size_t value = wanted.size();
            while (value < line.size() && line[value] == ' ')
                ++value;
            return line.substr(value);
        }
        pos = end;
    }
    return std::string();
}

} // namespace kxtest
