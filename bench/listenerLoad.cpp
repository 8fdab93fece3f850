// listenerLoad: a load benchmark of listener fan-out. For each case (streams x listeners, and
// the kinds of player they are) it starts the server on a fresh configuration with free ports
// on 127.0.0.1, feeds every stream at 128 kbit/s from a paced encoder (frame-sized writes by
// default), opens the listeners at a fixed rate with epoll-driven workers and measures over a
// fixed window after they settled: the server's cores (CPU seconds in the window per second),
// the share of its stream each listener received (minimum and median), listeners that stalled
// or were dropped, the time to the first audio byte during the ramp (median, 99th percentile,
// maximum) and the server's peak resident memory. --gather gives the server's gather period,
// to which the window is aligned. With --reference it runs every case on the reference
// fan-out too (referenceFanout.cpp, the floor: the same swarm, streams, sources, write size and
// thread count, sending on the --gather ms clock or each write at once as kx_rado2 does) and
// prints kx_rado2's cores as a multiple of it; with
// --icecast it runs the cases whose listeners are all v1 players on Debian's icecast2 as well,
// fed and loaded the same way, and prints the ratio of the two servers' cores where both
// answered every listener. A server that cannot listen on the ports picked is started again on
// fresh ones.
//
// The streams rows (--streams 500x0,100x10) measure memory at scale: N streams, each fed by a
// paced source of its own, with L v1 listeners each (0: none), for --streams-seconds from the
// first source's login to the window's end (90 s by default, past the 65 s in which 16 kB/s
// fill a 1 MiB ring, so every ring has wrapped): resident memory at the end and at its peak,
// cores over the window (after the ramp) and whether every listener received its stream's
// bytes; with --icecast the same on icecast2, with as many mount points and sources.
// With --before PATH every row runs on that second kx_rado2 binary as well (as "kx_before"),
// the two taking turns at going first from row to row, so that both meet the same machine.
// The memory rows (--memory 5000) run one stream with N v1 listeners and one with N Quillon 2.1
// listeners as long as a streams row, in the same table, and give the peak memory of the
// Quillon 2.1 row as a multiple of the v1 row's (what a listener's protocol costs once the
// rings are full). Not a test: it prints figures.
//
// Usage: listenerLoad --server PATH [--before PATH] [--gather MS] [--reference PATH]
//        [--icecast PATH] [--listeners 100,1000,5000,19000] [--quillon21 1000,5000]
//        [--mixed 5000] [--rtmp 1000,5000] [--multi 10x500|none] [--streams 500x0,100x10|none]
//        [--streams-seconds 90] [--memory 5000|none] [--write-size 418] [--threads 0]
//        [--seconds 20] [--ramp 500] [--metadata 0|1]
#include "benchServer.h"
#include "listenerKind.h"
#include "listenerSwarm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace benchSupport;

constexpr double stallSeconds = 3.0; // a gap this long in the window counts as a stall
constexpr auto sourceLeadTime = std::chrono::seconds(2);
constexpr auto firstWriteLead = std::chrono::milliseconds(20); // the sources' threads start
constexpr auto settleTime = std::chrono::seconds(3);
constexpr unsigned descriptorMargin = 64; // the tool's own descriptors beside the listeners
// How long past the ramp's planned end connections may still be coming in (a refused SYN is
// retried after 1, 3, 7, 15, 31 s) before the window opens on the listeners that made it.
constexpr double rampGraceSeconds = 40;

// One streams row: streams, and v1 listeners on each.
struct streamsRow_t {
    unsigned streams;
    unsigned listenersEach;
};

