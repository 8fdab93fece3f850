// Conversions of song metadata between the three forms a stream keeps: the v1 StreamTitle text
// ("StreamTitle='" + title + "';"), the Quillon 3901 document (a song block with album, artist
// and name) and the Quillon 3902 document (one element per ID3v2 frame id, with an optional
// extension of coming titles). Stateless free functions: any network thread may call them at
// once for different streams. The document readers throw the XML parser's std::runtime_error
// for a malformed document; the two title conversions never throw and log their failures.
#pragma once

#include "foundation/uniString.h"

#include <vector>

// Readers of the 3902 document.
// The texts of /metadata/extension/title elements whose "seq" is above 1, in document order.
std::vector<uniString::utf8> getQuilExtensionTitles(uniString::utf8 const& doc3902);
// The text of /metadata/TENC.
uniString::utf8 getQuilEncoder(uniString::utf8 const& doc3902);
// The text of /metadata/extension/soon.
uniString::utf8 getQuilSoonTitle(uniString::utf8 const& doc3902);
// Artist and title joined by " - " (either alone, or the empty text).
uniString::utf8 quil3902ToTitle(uniString::utf8 const& doc3902);
uniString::utf8 quil3902ToKx1Metadata(uniString::utf8 const& doc3902);
uniString::utf8 quil3902To3901(uniString::utf8 const& doc3902);

// Readers of the 3901 document.
// Artist, album and name joined by " - ", as StreamTitle text.
uniString::utf8 quil3901ToKx1Metadata(uniString::utf8 const& doc3901);
uniString::utf8 quil3901To3902(uniString::utf8 const& doc3901);

// A title matched against a file-name pattern (the server passes "%N"). When the match fails
// the error is logged and the title, without suffix and path, becomes the name.
uniString::utf8 kx1TitleTo3901(uniString::utf8 const& title, uniString::utf8 const& pattern);
uniString::utf8 kx1TitleTo3902(uniString::utf8 const& title, uniString::utf8 const& pattern);
