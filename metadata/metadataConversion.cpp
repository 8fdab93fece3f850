// The metadata conversions between StreamTitle text and the Quillon 3901 and 3902 documents.
// Runs on the network threads serving sources, several at once; shares only the read-only
// document constants and metadata keys. Its one error line goes through the flood limiter (a
// source may send titles as fast as it likes) and quotes the title only in its log form.
#include "metadata/metadataConversion.h"

#include "foundation/fileUtil.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/zeltxml.h"
#include "metadata/filenameMetadata.h"
#include "metadata/metadata.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

constexpr char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
constexpr char metadataOpen[] = "<metadata>";
constexpr char metadataClose[] = "</metadata>";
constexpr char indent[] = "\t\t";
constexpr char joinSeparator[] = " - ";
constexpr char streamTitleOpen[] = "StreamTitle='";
constexpr char streamTitleClose[] = "';";
constexpr char failureText[] = "Failure converting filename to metadata ";

constexpr char pathArtist3901[] = "/metadata/song/artist";
constexpr char pathAlbum3901[] = "/metadata/song/album";
constexpr char pathName3901[] = "/metadata/song/name";
constexpr char pathExtensionTitles[] = "/metadata/extension/title";
constexpr char pathSoon[] = "/metadata/extension/soon";
constexpr char frameEncoder[] = "TENC";
constexpr int firstExtensionSeq = 1; // the title playing now; the coming ones are numbered above

// A parsed document; the whole tree goes with it, also when a reader throws.
class document {
public:
    explicit document(uniString::utf8 const& text)
        : root_(zeltxml::parseXML(text.hideAsString())) {}

    zeltxml::node* root() const { return root_.get(); }

    // The first element's text, or the empty text when the path leads nowhere.
    uniString::utf8 text(std::string const& path) const {
        return zeltxml::subNodeText<uniString::utf8>(root_.get(), path, uniString::utf8());
    }

    uniString::utf8 frame(std::string const& frameId) const { return text("/metadata/" + frameId); }

private:
    std::unique_ptr<zeltxml::node> root_;
};

// The non-empty texts in order with " - " between each two.
uniString::utf8 join(std::initializer_list<uniString::utf8> texts) {
    uniString::utf8 result;
    for (uniString::utf8 const& text : texts) {
        if (text.empty()) {
            continue;
        }
        if (!result.empty()) {
            result += joinSeparator;
        }
        result += text;
    }
    return result;
}

uniString::utf8 streamTitle(uniString::utf8 const& title) {
    return uniString::utf8(streamTitleOpen) + title + streamTitleClose;
}

uniString::utf8 line(std::string const& text) {
    return uniString::utf8(text + stringUtil::eol());
}

// "<name>escaped value</name>", without indentation or line end.
uniString::utf8 element(std::string const& name, uniString::utf8 const& value) {
    return uniString::utf8("<" + name + ">") + value.escapeXML() + ("</" + name + ">");
}

// Appends the element and a line end after `prefix` when the value is not empty.
void appendIfSet(uniString::utf8& out, char const* prefix, std::string const& name,
                 uniString::utf8 const& value) {
    if (value.empty()) {
        return;
    }
    out += prefix;
    out += element(name, value);
    out += stringUtil::eol();
}

// The tokens of the title under the pattern; throws what the matcher throws.
filenameMetadata::tokenMap_t matchTitle(uniString::utf8 const& title,
                                        uniString::utf8 const& pattern) {
    filenameMetadata matcher;
    matcher.setPattern(pattern);
    matcher.parse(title);
    return matcher.getTokens();
}

uniString::utf8 tokenOf(filenameMetadata::tokenMap_t const& tokens, std::string const& key) {
    auto const found = tokens.find(uniString::utf8(key));
    return found == tokens.end() ? uniString::utf8() : found->second;
}

// Logs the failure and gives the title without its suffix and its directory or drive parts. An
// empty title (one cleared, or an encoder's blank update) has nothing to convert: its empty
// name is no failure.
uniString::utf8 fallbackName(uniString::utf8 const& title, std::exception const& failure) {
    if (!title.empty()) {
        logErrorLimited("Failure converting filename to metadata",
                        uniString::utf8(failureText) + peerText::forLog(failure.what()));
    }
    uniString::utf8 name = fileUtil::stripSuffix(title);
    name = fileUtil::stripPath(name, uniString::utf8("/"));
    name = fileUtil::stripPath(name, uniString::utf8("\\"));
    name = fileUtil::stripPath(name, uniString::utf8(":"));
    return name;
}

} // namespace

