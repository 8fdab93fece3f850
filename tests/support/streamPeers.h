// Test helpers for the end-to-end tests: a v1 test encoder that logs in on portbase + 1 and
// feeds audio paced in real time from a thread of its own; a raw listener that reads what the
// server sends byte for byte (an "ICY 200 OK" answer is not HTTP); connecting from another
// loopback address; and running the real programs from Debian (encoders and players) with a
// time limit. All traffic stays on 127.0.0.1 (and 127.0.0.2 as a second peer address).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

// A blocking socket bound to fromAddress and connected to toAddress:port; -1 on failure.
int connectFrom(const std::string& fromAddress, int port,
                const std::string& toAddress = "127.0.0.1");

// Sends everything; false when the peer went away.
bool sendAll(int fd, const std::string& bytes);
// Reads until the text holds marker (or the peer closed, or the time ran out).
std::string readUntil(int fd, const std::string& marker, std::chrono::milliseconds timeout);
// Reads until the peer closes or the time runs out.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout);
// Reads what arrives until the time runs out or the peer closes, appending it to text; false
// once the peer closed (or the read failed).
bool readFor(int fd, std::chrono::milliseconds time, std::string& text);
// Reads exactly n bytes unless the peer closes or the time runs out first.
std::string readBytes(int fd, size_t n, std::chrono::milliseconds timeout);

// Pseudo-random bytes: any 64 of them in a row occur once, so a piece of the stream can be
// found in what was sent.
std::string randomBytes(size_t n, unsigned seed = 1);

class testEncoder {
public:
    // Connects to toAddress:sourcePort.
    explicit testEncoder(int sourcePort, const std::string& toAddress = "127.0.0.1");
    ~testEncoder();
    testEncoder(const testEncoder&) = delete;
    testEncoder& operator=(const testEncoder&) = delete;

    // Sends the password line and returns the server's answer (up to its empty line, or all
    // it sent before closing).
    std::string login(const std::string& password);
    bool sendHeaders(const std::string& lines) { return sendAll(fd, lines); }
    // Logs in with the tests' source password ("sourcepass") and sends the headers of a
    // 128 kbit/s MP3 stream of that name, not public; false when the server did not take it.
    bool startMP3Stream(const std::string& name);
    // Sends burstBytes of audio at once, then the rest at bytesPerSecond, from a thread; with a
    // writeBytes, only in whole writes of that many bytes, as an encoder that sends its frames
    // in blocks does.
    void startAudio(const std::string& audio, size_t bytesPerSecond, size_t burstBytes,
                    size_t writeBytes = 0);
    // How many audio bytes went out so far.
    size_t audioSent() const { return sent.load(); }
    void stop();
    void close();
    // True when the server closes the connection within the time (and sends nothing more).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The connection, for a test that sends its own audio.
    int socket() const { return fd; }

private:
    int fd = -1;
    std::thread feeder;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> sent{0};
};

class rawListener {
public:
    // Connects to toAddress:port (from fromAddress) and sends the request.
    rawListener(int port, const std::string& request, const std::string& fromAddress = "127.0.0.1",
                const std::string& toAddress = "127.0.0.1");
    ~rawListener();
    rawListener(const rawListener&) = delete;
    rawListener& operator=(const rawListener&) = delete;

    // The reply head up to and including its empty line; bytes after it stay in rest.
    std::string head(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // n more bytes after the head.
    std::string body(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the server closes.
    std::string untilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The bytes already read after the head and not taken yet: a test that reads the socket
    // itself takes them first, or it loses what arrived with the head.
    std::string takeRest();
    int socket() const { return fd; }

private:
    int fd = -1;
    std::string rest;
};

// A listener that reads everything the server sends, from a thread of its own, so that it never
// falls behind while the test waits (a player that stayed connected).
class heldListener {
public:
    // Takes a listener whose head was read; the bytes that came with it count.
    explicit heldListener(std::unique_ptr<rawListener> connected);
    ~heldListener();
    heldListener(const heldListener&) = delete;
    heldListener& operator=(const heldListener&) = delete;

    size_t size() const;
    // The last n bytes received (all of them when fewer came).
    std::string last(size_t n) const;
    bool closedByServer() const { return closed.load(); }
    // Waits until more than n bytes came; false when the time ran out or the server closed.
    bool waitBeyond(size_t n, std::chrono::milliseconds timeout) const;

private:
    void readUntilStopped();

    std::unique_ptr<rawListener> listener;
    mutable std::mutex lock;
    std::string received;
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
    std::thread reader;
};

// The full path of a program found on PATH, empty when there is none.
std::string findProgram(const std::string& name);

// Runs the program (argv[0] found on PATH) with standard output and error together into
// output, standard input from inputFile (or /dev/null); ends it after timeout. Returns the exit
// status, -1 when a signal ended it, -2 on time-out.
int runProgram(const std::vector<std::string>& argv, std::string& output,
               std::chrono::milliseconds timeout, const std::string& inputFile = "");

// Starts a program in the background, as runProgram does; finish() waits for it.
class backgroundProgram {
public:
    backgroundProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                      const std::string& inputFile = "");
    ~backgroundProgram();
    backgroundProgram(const backgroundProgram&) = delete;
    backgroundProgram& operator=(const backgroundProgram&) = delete;

    // Waits up to the time-out; kills the program when it is still running then.
    int finish(std::chrono::milliseconds timeout);
    bool started() const { return pid > 0; }

private:
    int pid = -1;
    bool ended = false;
};

// Writes a sine tone of that many seconds as MP3 (128 kbit/s, 44.1 kHz) with ffmpeg; the
// error output of ffmpeg when that failed, else empty. Tones of two frequencies share no run of
// bytes, so a listener's audio tells which one it came from.
std::string makeToneMP3(const std::string& path, int seconds, int frequency = 440);

} // namespace kxtest
