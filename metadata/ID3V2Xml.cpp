// XML element writers for the ID3v2 records (ID3V2::toXML) and the Base64 encoder that the
// decoder uses for binary payloads. Pure functions; any thread. Element fragments only: the
// whole documents are framed by the metadata class.
#include "metadata/ID3V2.h"

#include <utility>

namespace ID3V2 {

namespace {

constexpr char elementOpen[] = "<";
constexpr char elementClose[] = ">";
constexpr char endTagOpen[] = "</";

using attribute_t = std::pair<char const*, uniString::utf8 const*>;

// <name attr="value"...>content</name>; an attribute is written only when its value is set.
// Contents and attribute values are escaped when `escapeContent` holds (child elements are
// passed already written).
uniString::utf8 element(uniString::utf8 const& name, std::initializer_list<attribute_t> attributes,
                        uniString::utf8 const& content, bool escapeContent = true) {
    uniString::utf8 result(elementOpen);
    result += name;
    for (attribute_t const& attribute : attributes) {
        if (attribute.second->empty()) {
            continue;
        }
        result += " ";
        result += attribute.first;
        result += "=\"";
        result += attribute.second->escapeXML();
        result += "\"";
    }
    result += elementClose;
    // The flag decides for the content alone; attribute values are escaped in either case. Child
    // elements carry escaped texts already, and a second pass would turn their tags into plain
    // text.
    result += escapeContent ? content.escapeXML() : content;
    result += endTagOpen;
    result += name;
    result += elementClose;
    return result;
}

uniString::utf8 identifiedText(uniString::utf8 const& name, uniString::utf8 const& id,
                               uniString::utf8 const& text, bool skipWhenEmpty) {
    // Either field alone is enough to get the element written. Without the skip, a record with
    // both empty gives an element with no attribute and no content.
    if (skipWhenEmpty && id.empty() && text.empty()) {
        return uniString::utf8();
    }
    return element(name, {{"id", &id}}, text);
}

template <typename R>
uniString::utf8 languageTextXML(uniString::utf8 const& name, R const& record) {
    return element(name, {{"language", &record.language}, {"id", &record.id}}, record.text);
}

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

uniString::utf8 toXML(uniString::utf8 const& name, uniString::utf8 const& record) {
    return element(name, {}, record);
}

// An empty list gives an empty result, while an empty string inside the list still gets its own
// element.
uniString::utf8 toXML(uniString::utf8 const& name, textList_t const& record) {
    uniString::utf8 result;
    for (uniString::utf8 const& text : record) {
        result += element(name, {}, text);
    }
    return result;
}

uniString::utf8 toXML(uniString::utf8 const& name, numberWithTotal_t const& record) {
    return element(name, {{"total", &record.total}}, record.number);
}

uniString::utf8 toXML(uniString::utf8 const& name, userText_t const& record) {
    return identifiedText(name, record.description, record.value, true);
}

uniString::utf8 toXML(uniString::utf8 const& name, userURL_t const& record) {
    return identifiedText(name, record.id, record.text, true);
}

uniString::utf8 toXML(uniString::utf8 const& name, uniqueFileId_t const& record) {
    return identifiedText(name, record.id, record.text, false);
}

uniString::utf8 toXML(uniString::utf8 const& name, privateData_t const& record) {
    return identifiedText(name, record.id, record.text, false);
}

uniString::utf8 toXML(uniString::utf8 const& name, languageText_t const& record) {
    return languageTextXML(name, record);
}

uniString::utf8 toXML(uniString::utf8 const& name, lyricsText_t const& record) {
    return languageTextXML(name, record);
}

// Nothing set gives nothing; once one field is set, all three children are written, empty ones
// included.
uniString::utf8 toXML(uniString::utf8 const& name, popularimeter_t const& record) {
    if (record.email.empty() && record.rating.empty() && record.counter.empty()) {
        return uniString::utf8();
    }
    uniString::utf8 children = element("email", {}, record.email);
    children += element("rating", {}, record.rating);
    children += element("counter", {}, record.counter);
    return element(name, {}, children, false);
}

uniString::utf8 toXML(uniString::utf8 const& name, picture_t const& record) {
    return element(name, {{"mime", &record.mime}, {"id", &record.id}, {"type", &record.type}},
                   record.data);
}

uniString::utf8 toXML(uniString::utf8 const& name, encapsulatedObject_t const& record) {
    return element(name,
                   {{"mime", &record.mime}, {"id", &record.id}, {"filename", &record.filename}},
                   record.data);
}

// The year decides: without it nothing is written, whatever else is set. Later gaps are skipped
// rather than ending the list, so year and day without a month both appear, whereas valueText
// stops at the year.
uniString::utf8 toXML(uniString::utf8 const& name, timestamp_t const& record) {
    if (record.year.empty()) {
        return uniString::utf8();
    }
    std::pair<char const*, uniString::utf8 const*> const parts[] = {
        {"year", &record.year}, {"month", &record.month},   {"day", &record.day},
        {"hour", &record.hour}, {"minute", &record.minute}, {"second", &record.second},
    };
    uniString::utf8 children;
    for (auto const& part : parts) {
        if (!part.second->empty()) {
            children += element(part.first, {}, *part.second);
        }
    }
    return element(name, {}, children, false);
}

// An entry that has only a text gets no v1 attribute, and one with only a reference gets empty
// content.
uniString::utf8 toXML(uniString::utf8 const& name, genreList_t const& record) {
    uniString::utf8 result;
    for (genreEntry const& entry : record) {
        result += element(name, {{"v1", &entry.v1Genre}}, entry.text);
    }
    return result;
}

// Bytes enter the accumulator at the low end and leave in groups of six bits, highest first; bits
// counts those not yet written and is 0, 2 or 4 after each byte. The completion is written on each
// call, so the results of several calls form one Base64 text only if the earlier lengths are
// multiples of three.
void base64Encode(char const* data, unsigned long length, std::string& out) {
    unsigned long accumulator = 0;
    unsigned int bits = 0;
    for (unsigned long i = 0; i < length; ++i) {
        // The cast keeps a byte of 0x80 or above from being sign-extended over the bits already
        // held. Written bits are not cleared: they move up, and the mask with 0x3F hides them.
        accumulator = (accumulator << 8) | static_cast<unsigned char>(data[i]);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += base64Alphabet[(accumulator >> bits) & 0x3F];
        }
    }
    // For "Ma" the four bits left, 0001, become 000100, index 4, which completes "TWE=". For "M"
    // the two bits left, 01, become 010000, index 16, which completes "TQ==". With no bits left
    // nothing is added.
    if (bits == 4) {
        out += base64Alphabet[(accumulator & 0xF) << 2];
        out += '=';
    } else if (bits == 2) {
        out += base64Alphabet[(accumulator & 0x3) << 4];
        out += "==";
    }
}

} // namespace ID3V2
