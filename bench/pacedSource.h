// pacedSource: one encoder feeding one stream of MP3 frames at 128 kbit/s the way encoders do:
// writeSize bytes at a time (one frame, 418 bytes, by default) every writeSize / 16000 seconds,
// on an absolute schedule so the rate does not drift. It logs in as a v1 source, a Quillon 2.0
// source (audio messages of writeSize bytes) or an icecast2 source (HTTP SOURCE to /sN), then
// writes from a thread of its own, at once or from the moment feedFrom() gives (several sources
// then keep phases of their own, whatever their logins took). Made and destroyed on the
// benchmark's main thread. Included by benchServer.h, whose helpers it uses.
#pragma once

#include "benchServer.h"

namespace benchSupport {

enum class sourceKind { v1, quillon2, icecastSource };

constexpr const char* sourcePassword = "benchsource";
constexpr size_t frameWriteSize = 418; // one MP3 frame of a 128 kbit/s, 44.1 kHz stream

namespace detail {

// One Quillon message: 0x5A, flags 0, type and payload length (big-endian), payload, 0x00.
inline std::string quillonFrame(unsigned type, const char* payload, size_t n) {
    std::string frame;
    frame.push_back(static_cast<char>(0x5A));
    frame.push_back(0);
    frame.push_back(static_cast<char>(type >> 8));
    frame.push_back(static_cast<char>(type & 0xFF));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame.append(payload, n);
    frame.push_back(0);
    return frame;
}

inline std::string base64(const std::string& in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// The byte at that offset of an MP3 stream of 418-byte frames (128 kbit/s, 44.1 kHz, stereo,
// padded): a frame header, then patterned bytes that are never 0xFF, so a player that takes
// whole frames (an RTMP listener) finds them.
inline char mp3StreamByte(size_t offset) {
    static const unsigned char header[4] = {0xFF, 0xFB, 0x92, 0x00};
    const size_t inFrame = offset % frameWriteSize;
    if (inFrame < sizeof header) {
        return static_cast<char>(header[inFrame]);
    }
    return static_cast<char>((offset * 131 + 7) % 0xFF);
}

// Reads until the text holds the marker or the peer stops (5 s at most).
inline std::string readUntil(int fd, const std::string& marker) {
    std::string text;
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[512];
    while (text.find(marker) == std::string::npos) {
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(r));
    }
    return text;
}

// One request-reply exchange of a Quillon 2 encoder's login or configuration: the reply's text,
// empty when none came within 5 s.
inline std::string quillonExchange(int fd, unsigned type, const std::string& text) {
    std::string payload = text;
    payload.push_back(0);
    if (!sendAll(fd, quillonFrame(type, payload.data(), payload.size()))) {
        return std::string();
    }
    std::string reply;
    char buffer[512];
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto length = [&reply] {
        return static_cast<size_t>((static_cast<unsigned char>(reply[4]) << 8) |
                                   static_cast<unsigned char>(reply[5]));
    };
    while (reply.size() < 6 || reply.size() < 7 + length()) {
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) {
            return std::string();
        }
        reply.append(buffer, static_cast<size_t>(r));
    }
    const std::string answer = reply.substr(6, length());
    return answer.substr(0, answer.find('\0'));
}

} // namespace detail

class pacedSource {
public:
    explicit pacedSource(int port, sourceKind kind_ = sourceKind::v1, unsigned streamID = 1,
                         size_t writeSize_ = frameWriteSize, bool feedAtOnce = true)
        : kind(kind_), writeSize(writeSize_) {
        connectTo(port);
        switch (kind) {
        case sourceKind::v1:
            loginV1();
            break;
        case sourceKind::quillon2:
            loginQuillon2(streamID);
            break;
        case sourceKind::icecastSource:
            loginIcecast(streamID);
            break;
        }
        timeval none{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        if (feedAtOnce) {
            feedFrom(steadyClock::now());
        }
    }
    ~pacedSource() {
        stopping = true;
        if (feeder.joinable()) {
            feeder.join();
        }
        close(fd);
    }
    pacedSource(const pacedSource&) = delete;
    pacedSource& operator=(const pacedSource&) = delete;

    // The first write at first, the others on its schedule; once.
    void feedFrom(steadyClock::time_point first) {
        feeder = std::thread([this, first] { run(first); });
    }

    // The time between two writes.
    steadyClock::duration interval() const {
        return std::chrono::duration_cast<steadyClock::duration>(
            seconds_d(static_cast<double>(writeSize) / streamBytesPerSecond));
    }

    // Audio bytes written so far.
    size_t sent() const { return total.load(); }
    bool droppedByServer() const { return dropped.load(); }

private:
    void connectTo(int port) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa = loopback(port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
                return;
            }
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fail("the source could not connect to port " + std::to_string(port));
    }

