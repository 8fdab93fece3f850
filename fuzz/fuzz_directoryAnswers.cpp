// Fuzz target: the directory's answers as both directory clients read them, and the answer
// texts of their HTTP client (status line, header line, chunk size, content length, redirect).
// Input: a first byte choosing the command answered, then the answer body.
#include "directory/webClientText.h"
#include "directory/yp1.h"
#include "directory/yp2.h"
#include "foundation/urlUtils.h"

#include <exception>

namespace {

// The clients' answer readers are theirs alone; these stand-ins call them.
class yp2Reader : public yp2 {
public:
    using yp2::gotResponse;
};
class yp1Reader : public yp1 {
public:
    using yp1::gotResponse;
};

void clientTexts(const uniString::utf8& line) {
    int code = 0;
    uniString::utf8 reason;
    webClientText::parseStatusLine(line, code, reason);
    uniString::utf8 name;
    uniString::utf8 value;
    webClientText::splitHeaderLine(line, name, value);
    std::uint64_t chunk = 0;
    std::string shown;
    webClientText::parseChunkSize(line, chunk, shown);
    webClientText::parseContentLength(line);
    webClientText::maskAuthhash(line);
    webClientText::redirectTarget target;
    webClientText::resolveRedirect(line, "yp.example", 80, "/yp2", "yp.example", target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<unsigned char> body(data + 1, data + size);
    webClient::response answer;
    answer.code = 200;
    answer.body = body;
    {
        yp2Reader directory;
        const urlUtils::urlBuilder url("127.0.0.1", "8000", "/stream/1");
        yp2::add(1, "hash", 128, url, 32, "audio/mpeg", "", "source");
        webClient::request r;
        r.userData2 = 1;
        r.userData3 = data[0] % 3;
        try {
            directory.gotResponse(r, answer);
        } catch (const std::exception&) {
            // an answer the client refuses (and would send again)
        }
    }
    {
        yp1Reader directory;
        webClient::request r;
        static const char* paths[] = {"/addsrv", "/tchsrv", "/remsrv"};
        r.path = paths[data[0] % 3];
        try {
            directory.gotResponse(r, answer);
        } catch (const std::exception&) {
            // an answer the client refuses
        }
    }
    clientTexts(uniString::utf8(body.begin(), body.end()));
    return 0;
}
