// Read errors of typed JSON records: the message texts that every record
// reader of the system produces, and the read paths they are produced on.
//
// A read error is a JsonError (json_reader.h): its variant, and on the text
// path the line and column of the point where it was found. The messages:
//
//   "missing field `{key}`"
//   "duplicate field `{key}`"
//   "unknown field `{key}`, expected {names}"   ("..., there are no fields")
//   "unknown variant `{name}`, expected {names}" ("..., there are no variants")
//   "invalid type: {found}, expected {what}"
//   "invalid value: {found}, expected {what}"
//   "invalid length {count}, expected {what}"
//
// {names} lists names in declaration order: `a`; `a` or `b`; one of `a`, `b`,
// `c`. The key or variant that failed is shown as read, without escaping.
// {found} describes the value met: "null", "boolean `true`", "integer `-1`",
// "floating point `1.0`" (plain decimal, never an exponent), "string \"x\""
// (the quoted debug form of quote_debug.h), "sequence" for an array, "map"
// for an object.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_JSON_JSON_RECORD_ERROR_H_
#define MARNIVOLE_JSON_JSON_RECORD_ERROR_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_value.h"

namespace marnivole {

// Where a record is read from.
//  kText:     JSON text (characters or UTF-8 bytes) through a JsonReader;
//             every error carries a position.
//  kValue:    a JsonValue parsed before; objects hold each key once.
//  kBuffered: a JsonValue held in reading order by a reader that had to see
//             all of it first (parse with JsonDuplicateKeys::kKeep when it
//             comes from text); objects may repeat keys.
//  kBufferedValue:
//             a JsonValue parsed before (objects hold each key once) read by
//             the rules of buffered content: a format that reads a parsed
//             value the way it reads buffered content (an internally tagged
//             operation) answers exactly as on kBuffered, without the copies
//             that merging repeated keys would cost.
enum class JsonReadPath : std::uint8_t { kText, kValue, kBuffered, kBufferedValue };

// Whether a path reads by the rules of buffered content (surplus elements
// "{n} elements in sequence", a unit variant also given as {}).
constexpr bool json_buffered_rules(JsonReadPath path) noexcept {
  return path == JsonReadPath::kBuffered || path == JsonReadPath::kBufferedValue;
}

namespace json_read_error {

// "{found}" texts.
std::string found_text(const JsonValue& value);
// kArray / kObject scalars (the reader's notice of a container) give
// "sequence" / "map".
std::string found_text(const JsonScalar& scalar);
std::string found_integer(std::uint64_t value);
std::string found_integer(std::int64_t value);
std::string found_float(double value);

// Name lists of the undeclared-key and undeclared-variant errors.
std::string name_list(std::span<const std::string_view> names);

// The errors, without position, from a reader's views and the declared
// names of a description.
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_field(std::string_view key, std::span<const std::string_view> declared);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> declared);
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::uint64_t count, std::string_view expected);

// Expected texts of the invalid-length error: "struct X with 3 elements"
// ("... with 1 element"), "a tuple of size 4", "3 elements in sequence"
// ("1 element in sequence").
std::string with_elements(std::string_view expecting, std::size_t count);
std::string tuple_of_size(std::size_t count);
std::string elements_in_sequence(std::size_t count);

// Surplus elements of an array form or fixed list of `declared` elements
// that holds `count` > declared on a value path (the text path fails in the
// reader with "trailing characters" / "trailing comma").
JsonError too_many_elements(JsonReadPath path, std::size_t count, std::size_t declared);

}  // namespace json_read_error

// Position of an error that leaves a container read from text. An error that
// already has a position keeps it; one without (missing, duplicate,
// undeclared key, invalid length, an error out of buffered content) gets the
// point where the container's reader stands after it skipped white space and
// took its closing brace (objects) or its closing bracket or a comma with the
// white space after it (arrays). Both leave the container's level.
JsonError json_error_leaving_object(JsonReader& reader, JsonError error);
JsonError json_error_leaving_array(JsonReader& reader, JsonError error);
// An error without position gets the reader's current point.
JsonError json_error_placed_here(const JsonReader& reader, JsonError error);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_RECORD_ERROR_H_
