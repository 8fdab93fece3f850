// The configuration file reader: key=value lines with comments, per-stream "_N" keys, the
// "$" replacement of unique, and include patterns; and load, which derives the log switch.
// Runs on the main thread at start-up, and on a network thread for the administration
// reload's fresh object, always under the object's configuration lock. It never logs: every
// complaint is kept in the deferred log messages, for the service to post once it logs.
#include "config/config.h"

#include "config/optionRules.h"
#include "foundation/fileUtil.h"
#include "foundation/stringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// One read takes at most this many bytes; a longer line is read, and judged, in pieces.
constexpr std::size_t maxLinePiece = 4095;
// Files nested through include beyond this depth are skipped.
constexpr std::size_t maxIncludeDepth = 16;

struct fileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<std::FILE, fileCloser> filePtr;

// The file opened for reading; null when it does not open or is a folder (which opens, but
// holds no configuration and reads as an error). why, when given, says which of the two
// happened: empty for a missing file, else the system's reason or that it is a folder.
filePtr openConfigFile(uniString::utf8 const& path, std::string* why = nullptr) {
    filePtr file(fileUtil::fopen(path, "rb"));
    int const error = errno;
    struct stat info {};
    if (file && ::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        file.reset();
        if (why) {
            *why = "it is a folder, not a file";
        }
        return file;
    }
    if (!file && why) {
        *why = error == ENOENT ? std::string() : std::string(std::strerror(error));
    }
    return file;
}

// Reads up to maxLinePiece bytes, stopping after a line feed (as fgets does, but NUL bytes in
// the line are kept). False at the end of the file with nothing read.
bool readPiece(std::FILE* file, std::string& piece) {
    piece.clear();
    while (piece.size() < maxLinePiece) {
        int const c = std::fgetc(file);
        if (c == EOF) {
            break;
        }
        piece.push_back(static_cast<char>(c));
        if (c == '\n') {
            break;
        }
    }
    return !piece.empty();
}

// The keys whose values take the unique text in place of their first "$".
bool takesUniqueText(uniString::utf8 const& key) {
    static char const* const keys[] = {
        "logfile",          "introfile", "streamintrofile", "backupfile",
        "streambackupfile", "banfile",   "streambanfile",   "ripfile",
        "streamripfile",    "include",   "w3clog"};
    return std::any_of(std::begin(keys), std::end(keys),
                       [&key](char const* k) { return key == k; });
}

// The time-out options, in seconds: below 1 every wait they limit would end at once.
bool isTimeOut(uniString::utf8 const& key) {
    static char const* const keys[] = {"autodumpsourcetime", "streamautodumpsourcetime",
                                       "yptimeout"};
    return std::any_of(std::begin(keys), std::end(keys),
                       [&key](char const* k) { return key == k; });
}

// A value as a message quotes it: a few dozen bytes, the non-printable ones replaced.
uniString::utf8 quotedValue(uniString::utf8 const& value) {
    constexpr std::size_t maxQuoted = 40;
    std::string text = value.hideAsString().substr(0, maxQuoted);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            c = '?';
        }
    }
    return uniString::utf8(value.size() > maxQuoted ? text + "..." : text);
}

bool startsWithByteOrderMark(uniString::utf8 const& name) {
    return name.size() >= 3 && name[0] == 0xEF && name[1] == 0xBB && name[2] == 0xBF;
}

bool namesNoLogFile(uniString::utf8 const& logFile) {
    return logFile.empty() ||
           stringUtil::compareStringsWithoutCase(logFile, uniString::utf8("none")) ||
           stringUtil::compareStringsWithoutCase(logFile, uniString::utf8("/dev/null"));
}

} // namespace

bool config::parseFile(uniString::utf8 const& path) {
    uniString::utf8 replacement("$");
    std::string why;
    filePtr const file = openConfigFile(path, &why);
    if (!file) {
        m_deferredLogMessages.push_back(
            (why.empty() ? "[CONFIG] Could not find `" + path + "'"
                         : "[CONFIG] Cannot read `" + path + "': " + uniString::utf8(why)) +
            " - will now prompt for a config file to load");
        return false;
    }

    // The real path recognises a file however it was named.
    m_readStack.push_back(fileUtil::realPath(path.hideAsString()));
    struct popOnExit {
        std::vector<std::string>& stack;
        ~popOnExit() { stack.pop_back(); }
    } pop{m_readStack};

    std::string piece;
    unsigned long lineNumber = 0;
    while (readPiece(file.get(), piece)) {
        parseLine(piece, ++lineNumber, replacement);
    }
    return true;
}