std::vector<uniString::utf8> getQuilExtensionTitles(uniString::utf8 const& doc3902) {
    document const doc(doc3902);
    std::vector<uniString::utf8> result;
    for (zeltxml::node* title : zeltxml::findNodes(doc.root(), pathExtensionTitles)) {
        int const seq = std::atoi(zeltxml::attributeText(title, "seq", "").c_str());
        if (seq > firstExtensionSeq) {
            result.push_back(zeltxml::nodeText<uniString::utf8>(title));
        }
    }
    return result;
}

uniString::utf8 getQuilEncoder(uniString::utf8 const& doc3902) {
    return document(doc3902).frame(frameEncoder);
}

uniString::utf8 getQuilSoonTitle(uniString::utf8 const& doc3902) {
    return document(doc3902).text(pathSoon);
}

uniString::utf8 quil3902ToTitle(uniString::utf8 const& doc3902) {
    document const doc(doc3902);
    return join({doc.frame(metadata::ARTIST()), doc.frame(metadata::NAME())});
}

uniString::utf8 quil3902ToKx1Metadata(uniString::utf8 const& doc3902) {
    return streamTitle(quil3902ToTitle(doc3902));
}

uniString::utf8 quil3901ToKx1Metadata(uniString::utf8 const& doc3901) {
    document const doc(doc3901);
    return streamTitle(
        join({doc.text(pathArtist3901), doc.text(pathAlbum3901), doc.text(pathName3901)}));
}

uniString::utf8 quil3902To3901(uniString::utf8 const& doc3902) {
    document const doc(doc3902);
    uniString::utf8 out = line(xmlDeclaration);
    out += line(metadataOpen);
    out += line("<song>");
    appendIfSet(out, indent, "album", doc.frame(metadata::ALBUM()));
    appendIfSet(out, indent, "artist", doc.frame(metadata::ARTIST()));
    appendIfSet(out, indent, "name", doc.frame(metadata::NAME()));
    out += line("</song>");
    out += line(metadataClose);
    return out;
}

uniString::utf8 quil3901To3902(uniString::utf8 const& doc3901) {
    document const doc(doc3901);
    uniString::utf8 out = line(xmlDeclaration);
    out += line(metadataOpen);
    appendIfSet(out, indent, metadata::ALBUM(), doc.text(pathAlbum3901));
    appendIfSet(out, indent, metadata::ARTIST(), doc.text(pathArtist3901));
    appendIfSet(out, indent, metadata::NAME(), doc.text(pathName3901));
    out += line(metadataClose);
    return out;
}

uniString::utf8 kx1TitleTo3901(uniString::utf8 const& title, uniString::utf8 const& pattern) {
    static std::pair<std::string const& (*)(), char const*> const songElements[] = {
        {&metadata::NAME, "name"},   {&metadata::ARTIST, "artist"}, {&metadata::ALBUM, "album"},
        {&metadata::GENRE, "genre"}, {&metadata::YEAR, "year"},
    };
    uniString::utf8 out = line(metadataOpen);
    out += line("\t<length>0</length>");
    out += line("\t<song>");
    try {
        filenameMetadata::tokenMap_t const tokens = matchTitle(title, pattern);
        for (auto const& songElement : songElements) {
            appendIfSet(out, indent, songElement.second, tokenOf(tokens, songElement.first()));
        }
    } catch (std::exception const& failure) {
        // No indentation and no line end: the closing line follows on the same line.
        out += element("name", fallbackName(title, failure));
    }
    out += line("\t</song>");
    out += line(metadataClose);
    return out;
}

uniString::utf8 kx1TitleTo3902(uniString::utf8 const& title, uniString::utf8 const& pattern) {
    uniString::utf8 out = line(xmlDeclaration);
    out += line(metadataOpen);
    try {
        for (auto const& token : matchTitle(title, pattern)) {
            out += element(token.first.hideAsString(), token.second);
            out += stringUtil::eol();
        }
    } catch (std::exception const& failure) {
        out += element(metadata::NAME(), fallbackName(title, failure));
        out += stringUtil::eol();
    }
    out += line(metadataClose);
    return out;
}
