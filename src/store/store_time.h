// StoreTime: a point in time as a database store reports it, where the two
// backends differ: the SQLite store keeps whole Unix seconds (an integer),
// the PostgreSQL store answers the server's timestamp text (for example
// "2024-01-02 03:04:05.123456+00"). The value is kept as the backend gave it
// and written back the same way: a JSON integer or a JSON string.
//
// Used for entity event creation times, lane message leases and the time
// fields of index jobs and accepted index results.
//
// JSON (json_record.h): written as the integer or the string; read from a
// JSON string (a text) or else as an i64 (seconds; the errors of an i64
// key).
//
// Thread-safety: plain value type.
#ifndef MARNIVOLE_STORE_STORE_TIME_H_
#define MARNIVOLE_STORE_STORE_TIME_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "json/json_record.h"

namespace marnivole {

class StoreTime {
 public:
  // Unix second 0.
  StoreTime() = default;
  static StoreTime seconds(std::int64_t value) { return StoreTime(value); }
  static StoreTime text(std::string value) { return StoreTime(std::move(value)); }

  bool is_seconds() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
  // The seconds, or null for a text.
  const std::int64_t* if_seconds() const noexcept { return std::get_if<std::int64_t>(&value_); }
  // The text, or null for seconds.
  const std::string* if_text() const noexcept { return std::get_if<std::string>(&value_); }

  friend bool operator==(const StoreTime&, const StoreTime&) = default;

 private:
  explicit StoreTime(std::int64_t value) : value_(value) {}
  explicit StoreTime(std::string value) : value_(std::move(value)) {}

  std::variant<std::int64_t, std::string> value_{std::int64_t{0}};
};

template <>
struct JsonCodec<StoreTime> {
  static JsonReadResult read_text(JsonReader& reader, StoreTime& out);
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, StoreTime& out);
  static void write_text(std::string& out, const StoreTime& value);
  static JsonValue write_value(const StoreTime& value);
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORE_TIME_H_
