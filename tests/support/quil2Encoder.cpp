// The Quillon 2 test peers: frames, the password encipherment and the test encoder. Test
// threads (the encoder's audio runs on a thread of its own).
#include "tests/support/quil2Encoder.h"

#include "tests/support/streamPeers.h"

#include <algorithm>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

namespace {

using clock_t_ = std::chrono::steady_clock;

// XTEA's key schedule constant, added to sum once per cycle; sums wrap modulo 2^32, which the
// cipher relies on.
constexpr uint32_t xteaDelta = 0x9E3779B9;
// Sync byte, flags, two type bytes and two length bytes. The trailer is not counted here, so a
// whole frame is headerSize + payload + 1 bytes.
constexpr size_t headerSize = 6;

void putBE16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// The casts to unsigned char keep bytes of 0x80 and above from being sign-extended into the high
// bits. The caller has to know that both bytes exist; takeQuilFrame checks the size first.
uint16_t getBE16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                 static_cast<unsigned char>(bytes[at + 1]));
}

// Each byte is widened before its shift, as shifting a promoted int by 24 would overflow from 0x80
// up.
uint32_t getBE32(const unsigned char* b) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

} // namespace

// The length field counts the payload alone and has 16 bits, so a payload may hold at most 65535
// bytes. Example: type 0x1009 with the text "2.1" and its zero byte has length 4 and gives a frame
// of 6 + 4 + 1 = 11 bytes.
std::string quilFrame(uint16_t type, const std::string& payload, unsigned char flags,
                      unsigned char trailer) {
    std::string frame;
    frame.push_back(static_cast<char>(0x5A));
    frame.push_back(static_cast<char>(flags));
    putBE16(frame, type);
    putBE16(frame, static_cast<uint16_t>(payload.size()));
    frame += payload;
    frame.push_back(static_cast<char>(trailer));
    return frame;
}

std::string quilTextFrame(uint16_t type, const std::string& text) {
    return quilFrame(type, text + std::string(1, '\0'));
}

std::string quilMetadataPiece(uint16_t type, uint16_t id, uint16_t span, uint16_t index,
                              const std::string& data) {
    std::string payload;
    putBE16(payload, id);
    putBE16(payload, span);
    putBE16(payload, index);
    return quilFrame(type, payload + data);
}

std::vector<std::string> quilMetadataPieces(uint16_t type, uint16_t id, const std::string& document,
                                            size_t pieceData) {
    // Rounds up: 100 bytes in pieces of 40 give (100 + 39) / 40 = 3 pieces of 40, 40 and 20 bytes,
    // the last one cut short by substr. An empty document gives no pieces. pieceData must not be
    // 0.
    const size_t span = (document.size() + pieceData - 1) / pieceData;
    std::vector<std::string> pieces;
    for (size_t i = 0; i < span; ++i) {
        pieces.push_back(quilMetadataPiece(type, id, static_cast<uint16_t>(span),
                                           static_cast<uint16_t>(i + 1),
                                           document.substr(i * pieceData, pieceData)));
    }
    return pieces;
}

// Without a zero byte find returns npos and the whole payload is the text; an incomplete message
// gives the empty string.
std::string quilMessage_t::text() const {
    return payload.substr(0, payload.find('\0'));
}

// Neither the sync byte nor the trailer is judged here; they stay in frame, where
// quilPlayer::wellFormed looks at them.
quilMessage_t takeQuilFrame(std::string& bytes) {
    quilMessage_t message;
    if (bytes.size() < headerSize) {
        return message;
    }
    const size_t length = getBE16(bytes, 4);
    if (bytes.size() < length + headerSize + 1) {
        return message;
    }
    message.complete = true;
    message.flags = static_cast<unsigned char>(bytes[1]);
    message.type = getBE16(bytes, 2);
    message.payload = bytes.substr(headerSize, length);
    message.frame = bytes.substr(0, length + headerSize + 1);
    // Bytes are removed only once the whole frame is there, so a caller can append more to a
    // partial frame and try again.
    bytes.erase(0, message.frame.size());
    return message;
}

std::vector<quilMessage_t> takeQuilFrames(std::string& bytes) {
    std::vector<quilMessage_t> messages;
    for (quilMessage_t m = takeQuilFrame(bytes); m.complete; m = takeQuilFrame(bytes)) {
        messages.push_back(m);
    }
    return messages;
}

