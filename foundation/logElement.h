// ZELT_logger::logger_element<M>, the abstract output of the logger. Elements run only on the
// log writer thread and need no lock of their own.
#pragma once

namespace ZELT_logger {

template <typename M> class logger_element {
public:
    // Called once when the element is added to a logger.
    virtual void install() = 0;
    // Writes one record; reports a failure by throwing a std::exception.
    virtual void log(const M& record) = 0;
    // log, with every exception swallowed.
    virtual void logNOTHROW(const M& record) {
        try {
            log(record);
        } catch (...) {
            // An element that fails on an error record stays silent.
        }
    }
    // Called once before the element is deleted.
    virtual void uninstall() = 0;
    // Starts a new output; nothing unless an element has one.
    virtual void rotate() {}
    virtual ~logger_element() = default;
};

} // namespace ZELT_logger
