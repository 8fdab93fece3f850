// httpframework_probe: a small program that shows the standalone HTTP framework working.
//
//   httpframework_probe --port N [--file PATH] [--allow A.B.C.D]... [--deny A.B.C.D]...
//       serves on 127.0.0.1:N (0 picks a free port) until SIGINT or SIGTERM:
//       /t     a text action ("hello")
//       /f     a file action serving PATH (only with --file)
//       /echo  a predicate action answering the request body
//       /q     a queue action answered by a worker thread
//       Address patterns are four dotted parts, each a number or "*"; --deny refuses matching
//       peers unless an --allow pattern also matches them.
//   httpframework_probe --get URL
//       fetches an http:// URL with the framework's client: the status code on the first line,
//       then the body.
//
// The framework's log lines go to standard error. The main thread blocks the stop signals
// before any thread starts and then waits for one; the server runner's thread serves, the
// worker thread answers /q.
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "httpframework/httpClient_Request.h"
#include "httpframework/httpServer_RequestEntry.h"
#include "httpframework/httpServer_Runner.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

// Any thread: one line to standard error, written in one call.
void logToStandardError(ZELT_logger::message const& record) {
    std::string const line = ZELT_logger::logLine(record).hideAsString();
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

int usage() {
    std::cerr << "usage: httpframework_probe --port N [--file PATH] [--allow A.B.C.D]... "
                 "[--deny A.B.C.D]...\n"
                 "       httpframework_probe --get URL\n";
    return 2;
}

int fetch(std::string const& url) {
    try {
        int status = 0;
        std::string body;
        httpClient_getURL(url, status, body);
        std::cout << status << "\n" << body << std::flush;
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "httpframework_probe: " << e.what() << "\n";
        return 1;
    }
}

bool echoBody(refPtr<httpServer_RequestEntry> entry) {
    std::string const& body = entry->body;
    entry->respond(reinterpret_cast<unsigned char const*>(body.data()), body.size(),
                   "application/octet-stream");
    return true;
}

// Answers every request of the listener's queue until told to stop.
void answerQueue(httpServer_Runner::listener_t* listener, std::atomic<bool>* stopping) {
    while (!stopping->load()) {
        WaitForSingleObject(&listener->requestEvent, 200);
        for (auto entry = listener->takeRequest(); entry; entry = listener->takeRequest()) {
            std::string const text = "queue worker answered " + entry->path + "\n";
            entry->respond(reinterpret_cast<unsigned char const*>(text.data()), text.size(),
                           "text/plain");
        }
    }
}

// The port number of the text, or -1 unless it is 0 to 65535 in decimal digits.
int parsePort(std::string const& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int const port = std::atoi(text.c_str());
    return port <= 65535 ? port : -1;
}

struct options_t {
    int port = -1;
    std::string file;
    std::list<socketOps::endpoint> allow;
    std::list<socketOps::endpoint> deny;
};

int serve(options_t const& options) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    thread_CORE::standard_signal_block();

    httpServer_Runner runner;
    refPtr<httpServer_Runner::listener_t> listener;
    try {
        listener = runner.createListener(socketOps::endpoint("127.0.0.1", options.port),
                                         options.allow, options.deny);
    } catch (std::exception const& e) {
        std::cerr << "httpframework_probe: " << e.what() << "\n";
        return 1;
    }
    httpServer_Actions& actions = listener->actions;
    actions.addTextAction("/t", "text/plain", "hello");
    if (!options.file.empty())
        actions.addFileAction("/f", "application/octet-stream", uniString::utf8(options.file));
    actions.addPredicateAction("/echo", &echoBody, nullptr);
    actions.addQueueAction("/q", nullptr);

    std::atomic<bool> stopping{false};
    std::thread worker(answerQueue, listener.get(), &stopping);

    socketOps::endpoint local;
    listener->getLocalEndpoint(local);
    std::cout << "httpframework_probe listening on " << local.address << ":" << local.port
              << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    stopping = true;
    worker.join();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    setLogSink(&logToStandardError);
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--get")
        return fetch(args[1]);
    options_t options;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        std::string const& value = args[i + 1];
        if (args[i] == "--port")
            options.port = parsePort(value);
        else if (args[i] == "--file")
            options.file = value;
        else if (args[i] == "--allow")
            options.allow.push_back(socketOps::endpoint(value, 0));
        else if (args[i] == "--deny")
            options.deny.push_back(socketOps::endpoint(value, 0));
        else
            return usage();
    }
    if (args.size() % 2 != 0 || options.port < 0 || options.port > 65535)
        return usage();
    return serve(options);
}
