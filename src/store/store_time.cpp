/*
 * Moves a StoreTime between JSON and its two forms. The kind of the JSON value picks the form on
 * reading and the held alternative picks it on writing, so a time keeps its form across a round
 * trip.
 */
#include "store/store_time.h"

namespace marnivole {

JsonReadResult JsonCodec<StoreTime>::read_text(JsonReader& reader, StoreTime& out) {
  if (reader.peek() == '"') {
    std::string text;
    if (auto read = JsonCodec<std::string>::read_text(reader, text); !read) return read;
    out = StoreTime::text(std::move(text));
    return {};
  }
  // Anything but a string goes to the integer codec, whose error is returned as it is; out is
  // assigned only after a successful read.
  std::int64_t seconds = 0;
  if (auto read = JsonCodec<std::int64_t>::read_text(reader, seconds); !read) return read;
  out = StoreTime::seconds(seconds);
  return {};
}

JsonReadResult JsonCodec<StoreTime>::read_value(const JsonValue& value, JsonReadPath path, StoreTime& out) {
  if (const std::string* text = value.if_string()) {
    out = StoreTime::text(*text);
    return {};
  }
  std::int64_t seconds = 0;
  if (auto read = JsonCodec<std::int64_t>::read_value(value, path, seconds); !read) return read;
  out = StoreTime::seconds(seconds);
  return {};
}

void JsonCodec<StoreTime>::write_text(std::string& out, const StoreTime& value) {
  if (const std::int64_t* seconds = value.if_seconds()) {
    push_i64(out, *seconds);
  } else {
    push_compact_json_string(out, *value.if_text());
  }
}

JsonValue JsonCodec<StoreTime>::write_value(const StoreTime& value) {
  if (const std::int64_t* seconds = value.if_seconds()) return JsonValue(*seconds);
  return JsonValue(*value.if_text());
}

}  // namespace marnivole
