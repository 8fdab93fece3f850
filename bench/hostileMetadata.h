// The metadata flood cases of the hostile-peer benchmark: a logged-in Quillon 2 source that
// sends 16 kB title documents (well-formed ones, or malformed ones with escape bytes, line feeds
// and a forged log line in them) as fast as the server takes them, title updates of 1800 bytes
// sent to the administration as fast as it answers, and hostile upstreams that a relayed stream
// connects to: a Quillon one answering with malformed documents flat out, and a v1 one whose
// metadata interval is 16 bytes with a new title at every one. Each flood stops early when the
// server's memory passes a bound, so that a server that keeps every title cannot take the shared
// machine down. Benchmark program only; a flood runs on the thread that calls it (the title
// updates on threads of their own), an upstream on a thread of its own.
#pragma once

#include "benchServer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A well-formed document of documentBytes: a title and an artist long enough to fill it.
inline std::string wellFormedDocument(unsigned serial) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Title " +
                             std::to_string(serial) + "</TIT2><TPE1>";
    const std::string tail = "</TPE1></metadata>";
    return head + std::string(documentBytes - head.size() - tail.size(), 'a') + tail;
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
inline std::string metadataBatch(bool malformed) {
    std::string batch;
    for (unsigned i = 0; i < 16; ++i) {
        batch += metadataMessage(i + 1, malformed ? malformedDocument(i) : wellFormedDocument(i));
    }
    return batch;
}

// A v1 metadata block holding the title: the length byte, the text, NUL bytes to a whole
// number of 16-byte units.
inline std::string icyBlock(const std::string& title) {
    std::string text = "StreamTitle='" + title + "';";
    const size_t units = std::min<size_t>((text.size() + 15) / 16, 255);
    text.resize(units * 16, '\0');
    return std::string(1, static_cast<char>(units)) + text;
}

// An interval of 16 audio bytes and its block with a new title of about 1000 bytes, many times.
inline std::string titleEveryIntervalBatch(unsigned first) {
    std::string batch;
    for (unsigned i = 0; i < 64; ++i) {
        batch += std::string(16, '\x55');
        batch += icyBlock("Title " + std::to_string(first + i) + " " + std::string(980, 't'));
    }
    return batch;
}

// A 0x3902 document of about 1.1 kB whose nested internal entities expand to an 8 MB title.
inline std::string entityDocument(unsigned serial) {
    std::string document =
        "<?xml version=\"1.0\"?><!DOCTYPE metadata [<!ENTITY e0 \"" + std::string(80, 'x') + "\">";
    for (int level = 1; level <= 5; ++level) {
        document += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) {
            document += "&e" + std::to_string(level - 1) + ";";
        }
        document += "\">";
    }
    return document + "]><metadata><TIT2>&e5;" + std::to_string(serial) + "</TIT2></metadata>";
}

// Half a second of "audio" (8000 bytes at 128 kbit/s) and, in v1 form, a block with a new title
// of 4000 bytes every 8192 audio bytes.
inline std::string quillonAudio() {
    const std::string audio(8000, '\x55');
    return quillonFrame(0x7000, audio.data(), audio.size());
}

inline std::string v1ChurnSecond(unsigned first) {
    std::string batch;
    for (unsigned i = 0; i < 2; ++i) {
        batch += std::string(8192, '\x55');
        batch += icyBlock("Title " + std::to_string(first + i) + " " + std::string(3980, 't'));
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
// sends documents (malformed or well-formed) flat out for the time; returns the documents sent
// (0 when it could not log in).
inline unsigned long documentSource(int port, unsigned streamID, double seconds,
                                    const std::function<bool()>& tooBig, bool malformed) {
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
    const unsigned long sent =
        detail::floodWith(fd, detail::metadataBatch(malformed), seconds, tooBig);
    close(fd);
    return sent;
}

// Title updates of 1800 bytes for stream 1 from several threads, each on a connection of its
// own, as fast as the administration answers; returns how many were answered.
inline unsigned long titleUpdateFlood(int port, unsigned threads, double seconds,
                                      const std::function<bool()>& tooBig) {
    std::atomic<unsigned long> answered{0};
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            const auto start = steadyClock::now();
            for (unsigned long n = 0; secondsSince(start) < seconds && !tooBig(); ++n) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sa = loopback(port);
                if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                    close(fd);
                    continue;
                }
                const std::string song = "Title" + std::to_string(t) + "-" + std::to_string(n) +
                                         "-" + std::string(1780, 's');
                sendAll(fd, "GET /admin.cgi?pass=benchadmin&mode=updinfo&sid=1&song=" + song +
                                " HTTP/1.0\r\n\r\n");
                char reply[512];
                while (recv(fd, reply, sizeof reply, 0) > 0) {
                }
                close(fd);
                ++answered;
            }
        });
    }
    for (std::thread& s : senders) {
        s.join();
    }
    return answered.load();
}

