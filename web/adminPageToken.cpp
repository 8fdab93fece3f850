// The administration's page token. Pure over the configuration's passwords; any network thread.
#include "web/adminPageToken.h"

#include "foundation/hmacSha256.h"
#include "foundation/stringUtil.h"
#include "web/adminAuthentication.h"

#include <string>

namespace adminPageToken {

namespace {

// Derives a keyed token from a stream, a day number and the current admin passwords, checks a text
// against it, and writes it into the links and forms of a finished page. Issuing and checking both
// go through tokenOf, so no issued token has to be stored and the two cannot drift apart.
// signLinks splits an answer into head and body, lets signBody rewrite the body in one forward
// pass, then corrects the length in the head. Which modes count as state-changing is the caller's
// decision, passed in as changesState.
constexpr long secondsADay = 86400;
// Half of the 64 hexadecimal digits of an HMAC-SHA-256. valid checks the length of a received text
// against the same constant.
constexpr size_t tokenDigits = 32;

uniString::utf8 tokenOf(int stream, long day) {
    const adminAuthentication::passwords_t passwords =
        adminAuthentication::currentPasswords(stream);
    // Without an admin password the source password administers: it keys the token then.
    const uniString::utf8& server = passwords.serverAdminPassword.empty()
                                        ? passwords.serverPassword
                                        : passwords.serverAdminPassword;
    // The line break keeps the two passwords apart: without it "ab" with "c" and "a" with "bc"
    // would give the same key.
    const std::string key =
        server.hideAsString() + "\n" + passwords.streamAdminPassword.hideAsString();
    // The colons serve the same purpose here: stream 1 on day 23 and stream 12 on day 3 would
    // otherwise both end in "123".
    const std::string message =
        "admin page token:" + stringUtil::tos(stream) + ":" + stringUtil::tos(day);
    return uniString::utf8(hmacSha256::hex(hmacSha256::hmac(key, message)).substr(0, tokenDigits));
}

// Equal texts, compared in a time that does not tell where they differ.
bool sameText(const uniString::utf8& a, const uniString::utf8& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Equal bytes give 0, and a bit once set in differ stays set, so the loop runs to the end
        // wherever the texts differ.
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

// The value of the "mode" parameter of an address's query, empty when it has none.
uniString::utf8 modeOf(const std::string& address) {
    const size_t query = address.find('?');
    if (query == std::string::npos) {
        return uniString::utf8();
    }
    size_t at = query + 1;
    while (at < address.size()) {
        size_t end = address.find('&', at);
        if (end == std::string::npos) {
            end = address.size();
        }
        // Compared only where a parameter starts, so "xmode=" does not match. In
        // "admin.cgi?sid=1&mode=viewban" the first round moves at from 10 to 16, and the second
        // returns "viewban".
        if (address.compare(at, 5, "mode=") == 0) {
            return uniString::utf8(address.substr(at + 5, end - at - 5));
        }
        at = end + 1;
    }
    return uniString::utf8();
}

} // namespace

uniString::utf8 forStream(int stream, time_t now) {
    // Whole days since the epoch, so the token changes at midnight UTC, not local time: 172799 is
    // still day 1, 172800 is day 2.
    return tokenOf(stream, static_cast<long>(now / secondsADay));
}

bool valid(int stream, const uniString::utf8& text, time_t now) {
    if (text.size() != tokenDigits) {
        return false;
    }
    const long day = static_cast<long>(now / secondsADay);
    // Both are computed, so that the answer takes the same time either way.
    const bool today = sameText(text, tokenOf(stream, day));
    const bool yesterday = sameText(text, tokenOf(stream, day - 1));
    return today || yesterday;
}

namespace {

// Copies text to out piece by piece; at marks the first character not yet copied. An href or form
// tag without its end stops the loop, and the rest is copied unchanged.
std::string signBody(const std::string& text, const uniString::utf8& token,
                     const std::function<bool(const uniString::utf8& mode)>& changesState) {
    const std::string hrefStart = "href=\"";
    const std::string formAction = "action=\"/admin.cgi\"";
    std::string out;
    out.reserve(text.size() + 256);
    size_t at = 0;
    while (at < text.size()) {
        const size_t href = text.find(hrefStart, at);
        const size_t form = text.find(formAction, at);
        if (href == std::string::npos && form == std::string::npos) {
            break;
        }
        // A search that found nothing gives npos, the largest size_t, so the one that did find
        // something is the smaller and is handled first.
        if (href < form) {
            const size_t from = href + hrefStart.size();
            const size_t end = text.find('"', from);
            if (end == std::string::npos) {
                break;
            }
            const std::string address = text.substr(from, end - from);
            out.append(text, at, end - at);
            if (address.find("admin.cgi?") != std::string::npos && changesState(modeOf(address))) {
                out += "&tk=" + token.hideAsString();
            }
            // The closing quote is not copied yet: the token goes in front of it, and the next
            // piece starts with it.
            at = end;
        } else {
            const size_t close = text.find('>', form);
            if (close == std::string::npos) {
                break;
            }
            // Copies the form's opening tag to its end, so that the hidden field lands inside the
            // form and is sent with it.
            out.append(text, at, close + 1 - at);
            out += "<input type=\"hidden\" name=\"tk\" value=\"" + token.hideAsString() + "\">";
            at = close + 1;
        }
    }
    out.append(text, at, std::string::npos);
    return out;
}

} // namespace

uniString::utf8 signLinks(const uniString::utf8& page, const uniString::utf8& token,
                          const std::function<bool(const uniString::utf8& mode)>& changesState) {
    const std::string text = page.hideAsString();
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return uniString::utf8(signBody(text, token, changesState));
    }
    std::string head = text.substr(0, headEnd + 4);
    const std::string body = signBody(text.substr(headEnd + 4), token, changesState);
    // The head's length field, when there is one, gives the signed body's length.
    const std::string lengthField = "Content-Length: ";
    const size_t field = head.find(lengthField);
    if (field != std::string::npos) {
        const size_t from = field + lengthField.size();
        const size_t end = head.find("\r\n", from);
        // The new length may have more digits than the old, which is why the head is kept apart
        // from the body until here.
        head.replace(from, end - from, stringUtil::tos(body.size()));
    }
    return uniString::utf8(head + body);
}

} // namespace adminPageToken
