// The song metadata section of the XML statistics: the content of the stream's current
// Quillon 3902 document, made safe to place inside another XML document. The bytes come from
// a source, so they are parsed and written back from the parsed tree (only well-formed
// elements and escaped text pass), or escaped whole when they do not parse. Pure functions;
// any thread.
#pragma once

#include "foundation/uniString.h"

#include <vector>

namespace adminXmlMetadata {

// The document carried by a run of Quillon metadata piece messages (frame and piece headers
// taken off, pieces joined in order); the bytes themselves when they are not such a run.
uniString::utf8 documentFromMessages(std::vector<unsigned char> const& messages);

// What stands between the first "<metadata>" and the first "</metadata>" of the document,
// white space trimmed; everything after "<metadata>" when "</metadata>" starts inside it.
// Empty when either tag is missing.
uniString::utf8 innerMetadata(uniString::utf8 const& document);

// The inner text re-parsed inside a metadata element and written back from the tree: element
// names as parsed, attribute values and text escaped. Text that does not parse is escaped.
uniString::utf8 rewrittenMetadata(uniString::utf8 const& inner);

// The section's content for the stream's metadata messages (all three steps).
uniString::utf8 songMetadataText(std::vector<unsigned char> const& messages);

} // namespace adminXmlMetadata
