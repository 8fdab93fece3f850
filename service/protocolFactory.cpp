// The registered protocol makers. Set at process start (main thread), read by network threads.
#include "service/protocolFactory.h"

#include <utility>

namespace protocolFactory {

namespace {
// A function-local static is built on the first call, so registration works whatever the order in
// which other files' globals are constructed. It starts as an empty std::function, which tests
// false until a maker is set.
RTMPClientMaker& rtmpClient() {
    static RTMPClientMaker maker;
    return maker;
}
quil2SourceMaker& quil2Source() {
    static quil2SourceMaker maker;
    return maker;
}
HTTPStyleMaker& httpStyle() {
    static HTTPStyleMaker maker;
    return maker;
}
larkspanSourceMaker& larkspanSource() {
    static larkspanSourceMaker maker;
    return maker;
}
} // namespace

// A later call replaces the earlier maker. The assignment takes no lock, so it must not overlap a
// make call on another thread.
void setRTMPClientMaker(RTMPClientMaker maker) {
    rtmpClient() = std::move(maker);
}

void setQuil2SourceMaker(quil2SourceMaker maker) {
    quil2Source() = std::move(maker);
}

void setHTTPStyleMaker(HTTPStyleMaker maker) {
    httpStyle() = std::move(maker);
}

void setLarkspanSourceMaker(larkspanSourceMaker maker) {
    larkspanSource() = std::move(maker);
}

runnable* makeRTMPClient(const peer_t& peer, unsigned char firstByte) {
    // Calling an empty std::function would throw std::bad_function_call, so it is tested first.
    return rtmpClient() ? rtmpClient()(peer, firstByte) : nullptr;
}

runnable* makeQuil2Source(const peer_t& peer, const unsigned char* data, unsigned long length,
                          bool quillon20) {
    // The arguments, quillon20 included, go to the maker unexamined.
    return quil2Source() ? quil2Source()(peer, data, length, quillon20) : nullptr;
}

runnable* makeHTTPStyle(const peer_t& peer, const std::string& requestLine, int protocolMask) {
    return httpStyle() ? httpStyle()(peer, requestLine, protocolMask) : nullptr;
}

runnable* makeLarkspanSource(const peer_t& peer, const uniString::utf8& passwordLine) {
    return larkspanSource() ? larkspanSource()(peer, passwordLine) : nullptr;
}

} // namespace protocolFactory
