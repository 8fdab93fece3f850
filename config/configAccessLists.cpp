// The registered list operations and their forwarders. Plain function pointers with constant
// initialisation, so a list may register itself during static initialisation in any order.
#include "config/configAccessLists.h"

namespace configAccessLists {

namespace {

list_t banOperations;
list_t ripOperations;

} // namespace

void setBanList(list_t const& operations) {
    banOperations = operations;
}
void setRipList(list_t const& operations) {
    ripOperations = operations;
}

void loadBanFile(uniString::utf8 const& file, unsigned long sid) {
    if (banOperations.load) {
        banOperations.load(file, sid);
    }
}

void clearBanList(unsigned long sid) {
    if (banOperations.clear) {
        banOperations.clear(sid);
    }
}

void loadRipFile(uniString::utf8 const& file, unsigned long sid) {
    if (ripOperations.load) {
        ripOperations.load(file, sid);
    }
}

void clearRipList(unsigned long sid) {
    if (ripOperations.clear) {
        ripOperations.clear(sid);
    }
}

} // namespace configAccessLists
