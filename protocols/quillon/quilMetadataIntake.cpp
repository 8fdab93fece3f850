// Metadata pieces into a stream; the owning connection's network thread. Its lines go through the
// flood limiter: a peer may send pieces as fast as it likes.
#include "protocols/quillon/quilMetadataIntake.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "service/stream/streamData.h"

#include <string>

namespace quilMetadataIntake {

void takePiece(quilMetadataAssembly& table, bool& reportedTableFull, streamData& stream,
               uint16_t type, const unsigned char* payload, size_t length,
               const uniString::utf8& logPrefix) {
    // Both malformed cases hand this fixed text to the limiter, apart from the full line, whose
    // type, id and sizes vary with what the peer sends.
    static const char badlyFormedKind[] = "Badly formed metadata packet";
    const std::string badlyFormed =
        std::string(" ") + badlyFormedKind + " type=" + stringUtil::tos(type);
    const quilMetadataAssembly::result_t piece = table.add(type, payload, length);
    // This is tested before the outcome because the drop concerns another document: the piece that
    // caused it may itself be incomplete and return below. The flag belongs to the caller and is
    // never reset here, so later drops on that connection stay silent.
    if (piece.droppedOldest && !reportedTableFull) {
        reportedTableFull = true;
        logWarning(logPrefix + " Too many incomplete metadata messages (" +
                   stringUtil::tos(quilMetadataAssembly::maxIncompleteDocuments) +
                   "); the oldest ones are dropped");
    }
    switch (piece.outcome) {
    // add() gave up before reading the piece header, so id, span and index are still 0; the line
    // reports the payload length instead.
    case quilMetadataAssembly::outcome_t::tooSmall:
        logErrorLimited(badlyFormedKind, logPrefix + badlyFormed +
                                             " content of packet is too small payloadsize=" +
                                             stringUtil::tos(length));
        return;
    // Here the header was read, so the refused values themselves can be shown, for example span=2
    // index=3.
    case quilMetadataAssembly::outcome_t::badHeader:
        logErrorLimited(badlyFormedKind,
                        logPrefix + badlyFormed + " id=" + stringUtil::tos(piece.id) + " span=" +
                            stringUtil::tos(piece.span) + " index=" + stringUtil::tos(piece.index));
        return;
    // The piece stays in the table and the stream learns nothing until the last one arrives.
    case quilMetadataAssembly::outcome_t::incomplete:
        return;
    case quilMetadataAssembly::outcome_t::complete:
        break;
    }
    // The stream gets the joined data without the piece headers, along with the type they arrived
    // under. The table has already released the entry, so a later piece with the same type and id
    // begins a new document.
    stream.addQuilMetadataAtCurrentPosition(type, piece.document);
    // The document is the peer's own text, so only its forLog form goes into the line; the stream
    // above received it unaltered.
    logInfoLimited(
        "Got complete metadata message",
        logPrefix + " Got complete metadata message type=" + stringUtil::tos(type) +
            " id=" + stringUtil::tos(piece.id) + " span=" + stringUtil::tos(piece.span) +
            " content=" + stringUtil::eol() +
            peerText::forLog(uniString::utf8(piece.document.begin(), piece.document.end())));
}

} // namespace quilMetadataIntake
