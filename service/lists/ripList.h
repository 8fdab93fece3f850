// ripList: the reserved listener addresses of every stream and of the server as a whole
// (stream ID 0). A reserved listener is admitted to a full stream by pushing an ordinary one
// out, and a stream set to reserved addresses only admits no other. Built like the ban list,
// without mask and comment; addresses match by their exact text.
//
// One process-wide list, built during static initialisation; every operation is static,
// callable from any thread, and holds the list's own mutex for its whole run, file reading
// and writing included. Lock order: the configuration lock, then this one.
//
// Reserved-IP file: one address a line, each followed by "\n".
#pragma once

#include "foundation/uniString.h"

#include <memory>
#include <vector>

class ripList {
public:
    struct rip_t {
        uniString::utf8 IP;    // dotted text, as inet_ntop writes it
        unsigned long sid = 0; // 0 for the server-wide list

        rip_t() = default;
        rip_t(const uniString::utf8& ip, unsigned long sid_) : IP(ip), sid(sid_) {}
    };

    // Appends a copy of every entry of the stream, in insertion order.
    static void get(std::vector<rip_t>& out, unsigned long sid);
    // Whether an entry of the stream has exactly this IP text.
    static bool find(const uniString::utf8& ip, unsigned long sid);
    // Removes the first entry of the stream with this IP text, or with anyOfStream the first
    // entry of the stream; false when none matched.
    static bool remove(const uniString::utf8& ip, unsigned long sid, bool anyOfStream);
    // Removes every entry of the stream; returns how many went.
    static size_t removeAll(unsigned long sid);
    // Appends an entry; throws std::runtime_error "Invalid IP".
    static void add(const uniString::utf8& ip, unsigned long sid);
    // Reads a reserved-IP file into the stream's entries; a missing file adds nothing and is
    // no error. False when it failed; the failure is logged.
    static bool load(const uniString::utf8& file, unsigned long sid);
    // Writes the stream's entries to the file (deleting it when there are none), only for a
    // list whose last load succeeded. False when nothing was written; logged.
    static bool save(const uniString::utf8& file, unsigned long sid);

    // Forgets every entry and every load, as at process start.
    static void resetForTesting();

    class impl;

    ripList();
    ~ripList();
    ripList(const ripList&) = delete;
    ripList& operator=(const ripList&) = delete;

private:
    std::unique_ptr<impl> m_impl;
};
