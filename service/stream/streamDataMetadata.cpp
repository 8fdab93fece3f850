// Positioned metadata and song history: a v1 title or a Quillon metadata document is kept in
// all three forms (StreamTitle text for v1, 0x3901 messages for Quillon 2.0, 0x3902 messages for
// 2.1), each recorded at the ring's write position and, for the Quillon forms, pending until the
// next write lays it in; each form's queue is bounded (titles
// that come faster than the audio are dropped, oldest first, with one warning a second). Arrivals
// come from the feeder's or the administration's thread, lookups from any listener's. No two of the
// channels' and the stream lock are held together. A document that cannot be read is logged through
// the flood limiter, quoted in its log form, since a source can send a malformed one as fast as it
// likes.
#include "service/stream/streamData.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "metadata/metadataConversion.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/icyMetadataBlock.h"
#include "service/stream/quilMessage.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

namespace {

constexpr uint16_t serverMetadataId = 1;
constexpr int type3901 = quilType(quilMessageType::metadata3901);
constexpr int type3902 = quilType(quilMessageType::metadata3902);

uniString::utf8 bytesToText(std::vector<unsigned char> const& bytes) {
    return uniString::utf8(bytes.begin(), bytes.end());
}

// A conversion whose failure is logged with the given lead text (the line's kind) and the
// document, leaving its result empty.
template <typename F>
uniString::utf8 convertOrLog(F convert, uniString::utf8 const& document, char const* failure,
                             char const* documentName) {
    try {
        return convert(document);
    } catch (std::exception const& e) {
        logErrorLimited(failure, std::string(failure) + e.what() + " " + documentName + "=" +
                                     stringUtil::eol() + peerText::forLog(document));
        return uniString::utf8();
    }
}

// A title longer than an ICY block can carry is cut where it comes in, so that no stream keeps,
// lists or logs more of it than its v1 listeners can receive; a source may send such titles as
// fast as it likes, hence the limited line.
void logTitleCut(size_t titleBytes, std::string const& prefix) {
    logWarningLimited("Title cut",
                      prefix + " Title of " + stringUtil::tos(titleBytes) + " bytes cut to " +
                          stringUtil::tos(icyMetadataBlock::maxTitleLength) + " bytes");
}

uniString::utf8 titleAtIntake(uniString::utf8 const& title, std::string const& prefix) {
    if (title.size() <= icyMetadataBlock::maxTitleLength) {
        return title;
    }
    logTitleCut(title.size(), prefix);
    return icyMetadataBlock::titleThatFits(title);
}

} // namespace

unsigned long streamData::_songHistoryLimit() const {
    int const limit = globalConfig.effective_stream_songHistory(m_ID);
    return limit > 0 ? static_cast<unsigned long>(limit) : 0;
}

void streamData::_addToSongHistory(uniString::utf8 const& title) {
    unsigned long const limit = _songHistoryLimit();
    stackLock guard(m_stateLock);
    m_streamInfo.songHistory.emplace_front(title, static_cast<long>(::time(nullptr)));
    while (m_streamInfo.songHistory.size() > limit) {
        m_streamInfo.songHistory.pop_back();
    }
}

void streamData::trimSongHistory() {
    unsigned long const limit = _songHistoryLimit();
    stackLock guard(m_stateLock);
    while (m_streamInfo.songHistory.size() > limit) {
        m_streamInfo.songHistory.pop_back();
    }
}

std::vector<unsigned char> streamData::_cutMetadata(uniString::utf8 const& document, int type) {
    std::vector<unsigned char> messages;
    try {
        createMetadataMessages(document.data(), document.size(), type,
                               static_cast<unsigned long>(streamMaxQuilPayloadSize()), messages,
                               serverMetadataId);
    } catch (std::exception const& e) {
        logErrorLimited("Could not cut metadata", e.what()); // the pieces cut before it stay
    }
    return messages;
}

