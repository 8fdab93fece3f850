// Test helpers for the Quillon 2 protocols: raw message frames built and read back byte by byte
// (independently of the server's own frame code), the XTEA encipherment a 2.1 encoder applies to
// its password, metadata documents cut into pieces, and a Quillon 2 test encoder that logs in,
// configures its stream and feeds audio paced in real time from a thread of its own. All traffic
// stays on 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

// One message: 0x5A, flags, type (16 bits BE), payload length (16 bits BE), payload, trailer.
std::string quilFrame(uint16_t type, const std::string& payload, unsigned char flags = 0,
                      unsigned char trailer = 0);
// A message whose payload is the text and one zero byte, as requests and replies are.
std::string quilTextFrame(uint16_t type, const std::string& text);
// One metadata piece: id, span, index (16 bits BE each), then the data.
std::string quilMetadataPiece(uint16_t type, uint16_t id, uint16_t span, uint16_t index,
                              const std::string& data);
// The document as span pieces of at most pieceData data bytes each, in index order.
std::vector<std::string> quilMetadataPieces(uint16_t type, uint16_t id, const std::string& document,
                                            size_t pieceData);

struct quilMessage_t {
    bool complete = false;
    unsigned char flags = 0;
    uint16_t type = 0;
    std::string payload;
    std::string frame; // every byte of it

    // The payload up to its first zero byte.
    std::string text() const;
};
// Takes one complete message off the front of bytes; an incomplete one stays (complete false).
quilMessage_t takeQuilFrame(std::string& bytes);
// Every complete message of the bytes, in order; what is left over stays in bytes.
std::vector<quilMessage_t> takeQuilFrames(std::string& bytes);

// The XTEA block cipher's encipher direction.
void xteaEncipher(uint32_t v[2], const uint32_t key[4], unsigned int cycles);
// The password as a 2.1 encoder sends it: zero-padded to whole 8-byte blocks, each block
// enciphered (32 cycles) under the key text zero-padded to 16 bytes, as lower-case hexadecimal.
std::string encipherPassword(const std::string& password, const std::string& keyText);

class quil2Encoder {
public:
    explicit quil2Encoder(int port, const std::string& fromAddress = "127.0.0.1");
    ~quil2Encoder();
    quil2Encoder(const quil2Encoder&) = delete;
    quil2Encoder& operator=(const quil2Encoder&) = delete;

    bool connected() const { return fd >= 0; }
    // Whole messages; the audio thread's messages never interleave with these.
    bool send(const std::string& bytes);
    // The next message from the server; complete false when none came in time or it closed.
    quilMessage_t reply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends a text message and returns the reply's text (empty when none came within 5 s, or
    // within the timeout: a request queued behind much work waits for it).
    std::string request(uint16_t type, const std::string& text);
    std::string request(uint16_t type, const std::string& text, std::chrono::milliseconds timeout);

    // A 2.0 login; the reply's text ("ACK:2:Allow" when accepted).
    std::string login20(unsigned streamID, const std::string& user, const std::string& password);
    // The 2.1 cipher exchange and a login with the password enciphered under the key received.
    std::string login21(unsigned streamID, const std::string& user, const std::string& password);
    // The key text of the last cipher exchange.
    const std::string& cipherKey() const { return key; }
    // The configuration messages of a stream, each answered "ACK...", then standby; the
    // standby's reply text.
    std::string configure(const std::string& name, const std::string& genre,
                          const std::string& mimeType, int avgBitrate);

    // Sends audio in messages of payloadSize bytes: burstBytes at once, then bytesPerSecond,
    // from a thread.
    void startAudio(const std::string& audio, size_t payloadSize, size_t bytesPerSecond,
                    size_t burstBytes, uint16_t type = 0x7000);
    size_t audioSent() const { return sent.load(); }
    bool audioDone() const { return finished.load(); }
    void stop();
    void close();
    // True when the server closes the connection within the time (replies before that are
    // read and dropped).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int socket() const { return fd; }

private:
    int fd = -1;
    std::string received;
    std::string key;
    std::mutex sending;
    std::thread feeder;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<size_t> sent{0};
};

} // namespace kxtest
