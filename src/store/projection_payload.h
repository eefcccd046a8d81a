// The stored text of a projection payload: what both database stores write
// into the payload column of a named projection (and the SQLite store into
// a stage-1 node projection), so the two stores hold the same bytes.
//
// Compact JSON (no white space) whose top-level members are ordered by the
// bytes of their keys (before escaping: "\u00e9" sorts after "z"); nested
// objects keep their member order, arrays their element order. Strings
// escape '"', '\\', \b \t \n \f \r, other characters below U+0020 as
// \u00xx, and every non-ASCII character as \uxxxx (lowercase, a surrogate
// pair above U+FFFF); "/" and U+007F stay raw. Floats use the compact float
// text. Of a repeated top-level key (possible only in a buffered parse) the
// last value is written, as in the canonical text.
//
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_PROJECTION_PAYLOAD_H_
#define MARNIVOLE_STORE_PROJECTION_PAYLOAD_H_

#include <string>

#include "json/json_value.h"

namespace marnivole {

std::string projection_payload_json(const JsonObject& payload);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_PROJECTION_PAYLOAD_H_
