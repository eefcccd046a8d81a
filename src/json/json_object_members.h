// read_object_members: the members of the JSON object at a pull reader's
// point, in one pass and without a tree, for readers that keep a few members
// of a large value.
//
// For each key, in text order (a repeated key each time it stands),
// `on_member(key)` either reads the member's value from the reader and
// answers true, or answers false to have the value skipped (checked, not
// built); an error it answers ends the read with that error. The key view is
// valid during the call. A value that is not an object is skipped whole and
// answers false; an object answers true. Errors of the text are the
// reader's.
//
// Thread-safety: as the reader (one thread at a time).
#ifndef MARNIVOLE_JSON_JSON_OBJECT_MEMBERS_H_
#define MARNIVOLE_JSON_JSON_OBJECT_MEMBERS_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_reader.h"

namespace marnivole {

template <class OnMember>
std::expected<bool, JsonError> read_object_members(JsonReader& reader, OnMember on_member) {
  if (reader.peek() != '{') {
    if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    return false;
  }
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->has_key) break;
    const std::string name(key->key);
    if (auto colon = reader.object_colon(); !colon) return std::unexpected(std::move(colon.error()));
    std::expected<bool, JsonError> read = on_member(std::string_view(name));
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) {
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    }
  }
  if (auto ended = reader.end_object(); !ended) return std::unexpected(std::move(ended.error()));
  return true;
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_OBJECT_MEMBERS_H_
