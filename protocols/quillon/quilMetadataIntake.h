// What a Quillon connection that feeds a stream (the Quillon 2 source, the Quillon relay feeder)
// does with one cacheable-metadata message (types 0x3000 to 0x4FFF): the piece is filed in the
// connection's assembly table, a malformed piece is logged and dropped, and a document whose
// last piece arrived goes to the stream at its current position, with an info line.
// Runs on the connection's network thread; touches its table and its stream.
#pragma once

#include "foundation/uniString.h"
#include "protocols/quillon/quilMetadataAssembly.h"

#include <cstddef>
#include <cstdint>

class streamData;

namespace quilMetadataIntake {

// payload and length: the message's payload (piece header and data). reportedTableFull keeps the
// warning that the table dropped its oldest document to one per connection.
void takePiece(quilMetadataAssembly& table, bool& reportedTableFull, streamData& stream,
               uint16_t type, const unsigned char* payload, size_t length,
               const uniString::utf8& logPrefix);

} // namespace quilMetadataIntake
