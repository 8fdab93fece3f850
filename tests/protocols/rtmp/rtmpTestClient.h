// Test helpers for the RTMP listener's tests: the bytes a player sends (handshake blocks, AMF0
// values, messages cut into 128-byte chunks) and a reader for what the server sends, written
// here from the published formats alone, so that the listener's own codec is not used to check
// itself. The reader knows the subset the server writes: one-byte basic headers, header types 0,
// 1 (a message behind another on its chunk stream) and 3, chunk size 128. Pure; the test's
// thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rtmptest {

constexpr size_t blockSize = 1536;
constexpr size_t chunkSize = 128;

inline std::string be(uint64_t value, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
    return out;
}

inline uint32_t readBE(const std::string& bytes, size_t at, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// AMF0 values, encoded.
inline std::string amfNumber(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return std::string(1, '\x00') + be(bits, 8);
}
inline std::string amfString(const std::string& text) {
    return std::string(1, '\x02') + be(text.size(), 2) + text;
}
inline std::string amfNull() {
    return std::string(1, '\x05');
}
inline std::string amfBoolean(bool value) {
    return std::string(1, '\x01') + std::string(1, value ? '\x01' : '\x00');
}
using properties_t = std::vector<std::pair<std::string, std::string>>;
// Properties in the order given (each value already encoded), then the end marker.
inline std::string amfProperties(const properties_t& properties) {
    std::string out;
    for (const auto& p : properties) {
        out += be(p.first.size(), 2) + p.first + p.second;
    }
    return out + std::string("\x00\x00\x09", 3);
}
inline std::string amfObject(const properties_t& properties) {
    return std::string(1, '\x03') + amfProperties(properties);
}
inline std::string amfEcmaArray(const properties_t& properties, uint32_t count = 0) {
    return std::string(1, '\x08') + be(count, 4) + amfProperties(properties);
}

// One message as a type 0 chunk and type 3 continuations of 128 bytes (chunk stream id 2-63).
inline std::string chunked(int csid, uint32_t msid, int type, uint32_t timestamp,
                           const std::string& payload) {
    std::string out(1, static_cast<char>(csid));
    out += be(timestamp, 3) + be(payload.size(), 3) + std::string(1, static_cast<char>(type));
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((msid >> (8 * i)) & 0xFF);
    }
    for (size_t at = 0; at < payload.size() || at == 0; at += chunkSize) {
        if (at != 0) {
            out += static_cast<char>(0xC0 | csid);
        }
        out += payload.substr(at, chunkSize);
        if (payload.empty()) {
            break;
        }
    }
    return out;
}

// A command message (type 20) on chunk stream 3, message stream msid.
inline std::string command(const std::string& body, uint32_t msid = 0, int csid = 3) {
    return chunked(csid, msid, 20, 0, body);
}

inline std::string connectCommand(double transaction = 1, const std::string& extra = "") {
    return command(
        amfString("connect") + amfNumber(transaction) +
        amfObject({{"app", amfString("app")}, {"tcUrl", amfString("rtmp://127.0.0.1/app")}}) +
        extra);
}
inline std::string createStreamCommand(double transaction = 2) {
    return command(amfString("createStream") + amfNumber(transaction) + amfNull());
}
inline std::string playCommand(double transaction = 4, int csid = 8,
                               const std::string& name = "1") {
    return command(amfString("play") + amfNumber(transaction) + amfNull() + amfString(name), 1,
                   csid);
}

// The connect result the server must send, from the published property names and values.
inline std::string expectedConnectResult(double objectEncoding) {
    const std::string version = "FMS/3,5,3,824a";
    return amfString("_result") + amfNumber(1) +
           amfObject({{"capabilities", amfNumber(127)},
                      {"fmsVer", amfString(version)},
                      {"mode", amfNumber(1)}}) +
           amfObject({{"clientid", amfNumber(795525197)},
                      {"code", amfString("NetConnection.Connect.Success")},
                      {"data", amfEcmaArray({{"version", amfString(version)}})},
                      {"description", amfString("Connection succeeded.")},
                      {"level", amfString("status")},
                      {"objectEncoding", amfNumber(objectEncoding)}});
}

// C0 and a C1 of the given filler byte with a recognisable client time.
inline std::string c0c1(char filler = '\0') {
    std::string c1(blockSize, filler);
    c1.replace(0, 4, be(0x01020304, 4));
    return std::string(1, '\x03') + c1;
}

// One message the server sent.
struct message_t {
    int csid = -1;
    uint32_t msid = 0;
    int type = -1;
    uint32_t timestamp = 0;
    std::string payload;
    bool typeOneHeader = false; // came with the delta of the message before it
};

// Reassembles the server's messages from its bytes; bytes of an unfinished message wait for
// more. error is set at the first header outside the subset.
class serverReader {
public:
    void feed(const std::string& bytes) { pending += bytes; }

    // The next whole message, if one is there.
    bool next(message_t& out) {
        size_t at = 0;
        message_t m;
        size_t length = 0;
        bool first = true;
        while (at < pending.size()) {
            const unsigned char basic = static_cast<unsigned char>(pending[at]);
            const int fmt = basic >> 6;
            const int csid = basic & 0x3F;
            if (csid < 2) {
                error = "multi-byte basic header";
                return false;
            }
            if (first && fmt == 1) {
                const auto before = lastOn.find(csid);
                if (before == lastOn.end()) {
                    error = "a type 1 header with no message before it on its chunk stream";
                    return false;
                }
                if (pending.size() < at + 8) {
                    return false;
                }
                m.csid = csid;
                m.timestamp = before->second.timestamp + readBE(pending, at + 1, 3);
                length = readBE(pending, at + 4, 3);
                m.type = static_cast<unsigned char>(pending[at + 7]);
                m.msid = before->second.msid;
                m.typeOneHeader = true;
                at += 8;
                first = false;
            } else if (first) {
                if (fmt != 0) {
                    error = "message does not start with a type 0 or 1 header";
                    return false;
                }
                if (pending.size() < at + 12) {
                    return false;
                }
                m.csid = csid;
                m.timestamp = readBE(pending, at + 1, 3);
                length = readBE(pending, at + 4, 3);
                m.type = static_cast<unsigned char>(pending[at + 7]);
                m.msid = 0;
                for (int i = 3; i >= 0; --i) {
                    m.msid = (m.msid << 8) | static_cast<unsigned char>(pending[at + 8 + i]);
                }
                at += 12;
                if (m.timestamp == 0xFFFFFF) {
                    if (pending.size() < at + 4) {
                        return false;
                    }
                    m.timestamp = readBE(pending, at, 4);
                    at += 4;
                }
                first = false;
            } else {
                if (fmt != 3 || csid != m.csid) {
                    error = "continuation is not a type 3 header of the same chunk stream";
                    return false;
                }
                at += 1;
            }
            const size_t part = std::min(chunkSize, length - m.payload.size());
            if (pending.size() < at + part) {
                return false;
            }
            m.payload += pending.substr(at, part);
            at += part;
            if (m.payload.size() == length) {
                pending.erase(0, at);
                lastOn[m.csid] = m;
                out = m;
                return true;
            }
        }
        return false;
    }

    // Every whole message there is.
    std::vector<message_t> all() {
        std::vector<message_t> messages;
        message_t m;
        while (next(m)) {
            messages.push_back(m);
        }
        return messages;
    }

    std::string pending;
    std::string error;
    std::map<int, message_t> lastOn; // the last message on each chunk stream
};

} // namespace rtmptest