// An upstream that answers every relay request as a Quillon 2.0 server and then sends
// malformed documents flat out, or as a v1 server with a 16-byte metadata interval and a new
// title at every one, until the relay leaves or flooding stops.
class hostileUpstream {
public:
    // quillonEntities: half a second of audio and one entity document every half second;
    // v1TitleChurn: 8192-byte interval, a new 4000-byte title at each, at the audio's pace.
    enum class kind_t { quillonDocuments, v1TitleEveryInterval, quillonEntities, v1TitleChurn };

    explicit hostileUpstream(kind_t kind) : kind(kind), listenFd(socket(AF_INET, SOCK_STREAM, 0)) {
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
    ~hostileUpstream() {
        stopping = true;
        shutdown(listenFd, SHUT_RDWR);
        close(listenFd);
        acceptor.join();
    }
    hostileUpstream(const hostileUpstream&) = delete;
    hostileUpstream& operator=(const hostileUpstream&) = delete;

    int port() const { return listenPort; }
    // Until flooding starts, requests are answered with a refusal.
    void startFlooding(const std::function<bool()>& tooBigCheck) {
        tooBig = tooBigCheck;
        flooding = true;
    }
    void stopFlooding() { flooding = false; }
    // Documents or titles.
    unsigned long documentsSent() const { return sent.load(); }

private:
    void serve() {
        const std::string batch = detail::metadataBatch(true);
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
            if (kind == kind_t::quillonDocuments || kind == kind_t::quillonEntities) {
                sendAll(fd, std::string("HTTP/1.0 200 OK\r\ncontent-type: misc/quillon\r\n"
                                        "quillon-max-msg: 16377\r\nquillon-bitrate: 128\r\n"
                                        "quillon-title: Hostile upstream\r\n\r\n"));
            } else {
                sendAll(fd, std::string("ICY 200 OK\r\nicy-name:Hostile upstream\r\n"
                                        "content-type:audio/mpeg\r\nicy-br:128\r\n"
                                        "icy-metaint:" +
                                        std::string(kind == kind_t::v1TitleChurn ? "8192" : "16") +
                                        "\r\n\r\n"));
            }
            if (kind == kind_t::quillonEntities || kind == kind_t::v1TitleChurn) {
                paced(fd);
                close(fd);
                continue;
            }
            while (flooding && !stopping && !tooBig()) {
                const bool v1 = kind == kind_t::v1TitleEveryInterval;
                if (!sendAll(
                        fd, v1 ? detail::titleEveryIntervalBatch(static_cast<unsigned>(sent.load()))
                               : batch)) {
                    break;
                }
                sent += v1 ? 64 : 16;
            }
            close(fd);
        }
    }

    // The paced kinds: every half second, their next piece.
    void paced(int fd) {
        auto next = steadyClock::now();
        unsigned serial = 0;
        while (flooding && !stopping && !tooBig()) {
            const std::string piece =
                kind == kind_t::quillonEntities
                    ? detail::quillonAudio() +
                          detail::metadataMessage(serial % 60000 + 1,
                                                  detail::entityDocument(serial))
                    : detail::v1ChurnSecond(serial);
            if (!sendAll(fd, piece)) {
                break;
            }
            serial += kind == kind_t::quillonEntities ? 1 : 2;
            sent += kind == kind_t::quillonEntities ? 1 : 2;
            next += std::chrono::milliseconds(kind == kind_t::quillonEntities ? 500 : 1000);
            std::this_thread::sleep_until(next);
        }
    }

    kind_t kind;
    int listenFd;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> flooding{false};
    std::function<bool()> tooBig;
    std::atomic<unsigned long> sent{0};
    std::thread acceptor;
};

} // namespace benchSupport
