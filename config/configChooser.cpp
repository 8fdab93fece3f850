// The console chooser of configuration files: lists up to ten ./*.conf files as log lines
// and loads the one whose number the person at the terminal types. Runs on the main thread
// during start-up, blocking on standard input. A daemon, or a process whose standard input is
// no terminal, has no one to ask: the chooser then returns false at once, silently.
#include "config/config.h"

#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t shownCandidates = 10;

void info(uniString::utf8 const& text) {
    postLogMessage(ZELT_logger::message::makeInfo(text));
}

// One word from standard input: leading white space skipped, then bytes up to the next white
// space. Empty when the input ended first.
std::string readWord() {
    std::string word;
    for (;;) {
        char c = 0;
        ssize_t const got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return word;
        }
        if (stringUtil::safe_is_space(c)) {
            if (!word.empty()) {
                return word;
            }
            continue;
        }
        word.push_back(c);
    }
}

} // namespace

bool config::promptForConfigFile(bool inDaemon) {
    if (inDaemon || !::isatty(STDIN_FILENO)) {
        return false;
    }
    // Sorted, so that the numbers do not depend on the order of the directory.
    std::vector<std::string> candidates = fileUtil::directoryFileList("./*.conf");
    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) {
        postLogMessage(ZELT_logger::message::makeError(
            "[CONFIG] Aborting as no config files (*.conf) could be found."));
        return false;
    }

    info("");
    info("[CONFIG] Choose one of the detected config file(s) to load or enter `x' to abort this "
         "instance:");
    info("[CONFIG] Note: Press `Enter' after choosing the config file desired.");
    if (candidates.size() > shownCandidates) {
        info("[CONFIG]       Only the first 10 config files detected will be shown.");
    }
    info("");
    std::size_t const shown = std::min(candidates.size(), shownCandidates);
    for (std::size_t i = 0; i < shown; ++i) {
        info("[CONFIG]  [" + stringUtil::tos(i) + "]  :  " + candidates[i].substr(2));
    }
    info("");

    for (;;) {
        std::string const word = readWord();
        if (word.empty()) {
            return false;
        }
        char const first = word[0];
        if (first == 'x') {
            postLogMessage(ZELT_logger::message::makeError("[CONFIG] Aborting at user request."));
            return false;
        }
        if (first >= '0' && first <= '9' && static_cast<std::size_t>(first - '0') < shown) {
            return load(candidates[first - '0']);
        }
        info("[CONFIG] You have entered an invalid option. Please enter a number matching the "
             "config file required.");
    }
}
