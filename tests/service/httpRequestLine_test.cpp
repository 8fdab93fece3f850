// Which first lines are HTTP request lines, and their methods.
#include "service/httpRequestLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins down which first lines count as HTTP requests, since a line that is not one may be a
// source's password. An accepted line has a method in capital letters, one space, a target without
// blanks, one space and HTTP/ with one digit on each side of the dot. Near misses such as a
// doubled space or a two-digit minor version must be refused.
TEST(httpRequestLine, recognisesRequestLinesAndNothingElse) {
    const struct {
        const char* line;
        const char* method; // nullptr: not a request line
    } rows[] = {
        {"OPTIONS * HTTP/1.1", "OPTIONS"},
        {"SOURCE /stream HTTP/1.0", "SOURCE"},
        {"PUT /live.mp3 HTTP/1.1", "PUT"},
        {"POST /admin.cgi HTTP/1.0", "POST"},
        {"HEAD / HTTP/1.0", "HEAD"},
        {"GET / HTTP/1.1", "GET"},
        {"PROPFIND http://127.0.0.1:8000/a?b=c HTTP/1.1", "PROPFIND"},
        // Passwords, which may be any text.
        {"secret", nullptr},
        {"get / HTTP/1.0", nullptr},
        {"Options * HTTP/1.1", nullptr},
        {"OPTIONS  * HTTP/1.1", nullptr},
        {"OPTIONS * HTTP/1.1 ", nullptr},
        {"OPTIONS *  HTTP/1.1", nullptr},
        {"OPTIONS * http/1.1", nullptr},
        {"OPTIONS * HTTP/11", nullptr},
        {"OPTIONS * HTTP/1.10", nullptr},
        {"OPTIONS * HTTP/x.1", nullptr},
        {"OPTIONS HTTP/1.1", nullptr},
        {" OPTIONS * HTTP/1.1", nullptr},
        {"OPTIONS /a\tb HTTP/1.1", nullptr},
        {"PUT2 / HTTP/1.1", nullptr},
        {"my password HTTP/1.0", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG / HTTP/1.1", nullptr},
        {"", nullptr},
    };
    for (const auto& row : rows) {
        // The marker text exposes a parse that returns true without setting the method.
        uniString::utf8 method("unchanged");
        const bool parsed = httpRequestLine::parse(row.line, method);
        EXPECT_EQ(parsed, row.method != nullptr) << row.line;
        // What a refused line leaves in the method is not checked.
        if (parsed) {
            EXPECT_EQ(method.hideAsString(), row.method) << row.line;
        }
    }
}

// These are the two methods for which the refusal tests expect the 501 answer; POST also sends a
// body but does not count as a source.
TEST(httpRequestLine, sourceMethodsAreThoseOfStreamingOverHTTP) {
    EXPECT_TRUE(httpRequestLine::isSourceMethod("SOURCE"));
    EXPECT_TRUE(httpRequestLine::isSourceMethod("PUT"));
    EXPECT_FALSE(httpRequestLine::isSourceMethod("POST"));
    EXPECT_FALSE(httpRequestLine::isSourceMethod("OPTIONS"));
}

} // namespace
