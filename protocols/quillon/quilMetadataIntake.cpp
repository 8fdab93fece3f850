// Metadata pieces into a stream; the owning connection's network thread.
#include "protocols/quillon/quilMetadataIntake.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "protocols/quillon/quil2SourceText.h"
#include "service/streamData.h"

#include <string>

namespace quilMetadataIntake {

void takePiece(quilMetadataAssembly& table, bool& reportedTableFull, streamData& stream,
               uint16_t type, const unsigned char* payload, size_t length,
               const uniString::utf8& logPrefix) {
    const std::string badlyFormed = " Badly formed metadata packet type=" + stringUtil::tos(type);
    const quilMetadataAssembly::result_t piece = table.add(type, payload, length);
    if (piece.droppedOldest && !reportedTableFull) {
        reportedTableFull = true;
        logWarning(logPrefix + " Too many incomplete metadata messages (" +
                   stringUtil::tos(quilMetadataAssembly::maxIncompleteDocuments) +
                   "); the oldest ones are dropped");
    }
    switch (piece.outcome) {
    case quilMetadataAssembly::outcome_t::tooSmall:
        logError(logPrefix + badlyFormed +
                 " content of packet is too small payloadsize=" + stringUtil::tos(length));
        return;
    case quilMetadataAssembly::outcome_t::badHeader:
        logError(logPrefix + badlyFormed + " id=" + stringUtil::tos(piece.id) +
                 " span=" + stringUtil::tos(piece.span) + " index=" + stringUtil::tos(piece.index));
        return;
    case quilMetadataAssembly::outcome_t::incomplete:
        return;
    case quilMetadataAssembly::outcome_t::complete:
        break;
    }
    stream.addQuilMetadataAtCurrentPosition(type, piece.document);
    logInfo(logPrefix + " Got complete metadata message type=" + stringUtil::tos(type) +
            " id=" + stringUtil::tos(piece.id) + " span=" + stringUtil::tos(piece.span) +
            " content=" + stringUtil::eol() +
            quil2SourceText::forLog(uniString::utf8(piece.document.begin(), piece.document.end()),
                                    longestLoggedDocument));
}

} // namespace quilMetadataIntake
