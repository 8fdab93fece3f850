// referenceFanout: the floor of listener fan-out on this machine, for the load benchmark to
// measure beside kx_rado2: the least a server can do to keep N listeners of one 128 kbit/s
// stream at rate. One in-process paced source writes writeSize bytes every writeSize / 16000 s
// into a history (raw, and as Quillon audio messages for Quillon 2.1 players); the main thread
// accepts on an epoll set, reads each request, answers it with a 200 head and a start burst (up
// to the last 256 KiB, as kx_rado2's start position gives) and hands the listener round-robin to
// one of the worker threads. Each worker wakes on whole multiples of the gather period G of the
// steady clock and makes one send per listener of what accumulated; nothing else runs. A
// listener lapped by the history or whose send fails is closed. Every path plays the one
// stream. Not a server: it ends on SIGTERM.
//
// Usage: referenceFanout --port P [--write-size 418] [--gather 100] [--threads 0]
//        (--threads 0: one worker per processor, as kx_rado2's cpucount=0)
#include "benchServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t historyBytes = 1 << 20; // kx_rado2's ring size (fixedbuffersize)
constexpr uint64_t burstBytes = historyBytes / 4;
constexpr uint64_t lapMargin = 64 * 1024; // a listener further behind than the history
                                          // less this is closed before the source reaches it
constexpr size_t maxRequestBytes = 8192;
constexpr size_t quillonOverhead = 7; // sync, flags, type, length; closing zero

using benchSupport::fail;
using benchSupport::streamBytesPerSecond;

uint64_t nowNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void sleepUntil(uint64_t nanoseconds) {
    timespec t{static_cast<time_t>(nanoseconds / 1000000000u),
               static_cast<long>(nanoseconds % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The stream's bytes as one kind of player gets them: a ring of historyBytes indexed by the
// 64-bit count of bytes written, in units (one write, or one message) of unit bytes. Written by
// the source thread only; readers take bytes below written(), which the writer publishes after
// copying them, and never more than historyBytes - lapMargin behind it.
class history {
public:
    explicit history(size_t unit_) : unit(unit_), bytes(historyBytes) {}

    void append(const char* data, size_t n) {
        const uint64_t at = end.load(std::memory_order_relaxed);
        for (size_t done = 0; done < n;) {
            const uint64_t slot = (at + done) % historyBytes;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, historyBytes - slot));
            std::memcpy(bytes.data() + slot, data + done, k);
            done += k;
        }
        end.store(at + n, std::memory_order_release);
    }

    uint64_t written() const { return end.load(std::memory_order_acquire); }

    // Where a new listener starts: at most burstBytes back, on a unit's start.
    uint64_t burstStart(uint64_t now) const {
        const uint64_t back = std::min<uint64_t>(now, burstBytes) / unit * unit;
        return now - back;
    }

    // [from, to) as at most two pieces; returns how many.
    int pieces(uint64_t from, uint64_t to, iovec* iov) const {
        const uint64_t slot = from % historyBytes;
        const uint64_t first = std::min<uint64_t>(to - from, historyBytes - slot);
        iov[0] = {const_cast<char*>(bytes.data() + slot), static_cast<size_t>(first)};
        if (first == to - from) {
            return 1;
        }
        iov[1] = {const_cast<char*>(bytes.data()), static_cast<size_t>(to - from - first)};
        return 2;
    }

private:
    size_t unit;
    std::vector<char> bytes;
    std::atomic<uint64_t> end{0};
};

struct options_t {
    int port = 0;
    size_t writeSize = 418;
    uint64_t gatherNanoseconds = 100'000'000;
    unsigned threads = 0;
};

// The paced source: writeSize bytes every writeSize / 16000 s on an absolute schedule, into
// the raw history and, framed as one audio message each, into the Quillon one.
void runSource(size_t writeSize, history& raw, history& quillon) {
    std::vector<char> audio(writeSize);
    const uint64_t interval =
        static_cast<uint64_t>(1e9 * static_cast<double>(writeSize) / streamBytesPerSecond);
    uint64_t next = nowNanoseconds();
    for (unsigned long count = 0;; ++count) {
        for (size_t i = 0; i < writeSize; ++i) {
            audio[i] = static_cast<char>((count * writeSize + i) * 131 + 7);
        }
        const std::string message =
            benchSupport::detail::quillonFrame(0x7000, audio.data(), audio.size()); // MPEG audio
        raw.append(audio.data(), audio.size());
        quillon.append(message.data(), message.size());
        next += interval;
        sleepUntil(next);
    }
}

struct listener_t {
    int fd;
    const history* stream;
    uint64_t position; // the next byte it gets
};

// One worker thread: its listeners, and those handed to it since its last wake.
class worker {
public:
    explicit worker(uint64_t gather_) : gather(gather_) {}

    void hand(const listener_t& l) {
        std::lock_guard<std::mutex> guard(lock);
        incoming.push_back(l);
    }

    void run() {
        for (uint64_t wake = (nowNanoseconds() / gather + 1) * gather;; wake += gather) {
            sleepUntil(wake);
            {
                std::lock_guard<std::mutex> guard(lock);
                listeners.insert(listeners.end(), incoming.begin(), incoming.end());
                incoming.clear();
            }
            for (size_t i = 0; i < listeners.size();) {
                if (sendAccumulated(listeners[i])) {
                    ++i;
                } else {
                    close(listeners[i].fd);
                    listeners[i] = listeners.back();
                    listeners.pop_back();
                }
            }
            const uint64_t now = nowNanoseconds();
            if (now >= wake + gather) {
                wake = now / gather * gather; // a late pass skips the wakes it missed
            }
        }
    }

private:
    // One send of what accumulated; false when the listener is to be closed.
    static bool sendAccumulated(listener_t& l) {
        const uint64_t end = l.stream->written();
        if (end == l.position) {
            return true;
        }
        if (end - l.position > historyBytes - lapMargin) {
            return false;
        }
        iovec iov[2];
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(l.stream->pieces(l.position, end, iov));
        const ssize_t r = sendmsg(l.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            l.position += static_cast<uint64_t>(r);
            return true;
        }
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    uint64_t gather;
    std::mutex lock;
    std::vector<listener_t> incoming;
    std::vector<listener_t> listeners;
};

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

constexpr const char* icyHead = "ICY 200 OK\r\nicy-name:Reference\r\nicy-genre:Load\r\n"
                                "icy-url:\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n"
                                "icy-br:128\r\n\r\n";
constexpr const char* quillonHead = "HTTP/1.1 200 OK\r\nContent-Type: misc/quillon\r\n"
                                    "icy-pub: 0\r\nQuillon-SID: 1\r\nQuillon-Bitrate: 128000\r\n"
                                    "Quillon-Title: Reference\r\nQuillon-Genre: Load\r\n"
                                    "Quillon-Max-Msg: 16377\r\nQuillon-Class-Type: 7000\r\n\r\n";

// The main thread: accepts, reads requests, answers each with its head and start burst in one
// send and hands the listener on.
class acceptor {
public:
    acceptor(int port, history& raw_, history& quillon_, std::vector<worker*> workers_)
        : raw(raw_), quillon(quillon_), workers(std::move(workers_)) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in sa = benchSupport::loopback(port);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listenFd, SOMAXCONN) != 0) {
            fail("could not listen on 127.0.0.1:" + std::to_string(port));
        }
        epollFd = epoll_create1(0);
        watch(listenFd);
    }

    void run() {
        epoll_event events[256];
        for (;;) {
            const int n = epoll_wait(epollFd, events, 256, -1);
            for (int k = 0; k < n; ++k) {
                const int fd = events[k].data.fd;
                if (fd == listenFd) {
                    acceptAll();
                } else {
                    readRequest(fd);
                }
            }
        }
    }

