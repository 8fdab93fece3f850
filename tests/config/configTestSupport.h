// Test helpers of the configuration tests: a log writer that keeps the texts of the records
// posted while it runs, an option read by key through the option table, and a scoped change
// of the working directory. Each is used on the test's own thread.
#pragma once

#include "config/config.h"
#include "foundation/logElement.h"
#include "foundation/logMessage.h"
#include "service/logWriter.h"

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// While it lives, every posted record reaches it as "<type letter> <text>".
class logCapture {
public:
    logCapture() : m_writer(new logWriter_t) {
        m_writer->handler().addElement(new element(m_lines));
        m_writer->start();
        logWriter.store(m_writer.get());
    }
    ~logCapture() { stop(); }
    logCapture(logCapture const&) = delete;
    logCapture& operator=(logCapture const&) = delete;

    // Stops the writer (all records posted so far are written) and gives the lines.
    std::vector<std::string> const& lines() {
        stop();
        return m_lines;
    }

private:
    class element : public ZELT_logger::logger_element<ZELT_logger::message> {
    public:
        explicit element(std::vector<std::string>& lines) : m_lines(lines) {}
        void install() override {}
        void uninstall() override {}
        void log(ZELT_logger::message const& record) override {
            auto const text = record.getFields().find("msg");
            m_lines.push_back(
                std::string(1, record.typeAsChar()) + " " +
                (text == record.getFields().end() ? std::string() : text->second.hideAsString()));
        }

    private:
        std::vector<std::string>& m_lines;
    };

    void stop() {
        if (!m_writer) {
            return;
        }
        logWriter.store(nullptr);
        m_writer->postMessage(ZELT_logger::message::makeDone());
        m_writer->join();
        m_writer.reset();
    }

    std::vector<std::string> m_lines;
    std::unique_ptr<logWriter_t> m_writer;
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