void config::parseLine(std::string line, unsigned long lineNumber, uniString::utf8& replacement) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::size_t const start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';' || line[start] == '[' ||
        line[start] == '#') {
        return;
    }
    std::size_t const separator = line.find_first_of("=\r", start);
    if (separator == std::string::npos) {
        m_deferredLogMessages.push_back("[CONFIG] Invalid statement on line " +
                                        stringUtil::tos(lineNumber));
        return;
    }

    uniString::utf8 name(line.begin() + start, line.begin() + separator);
    if (startsWithByteOrderMark(name)) {
        name.erase(0, 3);
    }
    // A per-stream key is key_N; without "_" it means stream 1. An index that is missing,
    // below 1 or above the list limit is refused below for per-stream keys.
    unsigned long index = 1;
    bool indexValid = true;
    bool const indexed = name.find('_') != uniString::utf8::npos;
    if (indexed) {
        std::vector<uniString::utf8> const pieces = stringUtil::tokenizer(name, '_');
        name = pieces.empty() ? uniString::utf8() : pieces[0];
        indexValid = false;
        if (pieces.size() >= 2) {
            int const number =
                configOptions::converted<int>(stringUtil::stripWhitespace(pieces[1]));
            indexValid = number >= 1 && static_cast<unsigned long>(number) <= maxStreamIndex;
            index = indexValid ? static_cast<unsigned long>(number) : 1;
        }
    }

    uniString::utf8 const key = stringUtil::toLower(stringUtil::stripWhitespace(name));
    auto const found = m_optionTable.find(key);
    if (found == m_optionTable.end()) {
        m_deferredLogMessages.push_back("[CONFIG] Invalid item on line " +
                                        stringUtil::tos(lineNumber) + whereInFile() + ": " +
                                        unknownKeyText(key));
        return;
    }
    accessor_t const& entry = found->second;
    if (!indexValid && (this->*entry.multi)()) {
        m_deferredLogMessages.push_back("[CONFIG] Invalid stream index on line " +
                                        stringUtil::tos(lineNumber) + " (must be 1 to " +
                                        stringUtil::tos(maxStreamIndex) + ")");
        return;
    }

    uniString::utf8 value =
        stringUtil::stripWhitespace(uniString::utf8(line.begin() + separator + 1, line.end()));
    if (key == "unique") {
        replacement = value;
    }
    if (takesUniqueText(key)) {
        std::size_t const dollar = value.find('$');
        if (dollar != uniString::utf8::npos) {
            value.replace(dollar, 1, replacement);
        }
    }
    if (key == "include") {
        readIncludes(value);
        return;
    }
    std::string const refusal = optionRules::refusal(key.hideAsString(), value.hideAsString());
    if (!refusal.empty()) {
        uniString::utf8 const written = indexed ? key + "_" + stringUtil::tos(index) : key;
        m_valueErrors.push_back("[CONFIG] Invalid value for " + written + " on line " +
                                stringUtil::tos(lineNumber) + whereInFile() + ": `" +
                                quotedValue(value) + "' " + refusal);
        return;
    }
    if (isTimeOut(key) && configOptions::converted<int>(value) < 1) {
        uniString::utf8 const fallback = (this->*entry.def)();
        m_deferredLogMessages.push_back(
            "[CONFIG] Invalid value for " + key + " on line " + stringUtil::tos(lineNumber) + " (" +
            stringUtil::tos(configOptions::converted<int>(value)) +
            "; a time-out must be 1 second or more) - using the default " + fallback);
        value = fallback;
    }
    (this->*entry.assign)(index, value);
}

uniString::utf8 config::unknownKeyText(uniString::utf8 const& key) const {
    std::vector<std::string> keys;
    for (auto const& entry : m_optionTable) {
        keys.push_back(entry.first.hideAsString());
    }
    std::string const nearest = optionRules::nearestKey(key.hideAsString(), keys);
    uniString::utf8 text = "`" + quotedValue(key) + "' is not an option";
    return nearest.empty() ? text : text + " (did you mean `" + nearest + "'?)";
}

uniString::utf8 config::whereInFile() const {
    // Line numbers count from 1 in every included file, so its lines name the file too.
    if (m_readStack.size() < 2) {
        return uniString::utf8();
    }
    return " of `" + m_readStack.back() + "'";
}

void config::readIncludes(uniString::utf8 const& pattern) {
    std::vector<std::string> matches = fileUtil::directoryFileList(pattern.hideAsString());
    std::sort(matches.begin(), matches.end());
    for (std::string const& match : matches) {
        if (std::find(m_readStack.begin(), m_readStack.end(), fileUtil::realPath(match)) !=
            m_readStack.end()) {
            m_deferredLogMessages.push_back("[CONFIG] Skipping include of `" + match +
                                            "' - the file is already being read");
            continue;
        }
        if (m_readStack.size() >= maxIncludeDepth) {
            m_deferredLogMessages.push_back("[CONFIG] Skipping include of `" + match +
                                            "' - includes nest deeper than " +
                                            stringUtil::tos(maxIncludeDepth) + " files");
            continue;
        }
        parseFile(match);
    }
}

bool config::load(uniString::utf8 const& path) {
    stackLock hold(m_lock);
    {
        std::lock_guard<std::mutex> holdPath(m_confFileLock);
        m_confFile.assign(1, path);
    }
    m_readStack.clear();
    bool const ok = parseFile(path);
    m_loaded = ok;
    if (ok) {
        noteUnusableRelayURLsLocked();
        if (!m_logFile.assigned()) {
            m_log.set(true);
        } else if (namesNoLogFile(logFile())) {
            m_log.set(false);
        }
    }
    return ok;
}

std::vector<uniString::utf8> config::parseArgs(std::vector<uniString::utf8> const& args) {
    if (args.empty()) {
        return {};
    }
    load(args.front());
    return std::vector<uniString::utf8>(args.begin() + 1, args.end());
}

bool config::fileReadable(uniString::utf8 const& path) const {
    return openConfigFile(path) != nullptr;
}

std::string config::unreadableReason(uniString::utf8 const& path) const {
    std::string why;
    return openConfigFile(path, &why) ? std::string() : why;
}