void streamData::_storeMetadataForms(char const* operation, uniString::utf8 const& x3901,
                                     uniString::utf8 const& x3902,
                                     kx1MetadataAndExtensionInfo const& kx1Value) {
    std::vector<unsigned char> messages3901;
    std::vector<unsigned char> messages3902;
    int const maxPayload = streamMaxQuilPayloadSize();
    if (maxPayload > static_cast<int>(quilMetadataPieceHeader)) {
        messages3901 = _cutMetadata(x3901, type3901);
        messages3902 = _cutMetadata(x3902, type3902);
    } else if (!x3901.empty() || !x3902.empty()) {
        logErrorLimited("Could not cut metadata",
                        _identity() + " " + operation + " Could not cut metadata into messages: " +
                            "the maximum payload size " + stringUtil::tos(maxPayload) +
                            " of stream " + stringUtil::tos(m_ID) +
                            " leaves no room for metadata pieces");
    }

    size_t dropped = 0;
    if (!kx1Value.metadata.empty()) {
        auto entry = std::make_shared<kx1MetadataEntry>();
        entry->info = kx1Value;
        icyMetadataBlock::build(icyMetadataBlock::textThatFits(kx1Value.metadata), entry->icyBlock);
        dropped = std::max(dropped, m_kx1.addMetadata(std::move(entry)));
    }
    // The Quillon forms are positioned at the ring's write position, as the v1 form is, and
    // wait there to be laid in just before the next write.
    uint32_t const at = m_kx1.writePosition();
    dropped = std::max(dropped, m_quil.addMetadata(streamQuilForm::form20, at, messages3901));
    dropped = std::max(dropped, m_quil.addMetadata(streamQuilForm::form21, at, messages3902));
    if (dropped != 0) {
        _reportDroppedTitles(dropped);
    }
}

// One title arrives in up to three forms, one in each form's queue: the most any of them
// dropped is the number of titles.
void streamData::_reportDroppedTitles(size_t dropped) {
    time_t const now = serviceNow();
    uniString::utf8 prefix;
    unsigned long count = 0;
    {
        stackLock guard(m_stateLock);
        m_titlesDroppedSince += dropped;
        if (m_titleDropWarnedAt == now) {
            return;
        }
        m_titleDropWarnedAt = now;
        count = m_titlesDroppedSince;
        m_titlesDroppedSince = 0;
        prefix = srcLogString(m_streamInfo.sourceAddress, m_streamInfo.sourcePort, m_ID);
    }
    logWarning(prefix + " Titles arrive faster than the stream plays them: the oldest waiting " +
               "ones are dropped (" + stringUtil::tos(count) + " since the last warning; at " +
               "most " + stringUtil::tos(positionedMetadata<int>::maxEntries) + " titles and " +
               stringUtil::tos(positionedMetadata<int>::maxBytes / 1024) +
               " KiB of them wait in each ring)");
}

void streamData::_postMetadataDebugLines(char const* operation) {
    if (!globalConfig.streamDataDebug()) {
        return;
    }
    std::string const prefix = _identity() + " " + operation;
    logDebug(prefix + " kx1metadata");
    logDebug(prefix + " kx2metadata");
    logDebug(prefix + " kx21metadata");
}

// Encoders send each title more than once (some twice per update, a relay's upstream in every
// block): only a change is a new song, a history row, a metadata message and a queue entry.
bool streamData::_isNewArrival(std::string key) {
    stackLock guard(m_stateLock);
    if (key == m_arrivalInForce) {
        return false;
    }
    m_arrivalInForce = std::move(key);
    return true;
}

void streamData::_clearTitleForNewSource() {
    std::string const empty(1, 'T');
    {
        stackLock guard(m_stateLock);
        if (m_arrivalInForce.empty() || m_arrivalInForce == empty) {
            return; // no title is in force
        }
        m_arrivalInForce = empty;
    }
    uniString::utf8 const none;
    uniString::utf8 const pattern("%N");
    kx1MetadataAndExtensionInfo kx1Value;
    kx1Value.metadata = "StreamTitle='';";
    _storeMetadataForms("clearTitleForNewSource", kx1TitleTo3901(none, pattern),
                        kx1TitleTo3902(none, pattern), kx1Value);
}

void streamData::addKx1MetadataAtCurrentPosition(uniString::utf8 const& fullTitle) {
    char const* const operation = "addKx1MetadataAtCurrentPosition";
    uniString::utf8 const title = titleAtIntake(fullTitle, _identity() + " " + operation);
    if (!_isNewArrival("T" + std::string(title.begin(), title.end()))) {
        return;
    }
    _addToSongHistory(title);
    uniString::utf8 const pattern("%N");
    uniString::utf8 const x3901 = kx1TitleTo3901(title, pattern);
    uniString::utf8 const x3902 = kx1TitleTo3902(title, pattern);
    kx1MetadataAndExtensionInfo kx1Value;
    kx1Value.metadata = "StreamTitle='" + title + "';";
    _storeMetadataForms(operation, x3901, x3902, kx1Value);
    _postMetadataDebugLines(operation);
}