void xteaEncipher(uint32_t v[2], const uint32_t key[4], unsigned int cycles) {
    uint32_t v0 = v[0];
    uint32_t v1 = v[1];
    uint32_t sum = 0;
    for (unsigned int i = 0; i < cycles; ++i) {
        // The first half uses sum before delta is added and the second half after it, each picking
        // its key word from different bits of sum. Moving the addition would give another cipher.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += xteaDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

std::string encipherPassword(const std::string& password, const std::string& keyText) {
    // Key text beyond 16 bytes is ignored; a shorter one leaves the zeros in place.
    unsigned char keyBytes[16] = {};
    std::copy_n(keyText.begin(), std::min<size_t>(keyText.size(), 16), keyBytes);
    uint32_t key[4];
    for (int i = 0; i < 4; ++i) {
        key[i] = getBE32(keyBytes + 4 * i);
    }
    std::string padded = password;
    // The outer modulo keeps a password of whole blocks from gaining another: 10 bytes get (8 - 2)
    // % 8 = 6 zeros, 16 bytes get none. An empty password stays empty and gives an empty result.
    padded.append((8 - padded.size() % 8) % 8, '\0');
    std::string hex;
    for (size_t at = 0; at < padded.size(); at += 8) {
        const unsigned char* block = reinterpret_cast<const unsigned char*>(padded.data()) + at;
        uint32_t v[2] = {getBE32(block), getBE32(block + 4)};
        xteaEncipher(v, key, 32);
        char text[17];
        // The zero-padded width keeps leading zeros, so each block is exactly 16 digits and a
        // 10-byte password becomes 32.
        std::snprintf(text, sizeof text, "%08x%08x", v[0], v[1]);
        hex += text;
    }
    return hex;
}

quil2Encoder::quil2Encoder(int port, const std::string& fromAddress)
    : fd(connectFrom(fromAddress, port)) {
    // Small requests go out at once, not after the server's delayed acknowledgement.
    const int on = 1;
    if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

quil2Encoder::~quil2Encoder() {
    // The audio thread sends through fd, so it is joined before the descriptor closes.
    stop();
    close();
}

bool quil2Encoder::send(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(sending);
    return fd >= 0 && sendAll(fd, bytes);
}

quilMessage_t quil2Encoder::reply(std::chrono::milliseconds timeout) {
    const auto deadline = clock_t_::now() + timeout;
    for (;;) {
        // Looks in the buffer before the socket, since one recv may have brought several messages;
        // the later ones wait in received for the next call.
        quilMessage_t message = takeQuilFrame(received);
        if (message.complete || fd < 0) {
            return message;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now());
        if (left.count() <= 0) {
            return message;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // Timeouts and interrupted polls both go round again, where the deadline decides.
            continue;
        }
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return message;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

std::string quil2Encoder::request(uint16_t type, const std::string& text) {
    return request(type, text, std::chrono::seconds(5));
}

std::string quil2Encoder::request(uint16_t type, const std::string& text,
                                  std::chrono::milliseconds timeout) {
    if (!send(quilTextFrame(type, text))) {
        return std::string();
    }
    // Replies are matched by order alone: the next message from the server is taken as the answer,
    // whatever its type.
    return reply(timeout).text();
}

std::string quil2Encoder::login20(unsigned streamID, const std::string& user,
                                  const std::string& password) {
    return request(0x1001, "2:" + std::to_string(streamID) + ":" + user + ":" + password);
}

std::string quil2Encoder::login21(unsigned streamID, const std::string& user,
                                  const std::string& password) {
    const std::string answer = request(0x1009, "2.1");
    if (answer.rfind("ACK:", 0) != 0) {
        return answer;
    }
    // Drops the four characters of "ACK:"; a refused exchange returned above and left the earlier
    // key as it was.
    key = answer.substr(4);
    return request(0x1001, "2.1:" + std::to_string(streamID) + ":" + user + ":" +
                               encipherPassword(password, key));
}

std::string quil2Encoder::configure(const std::string& name, const std::string& genre,
                                    const std::string& mimeType, int avgBitrate) {
    const std::pair<uint16_t, std::string> messages[] = {
        {0x1002, std::to_string(avgBitrate) + ":" + std::to_string(avgBitrate)},
        {0x1040, mimeType},
        {0x1100, name},
        {0x1101, genre},
        {0x1102, "http://quil.example/"},
        {0x1103, "0"}};
    // One message at a time, stopping at the first answer that is not an ACK. The returned text
    // gives the type in decimal, so 0x1040 appears as 4160.
    for (const auto& m : messages) {
        const std::string answer = request(m.first, m.second);
        if (answer.rfind("ACK", 0) != 0) {
            return "configuration message " + std::to_string(m.first) + " got [" + answer + "]";
        }
    }
    return request(0x1004, "");
}

void quil2Encoder::startAudio(const std::string& audio, size_t payloadSize, size_t bytesPerSecond,
                              size_t burstBytes, uint16_t type) {
    // The audio is captured by copy, so the caller's string may go while the thread runs. One run
    // per encoder: stop() leaves stopping set, and assigning to feeder while it is still joinable
    // would terminate the program.
    feeder = std::thread([this, audio, payloadSize, bytesPerSecond, burstBytes, type] {
        constexpr auto tick = std::chrono::milliseconds(20);
        const auto start = clock_t_::now();
        size_t done = 0;
        while (!stopping && done < audio.size()) {
            const double seconds = std::chrono::duration<double>(clock_t_::now() - start).count();
            // Computed from the time since the start, so a late wake-up is caught up in the next
            // round. With a burst of 32000 and 16000 bytes per second, 40000 bytes are due after
            // half a second.
            const size_t due =
                std::min(audio.size(), burstBytes + static_cast<size_t>(seconds * bytesPerSecond));
            // A short message goes out only once all the audio is due: 2500 bytes in payloads of
            // 1000 are sent as 1000, 1000 and 500.
            while (due - done >= payloadSize || (due == audio.size() && done < due)) {
                const size_t n = std::min(payloadSize, due - done);
                if (!send(quilFrame(type, audio.substr(done, n)))) {
                    // Set on a failed send as well, and after stop(), so audioDone() means that
                    // the thread has ended; audioSent() tells how much went out.
                    finished = true;
                    return;
                }
                done += n;
                sent = done;
            }
            std::this_thread::sleep_for(tick);
        }
        finished = true;
    });
}

void quil2Encoder::stop() {
    stopping = true;
    if (feeder.joinable()) {
        feeder.join();
    }
}

// Stop running audio first, because its thread reads fd. Setting fd to -1 makes a second call,
// such as the destructor's, do nothing.
void quil2Encoder::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool quil2Encoder::closedByServer(std::chrono::milliseconds timeout) {
    std::string dropped; // replies before the close
    // A connection already closed on this side, or never made, gives false.
    return fd >= 0 && !readFor(fd, timeout, dropped);
}

} // namespace kxtest
