// Request line and query parsing of the front door. Pure functions over their arguments; any
// thread.
#include "web/httpRequestParsing.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/urlUtils.h"
#include "protocols/headerLine.h"

#include <stdexcept>

namespace httpRequestParsing {

namespace {

constexpr char wordSeparator = ' ';
constexpr size_t requestLineWords = 3;

// The words of the line: runs of blanks separate, blanks at either end yield nothing. Words
// past the third are counted only.
size_t splitWords(const std::string& line, std::string words[requestLineWords]) {
    // The count rises at the first character of a word, so words[count - 1] is the word being
    // read. Two blanks in a row still separate only once.
    size_t count = 0;
    bool inWord = false;
    for (char c : line) {
        if (c == wordSeparator) {
            inWord = false;
            continue;
        }
        if (!inWord) {
            inWord = true;
            ++count;
        }
        // The bound protects the three-element array, while count goes on rising so that the
        // caller can tell a fourth word was there.
        if (count <= requestLineWords) {
            words[count - 1] += c;
        }
    }
    return count;
}

} // namespace

void parseQuery(const std::string& query, HTTPRequestInfo::fieldMap_t& params) {
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its name or value.
    // "a=1&b&a=2=3" leaves a as "2=3" and b empty. Entries already in params stay unless a name
    // repeats.
    for (const std::string& piece : stringUtil::tokenizer(query, '&')) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            params[urlUtils::unescapeURI(piece)] = uniString::utf8();
            continue;
        }
        params[urlUtils::unescapeURI(piece.substr(0, equals))] =
            urlUtils::unescapeURI(piece.substr(equals + 1));
    }
}

void parseRequestLine(const std::string& requestLine, const uniString::utf8& logPrefix,
                      HTTPRequestInfo& request) {
    std::string words[requestLineWords];
    const size_t count = splitWords(requestLine, words);
    // With fewer than three words the last one is empty and the search simply finds nothing.
    const size_t slash = words[2].find('/');
    if (count != requestLineWords || slash == std::string::npos) {
        throwEx<std::runtime_error>(logPrefix + " Badly formed HTTP request [" +
                                    headerLine::redactedForLog(requestLine) + "]");
    }
    // The request is first written here, after the check, so a badly formed line leaves it
    // unchanged. "HTTP/1.1" gives protocol "HTTP" and version "1.1".
    request.method = words[0];
    request.rawProtocol = words[2];
    request.protocol = words[2].substr(0, slash);
    request.version = words[2].substr(slash + 1);

    const std::string& url = words[1];
    const size_t question = url.find('?');
    // Without a "?" the npos length takes the whole address. The path is decoded after the cut, so
    // an encoded "?" remains in it.
    request.path = urlUtils::unescapeURI(url.substr(0, question));
    if (question != std::string::npos) {
        parseQuery(url.substr(question + 1), request.queryParams);
    }
}

} // namespace httpRequestParsing