void streamData::addQuilMetadataAtCurrentPosition(unsigned short type,
                                                  std::vector<unsigned char> const& payload) {
    char const* const operation = "addQuilMetadataAtCurrentPosition";
    std::string key = "Q" + stringUtil::tos(type) + ":";
    key.append(payload.begin(), payload.end());
    if (!_isNewArrival(std::move(key))) {
        return;
    }
    uniString::utf8 x3901;
    uniString::utf8 x3902;
    kx1MetadataAndExtensionInfo kx1Value;

    if (type == type3901) {
        x3901 = bytesToText(payload);
        x3902 =
            convertOrLog(quil3901To3902, x3901, "3901 => 3902 metadata conversion error. ", "3901");
        kx1Value.metadata = convertOrLog(quil3901ToKx1Metadata, x3901,
                                         "3901 => Larkspan metadata conversion error. ", "3901");
    } else if (type == type3902) {
        x3902 = bytesToText(payload);
        _takeEncoderAndExtensionTitles(x3902);
        uniString::utf8 const open("<extension>");
        uniString::utf8 const close("</extension>");
        auto const openAt = x3902.find(open);
        auto const closeAt = x3902.find(close);
        if (openAt != uniString::utf8::npos && closeAt != uniString::utf8::npos &&
            openAt < closeAt) {
            _takeSoonTitle(x3902);
            uniString::utf8 const block(
                x3902.substr(openAt + open.size(), closeAt - openAt - open.size()));
            kx1Value.extension = "\t" + stringUtil::stripWhitespace(block);
            x3902.erase(openAt, closeAt + close.size() - openAt);
        }
        x3901 =
            convertOrLog(quil3902To3901, x3902, "3902 => 3901 metadata conversion error. ", "3902");
        kx1Value.metadata = convertOrLog(quil3902ToKx1Metadata, x3902,
                                         "3902 => Larkspan metadata conversion error. ", "3902");
    }

    // The StreamTitle text and the song history hold the title as a v1 listener receives it.
    uniString::utf8 const fitting = icyMetadataBlock::streamTitleThatFits(kx1Value.metadata);
    if (fitting.size() != kx1Value.metadata.size()) {
        // The text is "StreamTitle='" + title + "';".
        logTitleCut(kx1Value.metadata.size() - 15, _identity() + " " + operation);
        kx1Value.metadata = fitting;
    }
    _storeMetadataForms(operation, x3901, x3902, kx1Value);

    // A type other than 0x3901 and 0x3902 has no title; a document that cannot be read gives
    // none either, and its failure has been logged above.
    if (!x3902.empty()) {
        try {
            _addToSongHistory(icyMetadataBlock::titleThatFits(quil3902ToTitle(x3902)));
        } catch (std::exception const& e) {
            logErrorLimited("Could not read the song title",
                            _identity() + " " + operation + " Could not read the song title. " +
                                e.what());
        }
    }
    _postMetadataDebugLines(operation);
}

// The encoder text and the extension titles of a 0x3902 document; one that cannot be read
// leaves them empty.
void streamData::_takeEncoderAndExtensionTitles(uniString::utf8 const& x3902) {
    uniString::utf8 encoder;
    std::vector<uniString::utf8> titles;
    try {
        encoder = getQuilEncoder(x3902);
        titles = getQuilExtensionTitles(x3902);
    } catch (std::exception const& e) {
        logErrorLimited("Could not read the encoder and extension titles",
                        _identity() + " addQuilMetadataAtCurrentPosition Could not read the " +
                            "encoder and extension titles. " + e.what());
    }
    stackLock guard(m_stateLock);
    m_streamInfo.encoder = encoder;
    m_streamInfo.extensionTitles = titles;
}

void streamData::_takeSoonTitle(uniString::utf8 const& x3902) {
    uniString::utf8 soon;
    try {
        soon = getQuilSoonTitle(x3902);
    } catch (std::exception const& e) {
        logErrorLimited("Could not read the soon title",
                        _identity() + " addQuilMetadataAtCurrentPosition Could not read the soon " +
                            "title. " + e.what());
    }
    stackLock guard(m_stateLock);
    m_streamInfo.soonTitle = soon;
}

streamData::kx1MetadataAndExtensionInfo streamData::getKx1Metadata(uint32_t position) const {
    std::shared_ptr<const kx1MetadataEntry> const entry = getKx1MetadataEntry(position);
    return entry ? entry->info : kx1MetadataAndExtensionInfo();
}

void streamData::clearCachedMetadata() {
    {
        stackLock guard(m_stateLock);
        m_arrivalInForce.clear(); // a flushed title counts as new when it comes again
    }
    m_kx1.clearMetadata();
    m_quil.clearMetadata();
}