struct options_t {
    std::string server;
    std::string before; // a second kx_rado2 binary, run on every row as well
    std::string reference;
    std::string icecast;
    double gatherMs = 0; // the reference's, and the phase of the window (0: none)
    std::vector<unsigned> counts = {100, 1000, 5000, 19000};
    std::vector<unsigned> quillonCounts = {1000, 5000}; // of Quillon 2.1 players
    std::vector<unsigned> mixedCounts = {5000};      // of v1, Quillon 2.1 and RTMP players in turn
    std::vector<unsigned> rtmpCounts = {1000, 5000}; // of RTMP players
    unsigned multiStreams = 10;
    unsigned multiListeners = 500;
    std::vector<streamsRow_t> streamsRows = {{500, 0}, {100, 10}};
    std::vector<unsigned> memoryCounts = {5000}; // one stream, N v1 then N Quillon 2.1, as long
    double streamsSeconds = 90; // a streams row, from its first source's login to its end
    size_t writeSize = 418;
    int threads = 0;
    double windowSeconds = 20;
    double rampRate = 500;
    bool metadata = false; // listeners ask for ICY metadata blocks
};

struct case_t {
    unsigned streams;
    unsigned listeners;
    std::vector<const listenerKind*> mix; // listeners take these kinds in turn
    const char* kinds;                    // the mix's name in the table
    bool streamsRow = false; // timed by --streams-seconds and printed in the memory table
};

bool allV1(const case_t& c) {
    return std::all_of(c.mix.begin(), c.mix.end(),
                       [](const listenerKind* k) { return k == &v1Listener(); });
}

bool hasRTMP(const case_t& c) {
    return std::find(c.mix.begin(), c.mix.end(), &rtmpListener()) != c.mix.end();
}

// A server as the benchmark drives it: its process, where its listeners connect and which path
// a listener of stream s asks for, and how stream s is fed.
struct target_t {
    const char* name;
    std::unique_ptr<benchProcess> process;
    int listenerPort = 0;
    std::vector<std::string> paths; // stream s's at s - 1
    std::vector<sourceKind> feeds;
    std::vector<int> sourcePorts;
};

// kx_rado2: stream 1 fed by a v1 source on portbase + 1, the others by Quillon 2 sources on
// portbase; players ask for /stream/N/.
target_t kxTarget(const char* name, const std::string& binary, unsigned streams,
                  unsigned maxListeners, int threads) {
    target_t t;
    t.name = name;
    std::vector<std::string> lines = {"maxuser=" + std::to_string(maxListeners),
                                      "cpucount=" + std::to_string(threads)};
    for (unsigned s = 1; s <= streams; ++s) {
        lines.push_back("streamid_" + std::to_string(s) + "=" + std::to_string(s));
        lines.push_back("streampath_" + std::to_string(s) + "=/stream/" + std::to_string(s) + "/");
        t.paths.push_back("/stream/" + std::to_string(s) + "/");
        t.feeds.push_back(s == 1 ? sourceKind::v1 : sourceKind::quillon2);
    }
    int base = 0;
    t.process = startOnFreePorts(
        [&](int port) { return std::make_unique<serverUnderTest>(binary, port, lines); }, {0, 1},
        base);
    for (unsigned s = 1; s <= streams; ++s) {
        t.sourcePorts.push_back(s == 1 ? base + 1 : base);
    }
    t.listenerPort = base;
    return t;
}

// The reference: paths /s1 ... /sN, each fed by an HTTP SOURCE request as icecast2's are.
target_t referenceTarget(const options_t& o, unsigned streams) {
    target_t t;
    t.name = "reference";
    const int port = freePortBase();
    for (unsigned s = 1; s <= streams; ++s) {
        t.paths.push_back("/s" + std::to_string(s));
        t.feeds.push_back(sourceKind::icecastSource);
        t.sourcePorts.push_back(port);
    }
    t.process = std::make_unique<referenceUnderTest>(o.reference, port, streams, o.writeSize,
                                                     o.gatherMs, o.threads);
    t.listenerPort = port;
    return t;
}

