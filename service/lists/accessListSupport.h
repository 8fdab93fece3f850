// What the ban list and the reserved-IP list share: the address text rule, and entryStore, the
// entries of every stream with their lock, the record of which loads succeeded, and the
// reading and writing of a list file. Each list supplies its texts, how a file line becomes an
// entry and how an entry is written. An entryStore holds its own lock for the whole run of each
// operation, file reading and writing included; any thread.
#pragma once

#include "foundation/logPosting.h"
#include "foundation/threading.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace accessListSupport {

// A dotted IPv4 address as inet_pton reads it (four decimal parts, no leading zeros), neither
// 0.0.0.0 nor 255.255.255.255. On true, hostOrder holds the address in host byte order and
// canonical its dotted text as inet_ntop writes it.
bool parseAddress(const uniString::utf8& text, uint32_t& hostOrder, uniString::utf8& canonical);

// The texts a list logs and throws, each the fixed start of its line; "+" marks what follows.
struct listTexts_t {
    const char* noFile;       // an empty file name
    const char* readError;    // + file
    const char* loaded;       // + count + " IP" or " IP's" + " (" + stream + ")"
    const char* notSaved;     // + file + " not saved because list (" + stream + ") did not ..."
    const char* openError;    // + file + " for writing"
    const char* writeError;   // alone
    const char* replaceError; // + file + " because " + the reason
    const char* foreignFile;  // + file + ": " + why it is not the server's own
};

// The steps of entryStore that need no entry type.
namespace detail {

// Runs work; an exception it throws is logged as an error and gives false.
bool logFailure(const std::function<void()>& work);

// Throws tagged_error texts.noFile for an empty file name.
void requireFileName(const uniString::utf8& file, const listTexts_t& texts);

// Reads a list file line by line and hands take each line, cleaned (a leading UTF-8 byte-order
// mark and the surrounding white space removed), with its number from 1; a line longer than
// the read buffer arrives as several. False, reading nothing, when the file cannot be opened.
// Throws tagged_error texts.foreignFile + file + the reason, reading nothing, for a file that
// belongs to another user or that its group or others may write (someone else could have put
// entries in it), texts.readError + file when reading fails, and what take throws; the file is
// closed either way.
bool readLines(const uniString::utf8& file, const listTexts_t& texts,
               const std::function<void(const std::string& line, unsigned long number)>& take);

// Writes bytes to the file through the temporary file "<file>.tmp" and a rename, so that a
// failure leaves the old file as it was; the new file keeps the old one's permissions. Empty
// bytes delete the file instead (a missing file is fine). Throws tagged_error with the texts,
// also (texts.foreignFile) for an old file that readLines would refuse.
void writeListFile(const uniString::utf8& file, const std::string& bytes, const listTexts_t& texts);

// The texts of the loaded count and of a refused save.
uniString::utf8 loadedText(const listTexts_t& texts, unsigned long count, unsigned long sid);
uniString::utf8 notSavedText(const listTexts_t& texts, const uniString::utf8& file,
                             unsigned long sid);

} // namespace detail

