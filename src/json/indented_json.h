// sorted_indented_json: a JSON value as text for people to read and for
// pinned documents to compare byte for byte.
//
// Form: object keys sorted in byte order at every level, two-space
// indentation with one key or item per line, ": " after a key, "{}" and
// "[]" for empty containers, scalars and strings as the compact writer
// writes them (non-ASCII characters as raw UTF-8), no final newline.
//
//   {"b":[1,{}],"a":{}}  ->  {\n  "a": {},\n  "b": [\n    1,\n    {}\n  ]\n}
//
// Used by the published API document and the MCP tool contract.
//
// Thread-safety: a pure function.
#ifndef MARNIVOLE_JSON_INDENTED_JSON_H_
#define MARNIVOLE_JSON_INDENTED_JSON_H_

#include <string>

#include "json/json_value.h"

namespace marnivole {

std::string sorted_indented_json(const JsonValue& value);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_INDENTED_JSON_H_
