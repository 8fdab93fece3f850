// Tests of the logger's dispatch and of the log writer thread: order, the done record, failing
// elements, records from many threads, and the console element as it sees real records.
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/consoleCapture.h"

using ZELT_logger::message;

namespace {

// Runs the logger and its writer thread mostly against elements that merely note their calls. A
// record goes straight into the logger, which hands it to the elements on the calling thread, or
// through postMessage() into a queue that the thread of a messageThread works off with the logger
// as its handler. The result is read from a journal of strings in call order. Where a journal is
// used, it is declared before the logger or writer, since elements still write to it while they
// are deleted.
typedef ZELT_logger::logger_element<message> element_t;
typedef ZELT_logger::logger<message, element_t> logger_t;
typedef messageThread<logger_t, message> writer_t;

std::string text(const uniString::utf8& u) {
    return u.hideAsString();
}

// A record without the field gives an empty string, so the end iterator is never dereferenced.
std::string msgOf(const message& m) {
    auto it = m.getFields().find(uniString::utf8("msg"));
    return it == m.getFields().end() ? std::string() : text(it->second);
}

// Records every call into a journal shared by the test (the journal outlives the element).
class recordingElement : public element_t {
public:
    recordingElement(std::string name, std::vector<std::string>& journal)
        : m_name(std::move(name)), m_journal(journal) {}
    // The entry makes visible when an element is deleted, and so who owns it.
    ~recordingElement() override { m_journal.push_back(m_name + " deleted"); }

    // Throws before writing to the journal, so an install that fails leaves no entry.
    void install() override {
        if (failInstall)
            throw std::runtime_error("no install");
        m_journal.push_back(m_name + " installed");
    }
    // Writes the entry before it throws, so the journal also shows the calls that failed.
    void log(const message& record) override {
        m_journal.push_back(m_name + " " + record.typeAsChar() + " " + msgOf(record));
        if (failLog)
            throw std::runtime_error(m_name + " failed");
    }
    void uninstall() override { m_journal.push_back(m_name + " uninstalled"); }
    void rotate() override { m_journal.push_back(m_name + " rotated"); }

    bool failInstall = false;
    bool failLog = false;

private:
    std::string m_name;
    std::vector<std::string>& m_journal;
};

} // namespace

TEST(logger, dispatchHandsEachRecordToEveryElementInOrder) {
    std::vector<std::string> journal;
    {
        logger_t log;
        // Install runs inside addElement(). From then on the logger owns the element and deletes
        // it, so the test has no delete of its own.
        log.addElement(new recordingElement("A", journal));
        log.addElement(new recordingElement("B", journal));
        EXPECT_TRUE(log(message::makeInfo("one")));
        EXPECT_TRUE(log(message(message::typeRotate, message::fields_t())));
        // False tells the caller to stop. The done record itself leaves no journal entry; the
        // uninstall and delete entries come when the logger is destroyed at the end of the block,
        // all uninstalls before the first delete.
        EXPECT_FALSE(log(message::makeDone()));
    }
    const std::vector<std::string> expected = {
        "A installed", "B installed",   "A I one",       "B I one",   "A rotated",
        "B rotated",   "A uninstalled", "B uninstalled", "A deleted", "B deleted"};
    EXPECT_EQ(expected, journal);
}

TEST(logger, failingElementBecomesAnErrorRecordForAllAndTheRecordGoesOn) {
    std::vector<std::string> journal;
    logger_t log;
    // The pointer is kept only to set the flag; once added, the element belongs to the logger.
    auto* file = new recordingElement("file", journal);
    file->failLog = true;
    log.addElement(file);
    log.addElement(new recordingElement("console", journal));
    // Drops the two install entries, so the comparison starts with the record.
    journal.clear();
    EXPECT_TRUE(log(message::makeWarning("text")));
    // The failing element gets the error record too, fails again and stays silent.
    const std::vector<std::string> expected = {"file W text", "file E file failed",
                                               "console E file failed", "console W text"};
    // The warning fails in the file element, and the error record goes to both elements before the
    // console sees the warning. That is why the console has its "E" entry first. The second
    // failure must not produce yet another error record, or the two would feed each other without
    // end.
    EXPECT_EQ(expected, journal);
}

TEST(logger, elementWhoseInstallFailsStaysWithTheCaller) {
    std::vector<std::string> journal;
    logger_t log;
    // Keeps ownership here, because addElement() is going to throw. If the logger held on to the
    // pointer as well, the element would be deleted twice.
    std::unique_ptr<recordingElement> broken(new recordingElement("broken", journal));
    broken->failInstall = true;
    EXPECT_THROW(log.addElement(broken.get()), std::runtime_error);
    EXPECT_TRUE(log(message::makeInfo("x")));
    // Neither an install nor the record "x" was noted, so the element was not kept in the list.
    EXPECT_TRUE(journal.empty());
} // the caller deletes it; the logger must not

