// nul_text_path: where a JSON document holds U+0000, named as a reader of
// the document would name it.
//
// nul_text_path(document, whole, prefix) answers the path of the shallowest
// string or member name holding U+0000 (breadth first: every member of one
// level, in document order, before the next level): `whole` for the
// document itself, else `prefix` followed by the path below it, members
// joined with "." and array elements as "[i]" ("workflow_id",
// "args.workflow_id", "nodes[0].id"). A member name holding one names its
// object: "a key of " followed by the object's name ("a key of
// initial_state", "a key of " + whole at the top). None: no U+0000 anywhere.
//
// nul_text_path_in_text(json_text, whole, prefix): the same over a JSON
// text, which is read only when it holds the escape \u0000 (the only way
// U+0000 gets into a JSON text); none for a text that is not JSON.
//
// The walk visits each value once: linear in the document's size.
//
// Thread-safety: a pure function.
#ifndef MARNIVOLE_JSON_NUL_TEXT_PATH_H_
#define MARNIVOLE_JSON_NUL_TEXT_PATH_H_

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

std::optional<std::string> nul_text_path(const JsonValue& document, std::string_view whole, std::string_view prefix);
std::optional<std::string> nul_text_path_in_text(std::string_view json_text, std::string_view whole,
                                                 std::string_view prefix);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_NUL_TEXT_PATH_H_
