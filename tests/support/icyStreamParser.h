// Test helper: takes apart what a v1 listener receives after its reply head: the audio bytes
// and, every metaint audio bytes, one ICY metadata block (length byte k, then 16 * k bytes of
// text padded with NUL bytes). Fed in any pieces; checks each block's form as it goes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kxtest {

class icyStreamParser {
public:
    // metaint 0: no metadata blocks, everything is audio.
    explicit icyStreamParser(size_t metaint_) : metaint(metaint_) {}

    void feed(const std::string& bytes) {
        for (unsigned char c : bytes) {
            take(c);
        }
    }

    std::string audio;                    // the audio bytes, blocks removed
    std::vector<std::string> blocks;      // each block's text without its padding
    std::vector<size_t> audioBeforeBlock; // audio bytes received before each block
    std::string error;                    // the first form error, empty while none

private:
    void take(unsigned char c) {
        if (inBlock) {
            takeBlockByte(c);
            return;
        }
        if (metaint != 0 && sinceBlock == metaint) {
            inBlock = true;
            blockLeft = static_cast<size_t>(c) * 16;
            text.clear();
            sinceBlock = 0;
            audioBeforeBlock.push_back(audio.size());
            if (blockLeft == 0) {
                finishBlock();
            }
            return;
        }
        audio += static_cast<char>(c);
        ++sinceBlock;
    }

    void takeBlockByte(unsigned char c) {
        if (c == 0) {
            sawNul = true;
        } else if (sawNul && error.empty()) {
            error = "a text byte after the padding in block " + std::to_string(blocks.size());
        } else {
            text += static_cast<char>(c);
        }
        if (--blockLeft == 0) {
            if (!sawNul && error.empty()) {
                error = "no NUL byte ends block " + std::to_string(blocks.size());
            }
            finishBlock();
        }
    }

    void finishBlock() {
        blocks.push_back(text);
        inBlock = false;
        sawNul = false;
    }

    size_t metaint;
    size_t sinceBlock = 0;
    bool inBlock = false;
    size_t blockLeft = 0;
    bool sawNul = false;
    std::string text;
};

// Splits off a reply head ending in an empty line; false while the head is incomplete.
inline bool splitReplyHead(std::string& received, std::string& head) {
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    head = received.substr(0, end + 4);
    received.erase(0, end + 4);
    return true;
}

} // namespace kxtest
