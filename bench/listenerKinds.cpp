// The listener kinds of the swarm: the v1 player and the Quillon 2.1 player, and the reply head
// reading they share. Readers run on their swarm worker's thread.
#include "listenerKind.h"

#include <algorithm>
#include <cctype>

namespace benchSupport {

namespace {

constexpr size_t maxHeadBytes = 16384;

std::string httpRequest(const std::string& path, const std::string& agent, bool metadata) {
    return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n" +
           (metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool okStatus(const std::string& head) {
    return head.rfind("ICY 200 OK", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0 ||
           head.rfind("HTTP/1.1 200", 0) == 0;
}

// Collects the reply head up to its empty line and hands what follows to body().
class headThenBody : public listenerReader {
public:
    void take(const char* data, size_t n, readResult& result) override {
        if (!headDone) {
            const size_t before = head.size();
            head.append(data, n);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > maxHeadBytes) {
                    result.failure = "a reply head of more than 16 KiB";
                }
                return;
            }
            const std::string status = head.substr(0, head.find('\r'));
            if (!okStatus(head) || !acceptsHead(lowered(head.substr(0, end + 2)))) {
                result.failure = "refused: " + status;
                return;
            }
            headDone = true;
            result.headDone = true;
            const size_t bodyStart = end + 4 - before;
            std::string().swap(head);
            data += bodyStart;
            n -= bodyStart;
        }
        if (n > 0) {
            body(reinterpret_cast<const unsigned char*>(data), n, result);
        }
    }

protected:
    // The head in lower case, its status line included.
    virtual bool acceptsHead(const std::string& head) const = 0;
    virtual void body(const unsigned char* data, size_t n, readResult& result) = 0;

private:
    std::string head;
    bool headDone = false;
};

// v1: everything after the head counts as audio (ICY metadata blocks, when asked for, are a
// byte or so per interval).
class v1Reader : public headThenBody {
    bool acceptsHead(const std::string&) const override { return true; }
    void body(const unsigned char*, size_t n, readResult& result) override {
        result.audioBytes += n;
    }
};

class v1Kind : public listenerKind {
public:
    const char* name() const override { return "v1"; }
    std::string request(const std::string& path, bool metadata) const override {
        return httpRequest(path, "listenerLoad/2", metadata);
    }
    std::unique_ptr<listenerReader> newReader() const override {
        return std::make_unique<v1Reader>();
    }
};

// Quillon 2.1: messages of 0x5A, flags, type (16 bits), payload length (16 bits), payload and
// a zero byte; types 0x7000 and up carry audio. Read byte-exact across any cut of the input, so
// a lost boundary shows as a failure instead of wrong counts.
class quillonReader : public headThenBody {
    static constexpr size_t headerBytes = 6;
    static constexpr unsigned firstAudioType = 0x7000;

    bool acceptsHead(const std::string& head) const override {
        return head.find("content-type: misc/quillon") != std::string::npos;
    }

    void body(const unsigned char* data, size_t n, readResult& result) override {
        while (n > 0 && result.failure.empty()) {
            if (headerHave < headerBytes) {
                const size_t k = std::min(n, headerBytes - headerHave);
                std::copy(data, data + k, header + headerHave);
                headerHave += k;
                data += k;
                n -= k;
                if (headerHave == headerBytes) {
                    startMessage(result);
                }
                continue;
            }
            if (payloadLeft > 0) {
                const size_t k = std::min(n, payloadLeft);
                result.audioBytes += audio ? k : 0;
                payloadLeft -= k;
                data += k;
                n -= k;
                continue;
            }
            if (*data != 0) {
                result.failure = "a Quillon message without its closing zero byte";
            }
            headerHave = 0;
            ++data;
            --n;
        }
    }

    void startMessage(readResult& result) {
        if (header[0] != 0x5A) {
            result.failure = "a Quillon message without its sync byte";
            return;
        }
        audio = static_cast<unsigned>((header[2] << 8) | header[3]) >= firstAudioType;
        payloadLeft = static_cast<size_t>((header[4] << 8) | header[5]);
    }

    unsigned char header[headerBytes] = {};
    size_t headerHave = 0;
    size_t payloadLeft = 0;
    bool audio = false;
};

class quillon21Kind : public listenerKind {
public:
    const char* name() const override { return "q2.1"; }
    std::string request(const std::string& path, bool) const override {
        return httpRequest(path, "listenerLoad/2 Quillon/2.1", false);
    }
    std::unique_ptr<listenerReader> newReader() const override {
        return std::make_unique<quillonReader>();
    }
};

} // namespace

const listenerKind& v1Listener() {
    static const v1Kind kind;
    return kind;
}

const listenerKind& quillon21Listener() {
    static const quillon21Kind kind;
    return kind;
}

} // namespace benchSupport
