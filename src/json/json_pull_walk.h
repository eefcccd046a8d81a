// Test helper: reads a whole JSON text with the pull reader alone (no tree
// builder), so tests and the fuzz target can check that both reading paths
// accept and refuse the same texts with the same errors.
#ifndef MARNIVOLE_JSON_JSON_PULL_WALK_H_
#define MARNIVOLE_JSON_JSON_PULL_WALK_H_

#include <expected>
#include <string_view>

#include "json/json_reader.h"

namespace marnivole {

inline std::expected<void, JsonError> pull_walk_value(JsonReader& reader) {
  const int c = reader.peek();
  if (c == '[') {
    if (auto r = reader.begin_array(); !r) return r;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto r = pull_walk_value(reader); !r) return r;  // depth is bounded by the reader
    }
    return reader.end_array();
  }
  if (c == '{') {
    if (auto r = reader.begin_object(); !r) return r;
    for (;;) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!key->has_key) break;
      if (auto r = reader.object_colon(); !r) return r;
      if (auto r = pull_walk_value(reader); !r) return r;
    }
    return reader.end_object();
  }
  auto scalar = reader.read_scalar();
  if (!scalar) return std::unexpected(scalar.error());
  return {};
}

inline std::expected<void, JsonError> pull_walk(std::string_view text) {
  JsonReader reader(text);
  if (auto r = pull_walk_value(reader); !r) return r;
  return reader.finish();
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_PULL_WALK_H_