// icecast2: mount points /s1 ... /sN, each fed by an HTTP SOURCE request. Its client limit
// counts the sources too.
target_t icecastTarget(const std::string& binary, unsigned streams, unsigned maxListeners) {
    target_t t;
    t.name = "icecast2";
    int port = 0;
    t.process = startOnFreePorts(
        [&](int base) {
            return std::make_unique<icecastUnderTest>(binary, base, streams,
                                                      maxListeners + streams);
        },
        {0}, port);
    for (unsigned s = 1; s <= streams; ++s) {
        t.paths.push_back("/s" + std::to_string(s));
        t.feeds.push_back(sourceKind::icecastSource);
        t.sourcePorts.push_back(port);
    }
    t.listenerPort = port;
    return t;
}

// With a gather period the window opens half a period after one of its moments (the whole
// multiples of the steady clock, which the gathering servers keep) and lasts whole periods:
// each listener's count then covers what its source wrote in the window, instead of up to a
// period more or less (1 % of a 20 s window at 190 ms).
steadyClock::time_point windowOpening(double gatherMs) {
    const auto now = steadyClock::now();
    if (gatherMs <= 0) {
        return now;
    }
    const auto period = std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double, std::milli>(gatherMs));
    return steadyClock::time_point((now.time_since_epoch() / period + 1) * period + period / 2);
}

steadyClock::duration windowLength(const options_t& o, double wanted) {
    double seconds = wanted;
    if (o.gatherMs > 0) {
        seconds = std::max(1.0, std::round(wanted * 1000 / o.gatherMs)) * o.gatherMs / 1000;
    }
    return std::chrono::duration_cast<steadyClock::duration>(seconds_d(seconds));
}

struct row_t {
    swarmFigures swarm;
    double rampSeconds = 0;
    double cores = 0;
    double peakMB = 0;
    double endMB = 0; // resident at the window's end
    double windowSeconds = 0;
};

// A streams row's window runs to --streams-seconds after the first source's login, and at least
// this long however long the ramp took.
constexpr double shortestStreamsWindow = 10;

