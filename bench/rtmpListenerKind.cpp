// The RTMP player of the listener swarm. Its request is the whole exchange at once: C0 and C1,
// C2 (which the server does not check against S1), then connect, createStream and play of the
// stream's path as 128-byte chunks. Its reader skips S0, S1 and S2, then reads the server's
// chunks (chunk size 128, header types 0 to 3, one-byte basic headers as the server sends
// them): the play's onStatus ends the "head" (NetStream.Play.Start) or loses the connection
// (any other code), and the payload bytes of audio messages (type 8) count. Byte-exact across
// any cut of the input, so a lost boundary shows as a failure instead of wrong counts. A reader
// runs on its swarm worker's thread.
#include "listenerKind.h"

#include <cstdint>
#include <cstring>
#include <map>

namespace benchSupport {

namespace {

constexpr size_t blockSize = 1536;
constexpr size_t chunkSize = 128;
constexpr unsigned char audioType = 8;
constexpr unsigned char commandType = 20;
constexpr size_t maxCommandBytes = 16384;

std::string be(uint64_t value, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
    return out;
}

std::string amfString(const std::string& text) {
    return std::string(1, '\x02') + be(text.size(), 2) + text;
}

std::string amfNumber(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return std::string(1, '\x00') + be(bits, 8);
}

// A command message on chunk stream 3 (message stream msid) in chunks of 128 bytes.
std::string command(const std::string& body, uint32_t msid) {
    std::string out(1, '\x03');
    out += be(0, 3) + be(body.size(), 3) + static_cast<char>(commandType);
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((msid >> (8 * i)) & 0xFF);
    }
    for (size_t at = 0; at < body.size(); at += chunkSize) {
        if (at != 0) {
            out += '\xC3';
        }
        out += body.substr(at, chunkSize);
    }
    return out;
}

class rtmpReader : public listenerReader {
public:
    void take(const char* data, size_t n, readResult& result) override {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        while (n > 0 && result.failure.empty()) {
            if (handshakeLeft > 0) {
                const size_t k = std::min(n, handshakeLeft);
                handshakeLeft -= k;
                p += k;
                n -= k;
            } else if (chunkLeft > 0) {
                takePayload(p, n, result);
            } else {
                takeHeaderByte(*p, result);
                ++p;
                --n;
            }
        }
    }

private:
    struct stream_t {
        size_t length = 0;
        unsigned char type = 0;
        size_t have = 0; // of the message being assembled
    };

    static size_t headerSize(unsigned char first) {
        static const size_t sizes[4] = {11, 7, 3, 0};
        return 1 + sizes[first >> 6];
    }

    void takeHeaderByte(unsigned char byte, readResult& result) {
        header[headerHave++] = byte;
        if ((header[0] & 0x3F) < 2) {
            result.failure = "a multi-byte basic header";
            return;
        }
        size_t need = headerSize(header[0]);
        const bool timestamped = need > 1;
        if (timestamped && headerHave >= 4 && header[1] == 0xFF && header[2] == 0xFF &&
            header[3] == 0xFF) {
            need += 4; // the extended timestamp
        }
        if (headerHave < need) {
            return;
        }
        stream_t& s = streams[header[0] & 0x3F];
        const int fmt = header[0] >> 6;
        if (fmt <= 1) {
            s.length = (static_cast<size_t>(header[4]) << 16) | (header[5] << 8) | header[6];
            s.type = header[7];
        }
        headerHave = 0;
        current = &s;
        chunkLeft = std::min(chunkSize, s.length - s.have);
        if (chunkLeft == 0) {
            endMessage(result); // an empty message
        }
    }

    void takePayload(const unsigned char*& p, size_t& n, readResult& result) {
        const size_t k = std::min(n, chunkLeft);
        if (current->type == audioType) {
            result.audioBytes += k;
        } else if (current->type == commandType && commandBytes.size() < maxCommandBytes) {
            commandBytes.append(reinterpret_cast<const char*>(p), k);
        }
        current->have += k;
        chunkLeft -= k;
        p += k;
        n -= k;
        if (current->have == current->length) {
            endMessage(result);
        }
    }

    void endMessage(readResult& result) {
        current->have = 0;
        if (current->type == commandType && !playing) {
            const size_t status = commandBytes.find("NetStream.Play.");
            if (status != std::string::npos) {
                const std::string code = commandBytes.substr(status, 40);
                if (code.rfind("NetStream.Play.Start", 0) == 0) {
                    playing = true;
                    result.headDone = true;
                } else {
                    result.failure = "refused: " + code.substr(0, code.find('\0'));
                }
            }
        }
        commandBytes.clear();
    }

    size_t handshakeLeft = 1 + 2 * blockSize;
    unsigned char header[16] = {};
    size_t headerHave = 0;
    std::map<int, stream_t> streams;
    stream_t* current = nullptr;
    size_t chunkLeft = 0;
    std::string commandBytes;
    bool playing = false;
};

class rtmpKind : public listenerKind {
public:
    const char* name() const override { return "rtmp"; }
    // The stream's path names the stream (without its "/").
    std::string request(const std::string& path, bool) const override {
        const std::string name = path.empty() || path[0] != '/' ? path : path.substr(1);
        std::string c1(blockSize, '\0');
        const std::string connect = amfString("connect") + amfNumber(1) + "\x03" + be(5, 2) +
                                    "tcUrl" + amfString("rtmp://127.0.0.1/live") + be(8, 2) +
                                    "flashVer" + amfString("listenerLoad/2") +
                                    std::string("\x00\x00\x09", 3);
        const std::string createStream =
            amfString("createStream") + amfNumber(2) + std::string(1, '\x05');
        const std::string play =
            amfString("play") + amfNumber(4) + std::string(1, '\x05') + amfString(name);
        return std::string(1, '\x03') + c1 + std::string(blockSize, '\0') + command(connect, 0) +
               command(createStream, 0) + command(play, 1);
    }
    std::unique_ptr<listenerReader> newReader() const override {
        return std::make_unique<rtmpReader>();
    }
};

} // namespace

const listenerKind& rtmpListener() {
    static const rtmpKind kind;
    return kind;
}

} // namespace benchSupport
