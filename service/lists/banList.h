// banList: the banned listener addresses of every stream and of the server as a whole
// (stream ID 0), each with an 8-bit mask over the last octet and a comment. The front door
// asks whether an address is banned, the administration lists, adds and removes entries, the
// start-up and the configuration reload load ban files, the shutdown saves them.
//
// One process-wide list, built during static initialisation; every operation is static,
// callable from any thread, and holds the list's own mutex for its whole run, file reading
// and writing included. Lock order: the configuration lock, then this one.
//
// Ban file: one entry a line, IP ";" mask ";" comment "\n". The mask m stands for the network
// mask 255.255.255.m, so 255 bans one address and 0 a whole a.b.c.0-255 range.
#pragma once

#include "foundation/uniString.h"

#include <memory>
#include <vector>

class banList {
public:
    struct ban_t {
        uniString::utf8 IP; // dotted text, as inet_ntop writes it
        unsigned int mask = 0;
        uniString::utf8 comment;
        unsigned long sid = 0; // 0 for the server-wide list

        ban_t() = default;
        ban_t(const uniString::utf8& ip, unsigned int mask_, const uniString::utf8& comment_,
              unsigned long sid_)
            : IP(ip), mask(mask_), comment(comment_), sid(sid_) {}
    };

    // Appends a copy of every entry of the stream, in insertion order.
    static void get(std::vector<ban_t>& out, unsigned long sid);
    // Appends copies of at most count entries of the stream, from its entry number first (0 for
    // its first), in insertion order; returns how many entries the stream has.
    static size_t getRange(std::vector<ban_t>& out, unsigned long sid, size_t first, size_t count);
    // Whether an entry of the stream covers the address.
    static bool find(const uniString::utf8& ip, unsigned long sid);
    // Whether an entry of the stream with exactly this mask covers the address.
    static bool find(const uniString::utf8& ip, unsigned int mask, unsigned long sid);
    // Removes the first entry with this IP text, mask and stream, or with anyOfStream the
    // first entry of the stream; false when none matched.
    static bool remove(const uniString::utf8& ip, unsigned int mask, unsigned long sid,
                       bool anyOfStream);
    // Removes every entry of the stream; returns how many went.
    static size_t removeAll(unsigned long sid);
    // Appends an entry. Throws std::runtime_error "Invalid IP", "Invalid mask" or "Invalid
    // comment" (a comment holding a line feed, a carriage return or ";").
    static void add(const uniString::utf8& ip, unsigned int mask, const uniString::utf8& comment,
                    unsigned long sid);
    // Reads a ban file into the stream's entries; a missing file adds nothing and is no error.
    // False when it failed; the failure is logged.
    static bool load(const uniString::utf8& file, unsigned long sid);
    // Writes the stream's entries to the file (deleting it when there are none). Only a list
    // whose last load succeeded is written, so a file that did not load cleanly is never
    // overwritten with part of its entries. False when nothing was written; logged.
    static bool save(const uniString::utf8& file, unsigned long sid);

    // Forgets every entry and every load, as at process start.
    static void resetForTesting();

    class impl;

    banList();
    ~banList();
    banList(const banList&) = delete;
    banList& operator=(const banList&) = delete;

private:
    std::unique_ptr<impl> m_impl;
};
