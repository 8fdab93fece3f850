// The ban and reserved-IP list operations that the configuration reload calls when a stream's
// streambanfile or streamripfile changes. The lists belong to the service core, which stands
// above the configuration; each list registers its two operations here when it is built
// (static initialisation) and withdraws them when it goes. Without a registered list the calls
// do nothing. Read from any thread; changed only during static initialisation and exit.
#pragma once

#include "foundation/uniString.h"

namespace configAccessLists {

struct list_t {
    // Reads a list file into a stream's list (stream 0: the server-wide list); never throws.
    void (*load)(uniString::utf8 const& file, unsigned long sid) = nullptr;
    // Removes every entry of a stream's list.
    void (*clear)(unsigned long sid) = nullptr;
};

void setBanList(list_t const& operations);
void setRipList(list_t const& operations);

void loadBanFile(uniString::utf8 const& file, unsigned long sid);
void clearBanList(unsigned long sid);
void loadRipFile(uniString::utf8 const& file, unsigned long sid);
void clearRipList(unsigned long sid);

} // namespace configAccessLists
