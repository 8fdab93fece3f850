// The queued logger. Any thread makes a ZELT_logger::message and posts it with postMessage; the
// one log writer thread (messageThread) takes the records in posting order and hands each to
// the logger, which passes it to every log element (console, rotating file). Callers wait only
// for the queue's mutex, the innermost lock of the system. The logger and its elements are
// touched only by the log writer thread while it runs; elements are added before start().
#pragma once

#include <exception>
#include <vector>

#include "foundation/MT_queue.h"
#include "foundation/consoleLogger_element.h"
#include "foundation/fileLogger_element.h"
#include "foundation/logElement.h"
#include "foundation/logMessage.h"
#include "foundation/threading.h"

namespace ZELT_logger {

// Owns its elements from addElement on and hands every record to each of them in the order
// they were added.
template <typename M, typename E> class logger {
public:
    logger() = default;
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    ~logger() {
        uninstallElements();
        for (E* element : m_elements)
            delete element;
    }

    // Installs the element and takes it over. When install() throws the element stays with the
    // caller and the list is unchanged.
    void addElement(E* element) {
        m_elements.reserve(m_elements.size() + 1); // so that the append below cannot fail
        element->install();
        m_elements.push_back(element);
    }

    void uninstallElements() {
        for (E* element : m_elements) {
            try {
                element->uninstall();
            } catch (...) {
                // Uninstalling goes on for the other elements.
            }
        }
    }

    // Dispatch of one record; false only for the done record. Never throws.
    bool operator()(const M& record) {
        if (record.done())
            return false;
        if (record.rotate()) {
            for (E* element : m_elements)
                rotateQuietly(element);
            return true;
        }
        for (E* element : m_elements) {
            try {
                element->log(record);
            } catch (const std::exception& failure) {
                reportFailure(failure.what());
            } catch (...) {
                // Elements report failures as std::exception; anything else is not theirs.
            }
        }
        return true;
    }

private:
    static void rotateQuietly(E* element) {
        try {
            element->rotate();
        } catch (...) {
            // rotate() does not report; the element's next line tells.
        }
    }

    // A failing element does not stop logging: its failure goes to every element, itself
    // included, as an error record handed over directly.
    void reportFailure(const char* text) {
        try {
            const M failure = M::makeError(uniString::utf8(text));
            for (E* element : m_elements)
                element->logNOTHROW(failure);
        } catch (...) {
            // Out of memory for the error record: the record itself still goes on.
        }
    }

    std::vector<E*> m_elements;
};

} // namespace ZELT_logger

// The log writer's body: takes records from the queue and hands them to the handler until the
// handler returns false (the done record).
template <typename H, typename Q> class messageHandler {
public:
    typedef typename Q::value_type message_type;

    // The one entry point for every other thread.
    void postMessage(const message_type& record) { m_queue.push(record); }

    // The log writer thread's loop: 0 after the done record, -1 when the queue failed.
    int operator()() {
        try {
            for (;;) {
                const message_type record = m_queue.get();
                if (!m_handler(record))
                    return 0;
            }
        } catch (...) {
            return -1;
        }
    }

    // The handler, to add the elements before the thread starts.
    H& handler() { return m_handler; }

private:
    H m_handler;
    Q m_queue;
};

// The log writer thread object. The owner adds the elements to handler(), calls start(), and
// to stop posts the done record and joins. Destroying a writer whose thread still runs posts
// the done record and joins first, so the thread never runs on a destroyed queue or logger.
template <typename H, typename M>
class messageThread : public Tthread<messageHandler<H, MT_queue<M>>> {
public:
    messageThread() = default;
    ~messageThread() {
        if (!this->running())
            return;
        try {
            this->postMessage(M::makeDone());
        } catch (...) {
            // Only a failed queue mutex refuses the record, and the thread's own get() then
            // fails as well and ends the thread.
        }
        this->join();
    }
};
