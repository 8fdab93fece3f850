// ZELT_logger::consoleLogger_element: writes every log line to standard output and error lines
// to standard error. Runs only on the log writer thread.
#pragma once

#include "foundation/logElement.h"
#include "foundation/logMessage.h"
#include "foundation/uniString.h"

namespace ZELT_logger {

class consoleLogger_element : public logger_element<message> {
public:
    explicit consoleLogger_element(const uniString::utf8& name);
    ~consoleLogger_element() override;

    void install() override {}
    // One write() per line; throws std::runtime_error when the write fails.
    void log(const message& record) override;
    void uninstall() override {}

private:
    int m_out = 1;
    int m_err = 2;
    uniString::utf8 m_name; // kept with the element, not written anywhere
};

} // namespace ZELT_logger
