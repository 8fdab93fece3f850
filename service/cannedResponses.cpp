// The canned protocol replies and the relay user-agent test. The texts are literals, so their
// lengths are fixed at compile time; any thread may read them.
#include "service/cannedResponses.h"

#include "foundation/stringUtil.h"

namespace {
// Keeps the fixed reply texts, pairing each with a length that lengthOf counts up to, but not
// including, the null byte. Three of the texts are printf formats that a caller must fill in
// before sending; the others can go out as they stand. The header's extern declarations come first
// and give these const arrays external linkage. The relay test shares nothing with the texts.
constexpr unsigned long lengthOf(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}
} // namespace

// The compiler sets the date when it compiles this one source file, so buildDate and the notices
// below agree, but rebuilding other files alone leaves it unchanged.
const char* buildDate() {
    return __DATE__;
}

const char MSG_INVALID_PASSWORD[] = "invalid password\r\n";
const char MSG_OK2[] = "OK2\r\nicy-caps:11\r\n\r\n";
const char MSG_ICY_401[] =
    "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Larkspan Vantor/mac v" __DATE__
    "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
const char MSG_ICY_503[] = "ICY 503 Server Full\r\nicy-notice1:<BR>Larkspan Vantor/mac v" __DATE__
                           "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n";
const char MSG_ICY_200[] =
    "ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"http://www.tunewell.example/\">"
    "Tunewell</a><BR>\r\nicy-notice2:Larkspan Vantor/mac v" __DATE__ "<BR>\r\n";
// The WWW-authenticate line is what makes a browser ask for a name and password; without it the
// user just sees a failure.
const char MSG_HTTP_401[] =
    "HTTP/1.0 401 Unauthorized\r\nServer: Larkspan Vantor\r\n"
    "WWW-authenticate: basic realm=\"Larkspan Server\"\r\nContent-type: text/html\r\n\r\n";
const char MSG_HTTP_200_HTML[] = "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n";
const char MSG_HTTP_404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
const char MSG_HTTP_503[] = "HTTP/1.1 503 Server limit reached\r\n\r\n";
const char MSG_QUIL20_200[] =
    "HTTP/1.1 200 OK\r\nServer: Quillon 2.0\r\nContent-Type: misc/quillon\r\nicy-pub: %s\r\n"
    "Quillon-Max-Msg: %d\r\nQuillon-SID: %d\r\nQuillon-Avg-Bitrate: %d\r\n"
    "Quillon-Max-Bitrate: %d\r\n\r\n";
// The arguments are not in the order of MSG_QUIL20_200: Max-Msg follows the three strings here,
// but precedes SID there. A mismatched order would read a number as a string pointer.
const char MSG_QUIL21_200[] =
    "HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\nContent-Type: misc/quillon\r\n"
    "icy-pub: %s\r\nQuillon-SID: %d\r\nQuillon-Bitrate: %d\r\nQuillon-Title: %s\r\n"
    "Quillon-Genre: %s\r\nQuillon-URL: %s\r\nQuillon-Max-Msg: %d\r\nQuillon-Class-Type: %X\r\n\r\n";
// Without its two %s the text has 178 bytes, so 1024 bytes with the final null hold an address of
// at most 422 bytes (178 + 2 * 422 + 1 = 1023).
const char MSG_HTTP_302[] =
    "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\nLocation: %s\r\n\r\n"
    "<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\"%s\">HERE</a> for "
    "redirect.</BODY></HTML>";

// Counts 18 here: 16 letters and blanks plus CR LF.
const unsigned long MSG_INVALID_PASSWORD_LEN = lengthOf(MSG_INVALID_PASSWORD);
const unsigned long MSG_OK2_LEN = lengthOf(MSG_OK2);
const unsigned long MSG_ICY_401_LEN = lengthOf(MSG_ICY_401);
const unsigned long MSG_ICY_503_LEN = lengthOf(MSG_ICY_503);
const unsigned long MSG_ICY_200_LEN = lengthOf(MSG_ICY_200);
const unsigned long MSG_HTTP_401_LEN = lengthOf(MSG_HTTP_401);
const unsigned long MSG_HTTP_200_HTML_LEN = lengthOf(MSG_HTTP_200_HTML);
const unsigned long MSG_HTTP_404_LEN = lengthOf(MSG_HTTP_404);
const unsigned long MSG_HTTP_503_LEN = lengthOf(MSG_HTTP_503);
// For a format this is the template's length, with each %s or %d counted as two bytes, not the
// length of the finished reply.
const unsigned long MSG_QUIL20_200_LEN = lengthOf(MSG_QUIL20_200);
const unsigned long MSG_QUIL21_200_LEN = lengthOf(MSG_QUIL21_200);
const unsigned long MSG_HTTP_302_LEN = lengthOf(MSG_HTTP_302);

bool isUserAgentRelay(const uniString::utf8& userAgent) {
    // Must stay in lower case, since it is searched for in a lower-cased copy: "Larkspan
    // Vantor/mac" matches, an empty user agent does not.
    static const uniString::utf8 word("larkspan");
    return stringUtil::toLower(userAgent).find(word) != uniString::utf8::npos;
}