    void loginV1() {
        if (!sendAll(fd, std::string(sourcePassword) + "\r\n") ||
            detail::readUntil(fd, "\r\n\r\n").rfind("OK2", 0) != 0) {
            fail("the v1 source could not log in");
        }
        sendAll(fd, "icy-name:Bench\r\nicy-genre:Load\r\nicy-pub:0\r\nicy-br:128\r\n"
                    "content-type:audio/mpeg\r\n\r\n");
    }

    std::string quillonRequest(unsigned type, const std::string& text) {
        return detail::quillonExchange(fd, type, text);
    }

    void loginQuillon2(unsigned streamID) {
        const std::string login =
            quillonRequest(0x1001, "2:" + std::to_string(streamID) + ":source:" + sourcePassword);
        if (login.rfind("ACK", 0) != 0) {
            fail("the Quillon 2 source of stream " + std::to_string(streamID) +
                 " could not log in: [" + login + "]");
        }
        const std::pair<unsigned, std::string> messages[] = {{0x1002, "128000:128000"},
                                                             {0x1040, "audio/mpeg"},
                                                             {0x1100, "Bench"},
                                                             {0x1101, "Load"},
                                                             {0x1102, "http://bench.invalid/"},
                                                             {0x1103, "0"},
                                                             {0x1004, ""}};
        for (const auto& m : messages) {
            const std::string answer = quillonRequest(m.first, m.second);
            if (answer.rfind("ACK", 0) != 0) {
                fail("the Quillon 2 source of stream " + std::to_string(streamID) + " got [" +
                     answer + "] for message " + std::to_string(m.first));
            }
        }
    }

    void loginIcecast(unsigned streamID) {
        const std::string request = "SOURCE /s" + std::to_string(streamID) +
                                    " HTTP/1.0\r\nAuthorization: Basic " +
                                    detail::base64(std::string("source:") + sourcePassword) +
                                    "\r\nContent-Type: audio/mpeg\r\nIce-Name: Bench\r\nIce-Genre: "
                                    "Load\r\nIce-Public: 0\r\n"
                                    "Ice-Bitrate: 128\r\n\r\n";
        if (!sendAll(fd, request)) {
            fail("the icecast2 source could not send its request");
        }
        const std::string answer = detail::readUntil(fd, "\r\n\r\n");
        if (answer.find(" 200") == std::string::npos) {
            fail("the icecast2 source was refused: " + answer.substr(0, answer.find('\r')));
        }
    }

    void run(steadyClock::time_point first) {
        std::vector<char> audio(writeSize);
        const steadyClock::duration step = interval();
        auto next = first;
        std::this_thread::sleep_until(next);
        unsigned long count = 0;
        while (!stopping) {
            for (size_t i = 0; i < audio.size(); ++i) {
                audio[i] = detail::mp3StreamByte(count * writeSize + i);
            }
            bool ok = false;
            if (kind == sourceKind::quillon2) {
                ok = sendAll(fd, detail::quillonFrame(0x7000, audio.data(), audio.size()));
            } else {
                ok = sendAll(fd, audio.data(), audio.size());
            }
            if (!ok) {
                dropped = true; // reported by the run, on its own thread
                return;
            }
            ++count;
            total = count * writeSize;
            next += step;
            std::this_thread::sleep_until(next);
        }
    }

    sourceKind kind;
    size_t writeSize;
    int fd = -1;
    std::thread feeder;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> total{0};
    std::atomic<bool> dropped{false};
};

} // namespace benchSupport