TEST(messageThread, recordsPostedBeforeStartAreWrittenInOrderWithTheirStamps) {
    std::vector<std::string> journal;
    writer_t writer;
    // Added before start(), so install runs on the test's thread and is the first entry.
    writer.handler().addElement(new recordingElement("E", journal));
    const message early = message::makeInfo("early");
    writer.postMessage(early);
    writer.postMessage(message::makeDebug("second"));
    writer.start();
    // Ends the thread's work at this place in the queue; the record posted behind it is not
    // written.
    writer.postMessage(message::makeDone());
    writer.postMessage(message::makeInfo("too late"));
    // The journal has no lock of its own, so it may be read only once the writer thread has ended.
    writer.join();
    const std::vector<std::string> expected = {"E installed", "E I early", "E D second"};
    // The writer still exists at this point, so there is no uninstall entry yet.
    EXPECT_EQ(expected, journal);
}

TEST(messageThread, recordsFromManyThreadsArriveInPostingOrderNoneLost) {
    constexpr int threads = 8;
    constexpr int perThread = 400;
    std::vector<std::string> journal;
    std::vector<std::string> posted;
    ZELT_namespace::mutex postingOrder; // makes the global posting order observable
    {
        writer_t writer;
        writer.handler().addElement(new recordingElement("E", journal));
        writer.start();
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    const std::string msg = std::to_string(t) + "/" + std::to_string(i);
                    // Posting and noting happen under one lock. Without it another thread could
                    // get in between, and the noted order would differ from the order in the
                    // queue.
                    stackLock guard(postingOrder);
                    writer.postMessage(message::makeInfo(uniString::utf8(msg)));
                    posted.push_back("E I " + msg);
                }
            });
        for (auto& p : posters)
            p.join();
        // Posted after all posters were joined, so no record can end up behind it and get lost.
        writer.postMessage(message::makeDone());
        writer.join();
    }
    // 8 * 400 = 3200 records plus install, uninstall and delete make 3203. The size is asserted
    // first because the iterator arithmetic below needs at least three entries.
    ASSERT_EQ(static_cast<size_t>(threads * perThread + 3), journal.size());
    EXPECT_EQ("E installed", journal.front());
    const std::vector<std::string> written(journal.begin() + 1, journal.end() - 2);
    EXPECT_EQ(posted, written);
    EXPECT_EQ("E uninstalled", journal[journal.size() - 2]);
    EXPECT_EQ("E deleted", journal.back());
}

TEST(messageThread, destroyingARunningWriterWritesWhatWasQueuedAndJoins) {
    std::vector<std::string> journal;
    {
        writer_t writer;
        writer.handler().addElement(new recordingElement("E", journal));
        writer.start();
        writer.postMessage(message::makeInfo("last words"));
    } // no done record, no join: the destructor must not hang nor outlive the queue
    // The queued record comes before the uninstall: the destructor lets the queue run empty and
    // ends the thread before the elements go.
    const std::vector<std::string> expected = {"E installed", "E I last words", "E uninstalled",
                                               "E deleted"};
    EXPECT_EQ(expected, journal);
}

TEST(messageThread, consoleGetsErrorLinesOnStandardErrorAndTheRestOnStandardOutput) {
    consoleCapture console;
    std::string stamps;
    {
        writer_t writer;
        writer.handler().addElement(new ZELT_logger::consoleLogger_element("kx_rado2"));
        const message records[] = {message::makeInfo("<***>\tLogger startup"),
                                   message::makeError("bad thing"), message::makeWarning("w"),
                                   message::makeDebug("d")};
        for (const auto& r : records) {
            // The records wait in the queue until start(), yet they must appear with the stamps of
            // their making.
            writer.postMessage(r);
            // Each stamp takes 19 characters and the separator one, so record i begins at i * 20;
            // stamp(2) is read from position 40.
            stamps += text(r.getTimestamp()) + "|";
        }
        writer.start();
        writer.postMessage(message::makeDone());
        writer.join();
    }
    console.release();
    const auto stamp = [&](int i) { return stamps.substr(i * 20, 19); };
    // The error, record 1, is missing from this stream, while records 0, 2 and 3 keep their order.
    EXPECT_EQ(stamp(0) + "\tI\tmsg:<***>\tLogger startup\n" + stamp(2) + "\tW\tmsg:w\n" + stamp(3) +
                  "\tD\tmsg:d\n",
              console.out());
    EXPECT_EQ(stamp(1) + "\tE\tmsg:bad thing\n", console.err());
}