row_t runCase(target_t& server, const case_t& c, const options_t& o) {
    const auto sourcesStart = steadyClock::now();
    std::vector<std::unique_ptr<pacedSource>> sources;
    for (size_t s = 1; s <= server.feeds.size(); ++s) {
        sources.push_back(
            std::make_unique<pacedSource>(server.sourcePorts[s - 1], server.feeds[s - 1],
                                          static_cast<unsigned>(s), o.writeSize, false));
    }
    // The streams' writes spread evenly over a write's interval, on every server alike: as
    // independent encoders come, and not at whatever phases the logins gave.
    const auto firstWrite = steadyClock::now() + firstWriteLead;
    for (size_t s = 0; s < sources.size(); ++s) {
        sources[s]->feedFrom(firstWrite + sources[s]->interval() * static_cast<long>(s) /
                                              static_cast<long>(sources.size()));
    }
    std::this_thread::sleep_for(sourceLeadTime);

    listenerSwarm swarm(server.listenerPort, server.paths, c.mix, c.listeners, o.rampRate,
                        o.metadata);
    row_t row;
    row.rampSeconds = swarm.waitUntilConnected(c.listeners / o.rampRate + rampGraceSeconds);
    std::this_thread::sleep_for(settleTime);

    const auto opening = windowOpening(o.gatherMs);
    const double wanted =
        c.streamsRow ? std::max(shortestStreamsWindow,
                                o.streamsSeconds - seconds_d(opening - sourcesStart).count())
                     : o.windowSeconds;
    std::this_thread::sleep_until(opening);
    std::vector<size_t> before;
    for (const auto& s : sources) {
        before.push_back(s->sent());
    }
    const double cpuBefore = server.process->cpuSeconds();
    const auto windowStart = steadyClock::now();
    swarm.openWindow();
    std::this_thread::sleep_until(opening + windowLength(o, wanted));
    swarm.closeWindow();
    const double cpuAfter = server.process->cpuSeconds();
    const double window = secondsSince(windowStart);
    row.endMB = server.process->residentMB();
    row.windowSeconds = window;
    std::vector<size_t> inWindow;
    for (size_t i = 0; i < sources.size(); ++i) {
        inWindow.push_back(sources[i]->sent() - before[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the workers take the snapshot
    swarm.stop();

    row.swarm = swarm.figures(inWindow, stallSeconds);
    row.cores = (cpuAfter - cpuBefore) / window;
    row.peakMB = server.process->peakResidentMB();
    if (!server.process->running()) {
        fail(std::string(server.name) + " ended during the run");
    }
    for (const auto& s : sources) {
        if (s->droppedByServer()) {
            fail(std::string(server.name) + " dropped a source");
        }
    }
    return row;
}

std::string caseLabel(const case_t& c) {
    return std::to_string(c.streams) + "x" + std::to_string(c.listeners / c.streams);
}

std::string ratioText(double over, double under) {
    if (over <= 0 || under <= 0) {
        return "-";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", over / under);
    return text;
}

void printHeader() {
    std::printf("%-9s %-5s %-9s %6s %7s %9s %9s %9s %7s %7s %8s %8s %8s %7s %8s\n", "case", "kind",
                "server", "cores", "x floor", "x icecast", "share.min", "share.med", "stalled",
                "dropped", "ttfb.p50", "ttfb.p99", "ttfb.max", "ramp.s", "peak.MB");
}

void printRow(const case_t& c, const char* server, const row_t& r, const std::string& xFloor,
              const std::string& xIcecast) {
    std::printf("%-9s %-5s %-9s %6.2f %7s %9s %9.3f %9.3f %7u %7u %6.0fms %6.0fms %6.0fms %7.1f "
                "%8.1f\n",
                caseLabel(c).c_str(), c.kinds, server, r.cores, xFloor.c_str(), xIcecast.c_str(),
                r.swarm.minShare, r.swarm.medianShare, r.swarm.stalled, r.swarm.dropped,
                r.swarm.firstByteP50 * 1000, r.swarm.firstByteP99 * 1000,
                r.swarm.firstByteMax * 1000, r.rampSeconds, r.peakMB);
    if (r.swarm.connected != r.swarm.listeners) {
        std::printf("%-9s %-5s %-9s (only %u of %u listeners got their reply head; shares and "
                    "stalls count those)\n",
                    "", "", server, r.swarm.connected, r.swarm.listeners);
    }
    std::fflush(stdout);
}

void printStreamsHeader(const options_t& o) {
    std::printf("\nStreams and memory rows: every stream fed by a paced source of its own "
                "(kx_rado2: stream 1 by a v1 source, the others by Quillon 2 sources, a v1 source "
                "feeding stream 1 alone), %.0f s from the first source's login to the end; memory "
                "resident at the end and at its peak; cores over the window after the ramp.\n",
                o.streamsSeconds);
    std::printf("%-9s %-5s %-9s %6s %8s %8s %9s %9s %11s %9s %7s %7s %7s %8s\n", "case", "kind",
                "server", "cores", "rss.MB", "peak.MB", "rss x ice", "peak x ice", "listeners",
                "share.min", "stalled", "dropped", "got.all", "window.s");
}

void printStreamsRow(const case_t& c, const char* server, const row_t& r,
                     const std::string& rssOverIcecast, const std::string& peakOverIcecast) {
    const swarmFigures& f = r.swarm;
    // Every listener answered, none dropped or stalled, and each received its stream's bytes
    // of the window (a gather period's worth short at most).
    const bool gotAll =
        f.connected == f.listeners && f.dropped == 0 && f.stalled == 0 && f.minShare >= 0.99;
    const std::string listeners = std::to_string(f.connected) + "/" + std::to_string(f.listeners);
    char share[16] = "-";
    if (c.listeners > 0) {
        std::snprintf(share, sizeof share, "%.3f", f.minShare);
    }
    std::printf("%-9s %-5s %-9s %6.2f %8.1f %8.1f %9s %9s %11s %9s %7u %7u %7s %8.1f\n",
                caseLabel(c).c_str(), c.kinds, server, r.cores, r.endMB, r.peakMB,
                rssOverIcecast.c_str(), peakOverIcecast.c_str(), listeners.c_str(), share,
                f.stalled, f.dropped,
                c.listeners == 0 ? "-"
                : gotAll         ? "yes"
                                 : "no",
                r.windowSeconds);
    std::fflush(stdout);
}

// Runs one server's case; a failure is printed as the case's row and the run goes on.
template <typename F> bool runGuarded(const case_t& c, const char* server, F run) {
    try {
        run();
        return true;
    } catch (const std::exception& e) {
        std::printf("%-9s %-5s %-9s failed: %s\n", caseLabel(c).c_str(), c.kinds, server, e.what());
        std::fflush(stdout);
        return false;
    }
}

// "500x0,100x10", or "none".
std::vector<streamsRow_t> parseStreamsRows(const std::string& text) {
    std::vector<streamsRow_t> rows;
    if (text == "none") {
        return rows;
    }
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t x = item.find('x');
        size_t streamsEnd = std::string::npos;
        size_t listenersEnd = std::string::npos;
        streamsRow_t row{};
        if (x != std::string::npos) {
            try {
                row.streams = static_cast<unsigned>(std::stoul(item.substr(0, x), &streamsEnd));
                row.listenersEach =
                    static_cast<unsigned>(std::stoul(item.substr(x + 1), &listenersEnd));
            } catch (const std::exception&) {
                streamsEnd = std::string::npos; // not a number: the failure below
            }
        }
        if (x == std::string::npos || streamsEnd != x || listenersEnd != item.size() - x - 1 ||
            row.streams == 0) {
            fail("--streams takes STREAMSxLISTENERS rows, e.g. 500x0,100x10, or none");
        }
        rows.push_back(row);
    }
    return rows;
}

// "1000,5000", or "none".
std::vector<unsigned> parseCounts(const std::string& text) {
    std::vector<unsigned> counts;
    if (text == "none") {
        return counts;
    }
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        counts.push_back(static_cast<unsigned>(std::stoul(item)));
    }
    return counts;
}

options_t parseOptions(int argc, char** argv) {
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--server") {
            o.server = value;
        } else if (option == "--before") {
            o.before = value;
        } else if (option == "--streams") {
            o.streamsRows = parseStreamsRows(value);
        } else if (option == "--memory") {
            o.memoryCounts = parseCounts(value);
        } else if (option == "--streams-seconds") {
            o.streamsSeconds = std::stod(value);
        } else if (option == "--reference") {
            o.reference = value;
        } else if (option == "--gather") {
            o.gatherMs = std::stod(value);
        } else if (option == "--icecast") {
            o.icecast = value;
        } else if (option == "--listeners") {
            o.counts = parseCounts(value);
        } else if (option == "--quillon21") {
            o.quillonCounts = parseCounts(value);
        } else if (option == "--mixed") {
            o.mixedCounts = parseCounts(value);
        } else if (option == "--rtmp") {
            o.rtmpCounts = parseCounts(value);
        } else if (option == "--multi") {
            const size_t x = value.find('x');
            if (value == "none") {
                o.multiStreams = 0;
            } else if (x == std::string::npos) {
                fail("--multi takes STREAMSxLISTENERS, e.g. 10x500, or none");
            } else {
                o.multiStreams = static_cast<unsigned>(std::stoul(value.substr(0, x)));
                o.multiListeners = static_cast<unsigned>(std::stoul(value.substr(x + 1)));
            }
        } else if (option == "--write-size") {
            o.writeSize = std::stoul(value);
        } else if (option == "--threads") {
            o.threads = std::stoi(value);
        } else if (option == "--seconds") {
            o.windowSeconds = std::stod(value);
        } else if (option == "--metadata") {
            o.metadata = value == "1";
        } else if (option == "--ramp") {
            o.rampRate = std::stod(value);
        } else {
            fail("unknown option " + option);
        }
    }
    if ((argc - 1) % 2 != 0) {
        fail(std::string("option without a value: ") + argv[argc - 1]);
    }
    if (o.writeSize == 0 || o.writeSize > 16377 || o.rampRate <= 0 || o.windowSeconds <= 0 ||
        o.streamsSeconds <= 0) {
        fail("--write-size must be 1 to 16377 bytes, --ramp, --seconds and --streams-seconds "
             "above 0");
    }
    if (!o.reference.empty() && o.gatherMs <= 0) {
        fail("--reference needs --gather MS, above 0");
    }
    return o;
}

