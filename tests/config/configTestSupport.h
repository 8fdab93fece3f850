// Test helpers of the configuration tests: the texts of the records logged while a capture
// runs, an option read by key through the option table, and a scoped change of the working
// directory. Each is used on the test's own thread.
#pragma once

#include "config/config.h"
#include "tests/support/logCapture.h"

#include <string>
#include <unistd.h>
#include <vector>

// While it lives, the records posted reach a log writer of its own; lines() stops the writer
// (all records posted so far are written) and gives them as "<type letter> <text>".
class logCapture {
public:
    std::vector<std::string> const& lines() {
        m_capture.stop();
        m_lines = m_capture.typedTexts();
        return m_lines;
    }

private:
    kxtest::logCapture m_capture;
    std::vector<std::string> m_lines;
};

// The option's value at the index as text, found by file key.
inline std::string fetchOption(config const& c, std::string const& key, unsigned long index = 0) {
    config::accessor_t const& entry = c.optionTable().at(uniString::utf8(key));
    return (c.*entry.fetch)(index).hideAsString();
}

inline std::vector<std::string> asStrings(std::vector<uniString::utf8> const& texts) {
    std::vector<std::string> result;
    for (auto const& text : texts) {
        result.push_back(text.hideAsString());
    }
    return result;
}

// Runs the scope in another working directory.
class workingDirectory {
public:
    explicit workingDirectory(std::string const& path) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer)) {
            m_saved = buffer;
        }
        m_ok = ::chdir(path.c_str()) == 0;
    }
    ~workingDirectory() {
        if (!m_saved.empty()) {
            (void)!::chdir(m_saved.c_str());
        }
    }
    workingDirectory(workingDirectory const&) = delete;
    workingDirectory& operator=(workingDirectory const&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok = false;
};
