// Clients of the real server for the end-to-end web tests, all on 127.0.0.1: a plain HTTP
// GET, a v1 test encoder that logs in and feeds audio from its own thread, a raw v1 listener
// that reads the ICY metadata blocks, and a headless browser that loads a page and gives back
// the document it built. Each owns its sockets, threads and child processes.
#pragma once

#include "support/browserSession.h"
#include "support/loopbackSockets.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace livetest {

// A blocking connection whose reads give up after timeoutSeconds.
inline int connectWithTimeout(int port, int timeoutSeconds = 10) {
    int fd = kxtest::connectToLoopback(port);
    if (fd >= 0) {
        timeval tv = {timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

using kxtest::sendAll;

// Reads until the peer closes (or the read time-out).
inline std::string readToEnd(int fd) {
    std::string all;
    char buffer[8192];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return all;
        }
        all.append(buffer, static_cast<size_t>(n));
    }
}

// Reads exactly n bytes; false on close or time-out.
inline bool readExactly(int fd, std::string& out, size_t n) {
    out.clear();
    char buffer[8192];
    while (out.size() < n) {
        size_t want = std::min(sizeof(buffer), n - out.size());
        ssize_t got = recv(fd, buffer, want, 0);
        if (got <= 0) {
            return false;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Reads up to and including the first blank line.
inline std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        if (recv(fd, &c, 1, 0) != 1) {
            break;
        }
        head += c;
    }
    return head;
}

// The whole answer of one GET (the server closes after it).
inline std::string httpGet(int port, const std::string& target,
                           const std::string& extraHeaders = "") {
    int fd = connectWithTimeout(port);
    if (fd < 0) {
        return "";
    }
    sendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    std::string answer = readToEnd(fd);
    close(fd);
    return answer;
}

// Percent-encodes every byte outside the unreserved set.
inline std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// An encoder on the v1 source port: logs in, sends its headers, then feeds the audio in a loop
// from its own thread (4 KB every 50 ms) until it is destroyed.
class testEncoder {
public:
    testEncoder(int sourcePort, const std::string& password, const std::string& headers,
                std::string audio)
        : data(std::move(audio)) {
        fd = connectWithTimeout(sourcePort);
        if (fd < 0 || !sendAll(fd, password + "\r\n")) {
            return;
        }
        reply = readHead(fd);
        if (reply.rfind("OK2", 0) != 0 || !sendAll(fd, headers + "\r\n")) {
            return;
        }
        feeder = std::thread([this] { feed(); });
    }
    ~testEncoder() {
        stop = true;
        if (feeder.joinable()) {
            feeder.join();
        }
        kxtest::closeIfOpen(fd);
    }
    testEncoder(const testEncoder&) = delete;
    testEncoder& operator=(const testEncoder&) = delete;

    bool loggedIn() const { return reply.rfind("OK2\r\nicy-caps:11\r\n\r\n", 0) == 0; }

private:
    void feed() {
        size_t at = 0;
        while (!stop) {
            std::string chunk;
            while (chunk.size() < 4096) {
                size_t n = std::min(data.size() - at, 4096 - chunk.size());
                chunk.append(data, at, n);
                at = (at + n) % data.size();
            }
            if (!sendAll(fd, chunk)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int fd = -1;
    std::string reply;
    std::string data;
    std::atomic<bool> stop{false};
    std::thread feeder;
};

// A raw v1 listener that asked for metadata.
class icyListener {
public:
    explicit icyListener(int port, const std::string& userAgent = "rawtest/1.0") {
        fd = connectWithTimeout(port);
        if (fd < 0) {
            return;
        }
        sendAll(fd, "GET / HTTP/1.0\r\nIcy-MetaData: 1\r\nUser-Agent: " + userAgent + "\r\n\r\n");
        head = readHead(fd);
        size_t at = head.find("icy-metaint:");
        if (at != std::string::npos) {
            metaint = std::stoul(head.substr(at + 12));
        }
    }
    ~icyListener() { kxtest::closeIfOpen(fd); }
    icyListener(const icyListener&) = delete;
    icyListener& operator=(const icyListener&) = delete;

    // Skips one interval of audio and returns the metadata block after it, with its padding;
    // false on close or time-out.
    bool nextBlock(std::string& block) {
        std::string audio;
        std::string length;
        if (metaint == 0 || !readExactly(fd, audio, metaint) || !readExactly(fd, length, 1)) {
            return false;
        }
        return readExactly(fd, block, static_cast<unsigned char>(length[0]) * 16u);
    }

    std::string head;
    unsigned long metaint = 0;

private:
    int fd = -1;
};

// The output of a child process run to its end, killed after the time limit.
inline std::string runAndCapture(const std::vector<std::string>& words, int timeoutSeconds,
                                 bool wantStderr = false) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "";
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], wantStderr ? 2 : 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, wantStderr ? 1 : 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        setpgid(0, 0);
        std::vector<char*> argv;
        for (const std::string& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        pollfd p = {pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    kill(-child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

// Loads the URL in headless Chromium with a fresh profile and returns the document it built.
inline std::string browserDocument(const std::string& browser, const std::string& url) {
    std::string profile = kxtest::makeTempFolder();
    std::vector<std::string> words = kxtest::headlessBrowserWords(browser, profile);
    words.push_back("--dump-dom");
    words.push_back(url);
    std::string dom = runAndCapture(words, 60);
    kxtest::removeFolder(profile);
    return dom;
}

// The text a reader sees in a document: its body without tags, entities decoded and runs of
// white space made single blanks.
inline std::string visibleText(const std::string& document) {
    std::string body = document;
    size_t headEnd = body.find("</head>");
    if (headEnd != std::string::npos) {
        body = body.substr(headEnd + 7);
    }
    std::string text;
    bool inTag = false;
    for (char c : body) {
        if (c == '<') {
            inTag = true;
            text += ' ';
        } else if (c == '>') {
            inTag = false;
        } else if (!inTag) {
            text += c;
        }
    }
    const std::pair<const char*, const char*> entities[] = {
        {"&nbsp;", " "}, {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
        {"&#39;", "'"},  {"&apos;", "'"}, {"&amp;", "&"}, {"\xC2\xA0", " "}};
    std::string decoded;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& e : entities) {
            if (text.compare(i, strlen(e.first), e.first) == 0) {
                decoded += e.second;
                i += strlen(e.first);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            decoded += text[i++];
        }
    }
    text = decoded;
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (space) {
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace livetest
