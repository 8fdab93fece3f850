// referenceFanout: the floor of listener fan-out on this machine, for the load benchmark to
// measure beside kx_rado2: the least a server can do to keep N listeners of its streams at rate,
// sending as kx_rado2 sends. It plays --streams S streams, /s1 ... /sS, each fed by the
// benchmark's paced sources as the servers are (an HTTP "SOURCE /sN" request, then writes of
// --write-size bytes), into a history per stream (raw, and as Quillon audio messages for
// Quillon 2.1 players). The main thread accepts on an epoll set, reads each request, answers a
// player with a 200 head and a start burst (up to the last 256 KiB, as kx_rado2's start position
// gives) and hands it round-robin to one of the worker threads; a source gets a thread of its
// own that reads its writes. When the writes come more often than the gather period G (as
// kx_rado2's listeners gather them), each worker wakes on whole multiples of G on the steady
// clock; else every write wakes every worker at once (as kx_rado2 sends each write as it
// comes). Woken, a worker makes one send per listener of what accumulated; nothing else runs. A
// listener lapped by the history or whose send fails is closed. Not a server: it ends on
// SIGTERM.
//
// Usage: referenceFanout --port P [--streams 1] [--write-size 418] [--gather 100] [--threads 0]
//        (--threads 0: one worker per processor, as kx_rado2's cpucount=0)
#include "benchServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
// its source's thread only; readers take bytes below written(), which the writer publishes
// after copying them, and never more than historyBytes - lapMargin behind it. The storage is
// touched only as it is written.
class history {
public:
    explicit history(size_t unit_) : unit(unit_), bytes(new char[historyBytes]) {}

    void append(const char* data, size_t n) {
        const uint64_t at = end.load(std::memory_order_relaxed);
        for (size_t done = 0; done < n;) {
            const uint64_t slot = (at + done) % historyBytes;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, historyBytes - slot));
            std::memcpy(bytes.get() + slot, data + done, k);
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
        iov[0] = {bytes.get() + slot, static_cast<size_t>(first)};
        if (first == to - from) {
            return 1;
        }
        iov[1] = {bytes.get(), static_cast<size_t>(to - from - first)};
        return 2;
    }

private:
    size_t unit;
    std::unique_ptr<char[]> bytes;
    std::atomic<uint64_t> end{0};
};

// One stream: what its players get, in both forms.
struct stream_t {
    explicit stream_t(size_t writeSize) : raw(writeSize), quillon(writeSize + quillonOverhead) {}
    history raw;
    history quillon;
    std::atomic<bool> fed{false}; // a source is attached (one at a time)
};

struct options_t {
    int port = 0;
    unsigned streams = 1;
    size_t writeSize = 418;
    uint64_t gatherNanoseconds = 100'000'000;
    unsigned threads = 0;

    // kx_rado2's rule: its caught-up listeners let the writes gather when they come more often
    // than the gather period, else each write goes out as it comes.
    bool writesGather() const {
        return static_cast<double>(writeSize) * 1e9 / streamBytesPerSecond <
               static_cast<double>(gatherNanoseconds);
    }
};

struct listener_t {
    int fd;
    const history* stream;
    uint64_t position; // the next byte it gets
};

// One worker thread: its listeners, and those handed to it since its last wake. It wakes on the
// gather clock, or, when the writes do not gather, on every write of any stream (wake()).
class worker {
public:
    explicit worker(uint64_t gather_) : gather(gather_), wakeFd(eventfd(0, 0)) {
        if (wakeFd < 0) {
            fail("no eventfd for a worker");
        }
    }
    ~worker() { close(wakeFd); }
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    void hand(const listener_t& l) {
        std::lock_guard<std::mutex> guard(lock);
        incoming.push_back(l);
    }

    // A write came: the worker sends it at once (writes that do not gather).
    void wake() {
        const uint64_t one = 1;
        if (write(wakeFd, &one, sizeof one) < 0) {
            fail("a worker's wake-up failed");
        }
    }

    void runOnGatherClock() {
        for (uint64_t moment = (nowNanoseconds() / gather + 1) * gather;; moment += gather) {
            sleepUntil(moment);
            sendToAll();
            const uint64_t now = nowNanoseconds();
            if (now >= moment + gather) {
                moment = now / gather * gather; // a late pass skips the moments it missed
            }
        }
    }

    void runOnEveryWrite() {
        for (;;) {
            uint64_t count = 0;
            if (read(wakeFd, &count, sizeof count) < 0 && errno != EINTR) {
                fail("a worker's wait failed");
            }
            sendToAll();
        }
    }

private:
    void sendToAll() {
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
    }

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
    int wakeFd;
    std::mutex lock;
    std::vector<listener_t> incoming;
    std::vector<listener_t> listeners;
};

