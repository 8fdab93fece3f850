// The metadata flood cases of the hostile-peer benchmark: a logged-in Quillon 2 source that
// sends malformed 16 kB title documents (escape bytes, line feeds and a forged log line in
// them) as fast as the server takes them, and a hostile Quillon upstream that a relayed stream
// connects to and that answers with the same documents flat out. Each flood stops early when
// the server's memory passes a bound, so that a server that keeps every title cannot take the
// shared machine down. Benchmark program only; a flood runs on the thread that calls it, the
// upstream on a thread of its own.
#pragma once

#include "benchServer.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace benchSupport {

// A flood ends once the server holds this much memory.
constexpr double floodMemoryBoundMB = 2048;

namespace detail {

constexpr unsigned metadata3902Type = 0x3902;
constexpr size_t documentBytes = 16000; // a payload of at most 16377 bytes holds it in one piece

// One malformed 0x3902 document of documentBytes: an element that never closes, terminal escape
// bytes, line feeds and a line that looks like one of the server's own.
inline std::string malformedDocument(unsigned serial) {
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>";
    document += "\x1b[31mred\x1b[0m\n2024-01-01 00:00:00\tI\tmsg:[MAIN] forged line " +
                std::to_string(serial) + "\r\n";
    while (document.size() < documentBytes) {
        document += "filler \x07\x08 text\n";
    }
    document.resize(documentBytes);
    return document;
}

// The metadata message that carries the document whole: id, span 1, index 1, the document.
inline std::string metadataMessage(unsigned id, const std::string& document) {
    std::string payload;
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xFF));
    payload += std::string("\x00\x01\x00\x01", 4);
    payload += document;
    return quillonFrame(metadata3902Type, payload.data(), payload.size());
}

// Many messages in one buffer, so that the flood costs the tool little.
inline std::string metadataBatch() {
    std::string batch;
    for (unsigned i = 0; i < 16; ++i) {
        batch += metadataMessage(i + 1, malformedDocument(i));
    }
    return batch;
}

// Sends the batch again and again until the time is up, the peer leaves or tooBig says so;
// returns the messages sent.
inline unsigned long floodWith(int fd, const std::string& batch, double seconds,
                               const std::function<bool()>& tooBig) {
    const auto start = steadyClock::now();
    unsigned long batches = 0;
    while (secondsSince(start) < seconds && !tooBig()) {
        if (!sendAll(fd, batch)) {
            break;
        }
        ++batches;
    }
    return batches * 16;
}

} // namespace detail

// A Quillon 2.0 source on the stream that logs in and configures as an encoder does, then
// sends malformed documents flat out for the time; returns the documents sent (0 when it could
// not log in).
inline unsigned long malformedDocumentSource(int port, unsigned streamID, double seconds,
                                             const std::function<bool()>& tooBig) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return 0;
    }
    const std::pair<unsigned, std::string> login[] = {
        {0x1001, "2:" + std::to_string(streamID) + ":source:" + sourcePassword},
        {0x1002, "128000:128000"},
        {0x1040, "audio/mpeg"},
        {0x1100, "Hostile"},
        {0x1004, ""}};
    for (const auto& message : login) {
        if (detail::quillonExchange(fd, message.first, message.second).rfind("ACK", 0) != 0) {
            close(fd);
            return 0;
        }
    }
    const unsigned long sent = detail::floodWith(fd, detail::metadataBatch(), seconds, tooBig);
    close(fd);
    return sent;
}

// An upstream that answers every relay request as a Quillon 2.0 server and then sends
// malformed documents flat out until the relay leaves or flooding stops.
class hostileQuillonUpstream {
public:
    hostileQuillonUpstream() : listenFd(socket(AF_INET, SOCK_STREAM, 0)) {
        const int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = loopback(0);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(listenFd, 16) != 0) {
            fail("the hostile upstream could not listen");
        }
        socklen_t len = sizeof(sa);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
        listenPort = ntohs(sa.sin_port);
        acceptor = std::thread([this] { serve(); });
    }
    ~hostileQuillonUpstream() {
        stopping = true;
        shutdown(listenFd, SHUT_RDWR);
        close(listenFd);
        acceptor.join();
    }
    hostileQuillonUpstream(const hostileQuillonUpstream&) = delete;
    hostileQuillonUpstream& operator=(const hostileQuillonUpstream&) = delete;

    int port() const { return listenPort; }
    // Until flooding starts, requests are answered with a refusal.
    void startFlooding(const std::function<bool()>& tooBigCheck) {
        tooBig = tooBigCheck;
        flooding = true;
    }
    void stopFlooding() { flooding = false; }
    unsigned long documentsSent() const { return sent.load(); }

private:
    void serve() {
        const std::string batch = detail::metadataBatch();
        while (!stopping) {
            const int fd = accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            timeval limit{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[2048];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
                if (r <= 0) {
                    break;
                }
                head.append(buffer, static_cast<size_t>(r));
            }
            if (!flooding) {
                sendAll(fd, std::string("HTTP/1.0 503 Not Yet\r\n\r\n"));
                close(fd);
                continue;
            }
            sendAll(fd, std::string("HTTP/1.0 200 OK\r\ncontent-type: misc/quillon\r\n"
                                    "quillon-max-msg: 16377\r\nquillon-bitrate: 128\r\n"
                                    "quillon-title: Hostile upstream\r\n\r\n"));
            while (flooding && !stopping && !tooBig()) {
                if (!sendAll(fd, batch)) {
                    break;
                }
                sent += 16;
            }
            close(fd);
        }
    }

    int listenFd;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> flooding{false};
    std::function<bool()> tooBig;
    std::atomic<unsigned long> sent{0};
    std::thread acceptor;
};

} // namespace benchSupport