private:
    void watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }

    void acceptAll() {
        for (;;) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) {
                return;
            }
            watch(fd);
            requests[fd];
        }
    }

    void drop(int fd) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        requests.erase(fd);
        close(fd);
    }

    void readRequest(int fd) {
        std::string& text = requests[fd];
        char buffer[2048];
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop(fd);
            return;
        }
        if (r < 0) {
            return;
        }
        text.append(buffer, static_cast<size_t>(r));
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (text.size() > maxRequestBytes) {
                drop(fd);
            }
            return;
        }
        const bool quillonPlayer =
            lowered(text.substr(0, end)).find("quillon/2.1") != std::string::npos;
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        requests.erase(fd);
        answer(fd, quillonPlayer ? quillon : raw, quillonPlayer ? quillonHead : icyHead);
    }

    void answer(int fd, const history& stream, const char* head) {
        const uint64_t end = stream.written();
        const uint64_t start = stream.burstStart(end);
        iovec iov[3];
        iov[0] = {const_cast<char*>(head), std::strlen(head)};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen =
            1 + static_cast<size_t>(start < end ? stream.pieces(start, end, iov + 1) : 0);
        const ssize_t r = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < static_cast<ssize_t>(iov[0].iov_len)) {
            close(fd); // a fresh socket that does not take a head is no listener
            return;
        }
        workers[next++ % workers.size()]->hand(
            {fd, &stream, start + static_cast<uint64_t>(r) - iov[0].iov_len});
    }

    history& raw;
    history& quillon;
    std::vector<worker*> workers;
    std::unordered_map<int, std::string> requests; // connections whose request is not complete
    int listenFd = -1;
    int epollFd = -1;
    size_t next = 0;
};

options_t parseOptions(int argc, char** argv) {
    options_t o;
    if ((argc - 1) % 2 != 0) {
        fail(std::string("option without a value: ") + argv[argc - 1]);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--port") {
            o.port = std::stoi(value);
        } else if (option == "--write-size") {
            o.writeSize = std::stoul(value);
        } else if (option == "--gather") {
            o.gatherNanoseconds = static_cast<uint64_t>(std::stod(value) * 1e6);
        } else if (option == "--threads") {
            o.threads = static_cast<unsigned>(std::stoul(value));
        } else {
            fail("unknown option " + option);
        }
    }
    if (o.port <= 0 || o.port > 65535 || o.writeSize == 0 || o.writeSize > 16377 ||
        o.gatherNanoseconds == 0) {
        fail("give --port 1-65535, --write-size 1-16377 and --gather above 0 ms");
    }
    if (o.threads == 0) {
        o.threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return o;
}

int run(int argc, char** argv) {
    const options_t o = parseOptions(argc, argv);
    history raw(o.writeSize);
    history quillon(o.writeSize + quillonOverhead);
    std::vector<std::unique_ptr<worker>> workers;
    std::vector<worker*> handles;
    for (unsigned t = 0; t < o.threads; ++t) {
        workers.push_back(std::make_unique<worker>(o.gatherNanoseconds));
        handles.push_back(workers.back().get());
    }
    acceptor front(o.port, raw, quillon, handles);
    std::thread source([&] { runSource(o.writeSize, raw, quillon); });
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&w] { w->run(); });
    }
    front.run(); // until SIGTERM ends the process
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "referenceFanout: %s\n", e.what());
        return 1;
    }
}
