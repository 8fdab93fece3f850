// Fuzz target: the ID3v2 frame payload reader and the records and XML made from what it reads.
// Input: a first byte giving the format's length (1 to 6), that many bytes choosing its items
// (e s u l c y b +), then the payload.
#include "metadata/ID3V2.h"

#include <exception>
#include <string>
#include <vector>

namespace {

template <typename R> void asRecord(const ID3V2::textList_t& fields) {
    R record{};
    ID3V2::fromStringList(fields, record);
    ID3V2::valueText(record);
    ID3V2::toXML(uniString::utf8("TXXX"), record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char items[] = "esulcyb+";
    const size_t length = 1 + data[0] % 6;
    if (size < 1 + length) {
        return 0;
    }
    std::string format;
    for (size_t i = 0; i < length; ++i) {
        format += items[data[1 + i] % 8];
    }
    const std::vector<unsigned char> payload(data + 1 + length, data + size);
    ID3V2::textList_t fields;
    try {
        fields = ID3V2::toStringList(payload, format.c_str());
    } catch (const std::exception&) {
        return 0; // a payload the format cannot read
    }
    try {
        asRecord<uniString::utf8>(fields);
        asRecord<ID3V2::textList_t>(fields);
        asRecord<ID3V2::numberWithTotal_t>(fields);
        asRecord<ID3V2::userText_t>(fields);
        asRecord<ID3V2::userURL_t>(fields);
        asRecord<ID3V2::uniqueFileId_t>(fields);
        asRecord<ID3V2::privateData_t>(fields);
        asRecord<ID3V2::languageText_t>(fields);
        asRecord<ID3V2::lyricsText_t>(fields);
        asRecord<ID3V2::popularimeter_t>(fields);
        asRecord<ID3V2::picture_t>(fields);
        asRecord<ID3V2::encapsulatedObject_t>(fields);
        asRecord<ID3V2::timestamp_t>(fields);
        asRecord<ID3V2::genreList_t>(fields);
    } catch (const std::exception&) {
        // fields a record refuses
    }
    return 0;
}