// A source's thread: its writes, read whole (a write is the unit of both histories), into the
// stream, each waking the workers when the writes do not gather. Ends with the connection.
void feed(int fd, size_t writeSize, stream_t& stream, const std::vector<worker*>* wakeOnWrite) {
    std::vector<char> audio(writeSize);
    for (;;) {
        size_t have = 0;
        while (have < writeSize) {
            const ssize_t r = recv(fd, audio.data() + have, writeSize - have, 0);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                close(fd);
                stream.fed = false;
                return;
            }
            have += static_cast<size_t>(r);
        }
        const std::string message =
            benchSupport::detail::quillonFrame(0x7000, audio.data(), audio.size()); // MPEG audio
        stream.raw.append(audio.data(), audio.size());
        stream.quillon.append(message.data(), message.size());
        if (wakeOnWrite != nullptr) {
            for (worker* w : *wakeOnWrite) {
                w->wake();
            }
        }
    }
}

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

// The main thread: accepts, reads requests, answers a player with its head and start burst in
// one send and hands it on; hands a source to a feeding thread.
class acceptor {
public:
    acceptor(const options_t& o_, std::vector<std::unique_ptr<stream_t>>& streams_,
             std::vector<worker*> workers_)
        : o(o_), streams(streams_), workers(std::move(workers_)) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in sa = benchSupport::loopback(o.port);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listenFd, SOMAXCONN) != 0) {
            fail("could not listen on 127.0.0.1:" + std::to_string(o.port));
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

    void forget(int fd) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        requests.erase(fd);
    }

    void drop(int fd) {
        forget(fd);
        close(fd);
    }

    // The stream of a request line "METHOD /sN ...", or null.
    stream_t* streamOf(const std::string& line) {
        const size_t at = line.find(" /s");
        if (at == std::string::npos) {
            return nullptr;
        }
        const unsigned long id = std::strtoul(line.c_str() + at + 3, nullptr, 10);
        return id >= 1 && id <= streams.size() ? streams[id - 1].get() : nullptr;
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
        const std::string head = text.substr(0, end);
        const std::string rest = text.substr(end + 4);
        forget(fd);
        stream_t* stream = streamOf(head.substr(0, head.find("\r\n")));
        if (stream == nullptr) {
            close(fd);
        } else if (head.rfind("SOURCE ", 0) == 0) {
            attachSource(fd, *stream, rest);
        } else {
            const bool quillonPlayer = lowered(head).find("quillon/2.1") != std::string::npos;
            answer(fd, quillonPlayer ? stream->quillon : stream->raw,
                   quillonPlayer ? quillonHead : icyHead);
        }
    }

    // A source sends nothing before its answer, so nothing of its audio was read with the
    // request.
    void attachSource(int fd, stream_t& stream, const std::string& rest) {
        const char* reply = "HTTP/1.0 200 OK\r\n\r\n";
        if (!rest.empty() || stream.fed ||
            send(fd, reply, std::strlen(reply), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(std::strlen(reply))) {
            close(fd);
            return;
        }
        stream.fed = true; // the main thread alone attaches sources
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::thread(feed, fd, o.writeSize, std::ref(stream), o.writesGather() ? nullptr : &workers)
            .detach();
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

    const options_t& o;
    std::vector<std::unique_ptr<stream_t>>& streams;
    std::vector<worker*> workers; // the feeding threads read it too; fixed before they start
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
        } else if (option == "--streams") {
            o.streams = static_cast<unsigned>(std::stoul(value));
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
    if (o.port <= 0 || o.port > 65535 || o.streams == 0 || o.streams > 100000 || o.writeSize == 0 ||
        o.writeSize > 16377 || o.gatherNanoseconds == 0) {
        fail("give --port 1-65535, --streams 1-100000, --write-size 1-16377 and --gather above "
             "0 ms");
    }
    if (o.threads == 0) {
        o.threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return o;
}

int run(int argc, char** argv) {
    const options_t o = parseOptions(argc, argv);
    std::vector<std::unique_ptr<stream_t>> streams;
    for (unsigned s = 0; s < o.streams; ++s) {
        streams.push_back(std::make_unique<stream_t>(o.writeSize));
    }
    std::vector<std::unique_ptr<worker>> workers;
    std::vector<worker*> handles;
    for (unsigned t = 0; t < o.threads; ++t) {
        workers.push_back(std::make_unique<worker>(o.gatherNanoseconds));
        handles.push_back(workers.back().get());
    }
    acceptor front(o, streams, handles);
    std::vector<std::thread> threads;
    const bool gathered = o.writesGather();
    for (auto& w : workers) {
        threads.emplace_back([&w, gathered] {
            if (gathered) {
                w->runOnGatherClock();
            } else {
                w->runOnEveryWrite();
            }
        });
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