// The entries of one list, each with its stream ID in a member sid (0 for the server-wide
// list), in insertion order, with an index of the keys each entry registers (keysOf; the first
// key is the entry's identity, by which a load skips an entry already listed). Loading is linear
// in the file and a look-up (lookUp) does not grow with the list; listing and removing walk it.
template <typename Entry> class entryStore {
public:
    typedef std::function<std::vector<std::string>(const Entry&)> keysOf_t;

    entryStore(const listTexts_t& texts, keysOf_t keysOf)
        : m_texts(texts), m_keysOf(std::move(keysOf)) {}

    // Appends a copy of every entry of the stream.
    template <typename Out> void get(std::vector<Out>& out, unsigned long sid) {
        stackLock guard(m_lock);
        for (const Entry& entry : m_entries) {
            if (entry.sid == sid) {
                out.push_back(entry);
            }
        }
    }

    // Appends copies of at most count entries of the stream, from its entry number first (0 for
    // its first); returns how many entries the stream has.
    template <typename Out>
    size_t getRange(std::vector<Out>& out, unsigned long sid, size_t first, size_t count) {
        stackLock guard(m_lock);
        size_t number = 0;
        for (const Entry& entry : m_entries) {
            if (entry.sid != sid) {
                continue;
            }
            if (number >= first && number - first < count) {
                out.push_back(entry);
            }
            ++number;
        }
        return number;
    }

    // look(has) under the lock, where has(key) tells whether some entry registered the key.
    template <typename Look> bool lookUp(Look look) {
        stackLock guard(m_lock);
        return look([this](const std::string& key) { return m_index.count(key) != 0; });
    }

    // Removes the first entry that matches; false when none does.
    template <typename Pred> bool removeFirst(Pred matches) {
        stackLock guard(m_lock);
        for (auto at = m_entries.begin(); at != m_entries.end(); ++at) {
            if (matches(*at)) {
                unindex(*at);
                m_entries.erase(at);
                return true;
            }
        }
        return false;
    }

    // Removes every entry of the stream; returns how many went.
    size_t removeAll(unsigned long sid) {
        stackLock guard(m_lock);
        size_t removed = 0;
        for (auto at = m_entries.begin(); at != m_entries.end();) {
            if (at->sid == sid) {
                unindex(*at);
                at = m_entries.erase(at);
                ++removed;
            } else {
                ++at;
            }
        }
        return removed;
    }

    void add(const Entry& entry) {
        stackLock guard(m_lock);
        append(entry, m_keysOf(entry));
    }

    // Reads a list file into the stream's entries: readLine(line, number, entry) fills the entry
    // from a cleaned line or returns false to skip it (it logs why) or throws to stop the load;
    // an entry whose identity is already listed is skipped. A missing file adds nothing and
    // counts as loaded; a failure is logged and gives false, and the stream's list then counts
    // as not loaded, keeping what was read up to the failure.
    template <typename ReadLine>
    bool load(const uniString::utf8& file, unsigned long sid, ReadLine readLine) {
        return detail::logFailure([&] {
            detail::requireFileName(file, m_texts);
            stackLock guard(m_lock);
            // Marked sound again only once the whole file was read.
            m_loads[sid] = loadState::damaged;
            unsigned long count = 0;
            const bool present = detail::readLines(
                file, m_texts, [&](const std::string& line, unsigned long number) {
                    Entry entry;
                    entry.sid = sid;
                    if (!readLine(line, number, entry)) {
                        return;
                    }
                    std::vector<std::string> keys = m_keysOf(entry);
                    if (m_index.count(keys.front()) != 0) {
                        return;
                    }
                    append(entry, keys);
                    ++count;
                });
            m_loads[sid] = loadState::loaded;
            if (present) {
                logInfo(detail::loadedText(m_texts, count, sid));
            }
        });
    }

    // Writes the stream's entries, each as format(entry) gives it, to the file (deleting it when
    // there are none). Only a list whose last load succeeded is written, so a file that did not
    // load cleanly is never overwritten with part of its entries. False when nothing was
    // written; logged.
    template <typename Format>
    bool save(const uniString::utf8& file, unsigned long sid, Format format) {
        bool saved = false;
        const bool ok = detail::logFailure([&] {
            detail::requireFileName(file, m_texts);
            stackLock guard(m_lock);
            const auto state = m_loads.find(sid);
            if (state == m_loads.end() || state->second != loadState::loaded) {
                logWarning(detail::notSavedText(m_texts, file, sid));
                return;
            }
            std::string bytes;
            for (const Entry& entry : m_entries) {
                if (entry.sid == sid) {
                    bytes += format(entry);
                }
            }
            detail::writeListFile(file, bytes, m_texts);
            saved = true;
        });
        return ok && saved;
    }

    // Forgets every entry and every load.
    void reset() {
        stackLock guard(m_lock);
        m_entries.clear();
        m_index.clear();
        m_loads.clear();
    }

private:
    // Whether the last load of a stream's list read its whole file.
    enum class loadState { loaded, damaged };

    void append(const Entry& entry, const std::vector<std::string>& keys) {
        m_entries.push_back(entry);
        for (const std::string& key : keys) {
            ++m_index[key];
        }
    }

    void unindex(const Entry& entry) {
        for (const std::string& key : m_keysOf(entry)) {
            const auto at = m_index.find(key);
            if (at != m_index.end() && --at->second == 0) {
                m_index.erase(at);
            }
        }
    }

    const listTexts_t m_texts;
    const keysOf_t m_keysOf;
    ZELT_namespace::mutex m_lock;
    std::list<Entry> m_entries;
    // How many entries registered each key (add does not refuse a duplicate).
    std::unordered_map<std::string, unsigned long> m_index;
    std::map<unsigned long, loadState> m_loads;
};

} // namespace accessListSupport
