// The console log element: standard output for every line, standard error for "E" lines. Runs
// on the log writer thread; it owns no descriptor (the process's 1 and 2 are never closed).
#include "foundation/consoleLogger_element.h"

#include <unistd.h>

#include <stdexcept>

#include "foundation/throwEx.h"

namespace ZELT_logger {

consoleLogger_element::consoleLogger_element(const uniString::utf8& name) : m_name(name) {}

consoleLogger_element::~consoleLogger_element() {
    m_out = -1;
    m_err = -1;
}

void consoleLogger_element::log(const message& record) {
    const uniString::utf8 line = logLine(record);
    const int fd = (record.getType() == message::typeError) ? m_err : m_out;
    // A short write is not continued: a line goes out in one piece or in part, never twice.
    if (fd == -1 || write(fd, line.data(), line.size()) == -1)
        throwEx<std::runtime_error>(
            "virtual void ZELT_logger::consoleLogger_element::log(const ZELT_logger::message&)"
            " Error writing to console");
}

} // namespace ZELT_logger