int runBenchmark(int argc, char** argv) {
    const options_t o = parseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    stopServersOnSignal();
    // The servers inherit the limit; the hard one is as far as it goes.
    const unsigned descriptors = raiseDescriptorLimit();

    std::vector<case_t> cases;
    const std::vector<const listenerKind*> v1 = {&v1Listener()};
    const std::vector<const listenerKind*> quillon = {&quillon21Listener()};
    const std::vector<const listenerKind*> mixed = {&v1Listener(), &quillon21Listener(),
                                                    &rtmpListener()};
    for (unsigned n : o.counts) {
        cases.push_back({1, n, v1, "v1"});
    }
    for (unsigned n : o.quillonCounts) {
        cases.push_back({1, n, quillon, "q2.1"});
    }
    for (unsigned n : o.mixedCounts) {
        cases.push_back({1, n, mixed, "mixed"});
    }
    const std::vector<const listenerKind*> rtmp = {&rtmpListener()};
    for (unsigned n : o.rtmpCounts) {
        cases.push_back({1, n, rtmp, "rtmp"});
    }
    if (o.multiStreams > 0) {
        cases.push_back({o.multiStreams, o.multiStreams * o.multiListeners, v1, "v1"});
    }
    for (const streamsRow_t& r : o.streamsRows) {
        cases.push_back({r.streams, r.streams * r.listenersEach, v1, "v1", true});
    }
    for (unsigned n : o.memoryCounts) {
        cases.push_back({1, n, v1, "v1", true});
        cases.push_back({1, n, quillon, "q2.1", true});
    }

    std::printf("128 kbit/s per stream in %zu-byte writes every %.1f ms; listeners open at %.0f a "
                "second%s; %.0f s window after they settled; kx_rado2 cpucount=%d%s; descriptor "
                "limit %u per process.\n",
                o.writeSize, 1000.0 * o.writeSize / streamBytesPerSecond, o.rampRate,
                o.metadata ? ", asking for metadata" : "", o.windowSeconds, o.threads,
                o.threads == 0 ? " (one thread per processor)" : "", descriptors);
    if (o.gatherMs > 0) {
        std::printf("Gather period %.0f ms: the window keeps its phase%s.\n", o.gatherMs,
                    o.reference.empty()
                        ? ""
                        : "; the reference (the floor), with workers as many as kx_rado2's "
                          "network threads, sends as kx_rado2 does: on that clock when the "
                          "writes come more often, else each write as it comes");
    }
    if (!o.before.empty()) {
        std::printf("kx_before = %s, run on every row as well; the two kx_rado2 binaries take "
                    "turns at going first.\n",
                    o.before.c_str());
    }
    std::printf("kinds: v1 = v1 players; q2.1 = Quillon 2.1 players; mixed = the three in turn "
                "on one stream; rtmp = RTMP players.\n");
    if (std::any_of(cases.begin(), cases.end(), [](const case_t& c) { return !c.streamsRow; })) {
        printHeader();
    }
    // Peak memory of the memory rows, by server, kind and count.
    std::map<std::string, double> peaks;
    auto peakKey = [](const char* server, const char* kinds, unsigned listeners) {
        return std::string(server) + " " + kinds + " " + std::to_string(listeners);
    };
    bool streamsHeaderDone = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const case_t& c = cases[i];
        if (c.streamsRow && !streamsHeaderDone) {
            printStreamsHeader(o);
            streamsHeaderDone = true;
        }
        if (c.listeners + c.streams + descriptorMargin > descriptors) {
            std::printf("%s: skipped, above the descriptor limit of %u\n", caseLabel(c).c_str(),
                        descriptors);
            continue;
        }
        const unsigned maxListeners = c.listeners + 20;
        struct ran_t {
            bool ran = false;
            row_t row;
        };
        auto runKx = [&](const char* name, const std::string& binary, ran_t& r) {
            r.ran = runGuarded(c, name, [&] {
                target_t server = kxTarget(name, binary, c.streams, maxListeners, o.threads);
                r.row = runCase(server, c, o);
            });
        };
        ran_t kx;
        ran_t before;
        const bool withBefore = !o.before.empty();
        if (withBefore && i % 2 == 1) {
            runKx("kx_before", o.before, before);
        }
        runKx("kx_rado2", o.server, kx);
        if (withBefore && i % 2 == 0) {
            runKx("kx_before", o.before, before);
        }
        ran_t ref;
        // The reference speaks HTTP alone.
        ref.ran = !o.reference.empty() && !hasRTMP(c) && runGuarded(c, "reference", [&] {
            target_t server = referenceTarget(o, c.streams);
            ref.row = runCase(server, c, o);
        });
        ran_t ice;
        ice.ran = !o.icecast.empty() && allV1(c) && runGuarded(c, "icecast2", [&] {
            target_t server = icecastTarget(o.icecast, c.streams, maxListeners);
            ice.row = runCase(server, c, o);
        });
        // A ratio compares like with like: both servers answered every listener.
        auto comparable = [&](const ran_t& a) {
            return a.ran && ice.ran && a.row.swarm.connected == a.row.swarm.listeners &&
                   ice.row.swarm.connected == ice.row.swarm.listeners;
        };
        std::vector<std::pair<const char*, const ran_t*>> servers;
        if (withBefore) {
            servers.emplace_back("kx_before", &before);
        }
        servers.emplace_back("kx_rado2", &kx);
        for (const auto& [name, r] : servers) {
            if (!r->ran) {
                continue;
            }
            if (c.streamsRow) {
                printStreamsRow(c, name, r->row,
                                comparable(*r) ? ratioText(r->row.endMB, ice.row.endMB) : "-",
                                comparable(*r) ? ratioText(r->row.peakMB, ice.row.peakMB) : "-");
                if (c.streams == 1) {
                    peaks[peakKey(name, c.kinds, c.listeners)] = r->row.peakMB;
                }
            } else {
                printRow(c, name, r->row, ref.ran ? ratioText(r->row.cores, ref.row.cores) : "-",
                         comparable(*r) && ice.row.cores > 0
                             ? ratioText(r->row.cores, ice.row.cores)
                             : "-");
            }
        }
        for (const auto& [name, r] : {std::pair<const char*, const ran_t*>{"reference", &ref},
                                      std::pair<const char*, const ran_t*>{"icecast2", &ice}}) {
            if (!r->ran) {
                continue;
            }
            if (c.streamsRow) {
                printStreamsRow(c, name, r->row, "-", "-");
            } else {
                printRow(c, name, r->row, "-", "-");
            }
        }
    }
    // Quillon 2.1 listeners against as many v1 listeners, rings full: what the protocol costs.
    bool memoryHeaderDone = false;
    for (unsigned n : o.memoryCounts) {
        for (const char* name : {"kx_before", "kx_rado2"}) {
            const auto quillon = peaks.find(peakKey(name, "q2.1", n));
            const auto plain = peaks.find(peakKey(name, "v1", n));
            if (quillon == peaks.end() || plain == peaks.end()) {
                continue;
            }
            if (!memoryHeaderDone) {
                std::printf("\nPeak memory of Quillon 2.1 listeners against as many v1 "
                            "listeners (memory rows):\n");
                memoryHeaderDone = true;
            }
            std::printf("%5u %-9s q2.1 %8.1f MB, v1 %8.1f MB: %s x\n", n, name, quillon->second,
                        plain->second, ratioText(quillon->second, plain->second).c_str());
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return runBenchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "listenerLoad: %s\n", e.what());
        return 1;
    }
}
