// A loopback stand-in for the directory service: it listens on 127.0.0.1 (ephemeral port),
// takes one connection at a time, reads one whole request (headers and Content-Length body),
// records it raw, and answers as the test scripted it: an answer then close, a close before
// answering, or silence with the connection held open. Each request read takes the next
// scripted reply, or the default one when the script has run out. It runs on a thread of its own,
// built from raw system calls, and stops when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

class directoryDouble {
public:
    struct reply {
        enum class kind { answer, answerAndHold, closeAtOnce, silent };
        kind what = kind::answer;
        std::string bytes;  // written after the request has been read (kind answer)
        bool gated = false; // the answer waits until the test opens the gate
    };

    // Bytes written as they are, then the connection is closed (also for truncated answers).
    static reply answer(const std::string& bytes) { return reply{reply::kind::answer, bytes}; }
    // The request is read, then the connection is closed without a byte.
    static reply closeAtOnce() { return reply{reply::kind::closeAtOnce, std::string()}; }
    // The request is read and never answered; the connection stays open until the double goes.
    static reply silent() { return reply{reply::kind::silent, std::string()}; }
    // Bytes written, then the connection is held open (a client must not send on it again).
    static reply answerAndHold(const std::string& bytes) {
        return reply{reply::kind::answerAndHold, bytes};
    }
    // As answer, but written only once openGate() has been called.
    static reply gatedAnswer(const std::string& bytes) {
        return reply{reply::kind::answer, bytes, true};
    }

    directoryDouble();
    ~directoryDouble();
    directoryDouble(const directoryDouble&) = delete;
    directoryDouble& operator=(const directoryDouble&) = delete;

    int port() const { return m_port; }

    // Replies for the coming connections, in order; the default serves when they run out.
    void script(const reply& r);
    void setDefault(const reply& r);
    // Lets one waiting gated answer go.
    void openGate();

    // Every request read so far, raw (request line, headers, body), in arrival order.
    std::vector<std::string> requests() const;
    std::size_t connections() const;
    // Waits until at least n requests were read; false when the limit passed first.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

private:
    void run();
    // Reads one request; false when the peer closed first or the double is stopping.
    bool readRequest(int fd, std::string& raw);

    int m_listenFd = -1;
    int m_port = 0;
    bool m_stopping = false;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::deque<reply> m_script;
    reply m_default = silent();
    std::vector<std::string> m_requests;
    std::size_t m_connections = 0;
    std::size_t m_gatesOpened = 0;
    std::vector<int> m_held;
    std::thread m_thread;
};

// An HTTP answer with a Content-Length header and the given extra header lines (each ending
// in "\r\n").
std::string httpAnswer(int code, const std::string& reason, const std::string& body,
                       const std::string& extraHeaders = std::string());

// The parts of a raw request.
std::string requestLine(const std::string& raw); // without its line end
std::string requestBody(const std::string& raw);
// The value of a header (name compared without case); empty when absent.
std::string requestHeader(const std::string& raw, const std::string& name);

} // namespace kxtest
