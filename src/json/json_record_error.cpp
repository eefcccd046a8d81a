/*
 * Builds the wording of read errors and gives those errors their place in the text. The found_
 * functions turn a value or scalar into a short phrase, name_list and the count helpers make the
 * expected part, and the small constructors copy both into a JsonError that has no position yet.
 * The json_error_ functions add the position later, as the error leaves a container or at the
 * reader's current point. They return an error that already has one unchanged, so the innermost
 * place wins.
 */
#include "json/json_record_error.h"

#include <utility>

#include "json/json_writer.h"
#include "json/quote_debug.h"

namespace marnivole {
namespace json_read_error {

std::string found_integer(std::uint64_t value) {
  std::string text = "integer `";
  push_u64(text, value);
  text += '`';
  return text;
}

std::string found_integer(std::int64_t value) {
  std::string text = "integer `";
  push_i64(text, value);
  text += '`';
  return text;
}

std::string found_float(double value) {
  std::string text = "floating point `";
  push_plain_float(text, value);
  text += '`';
  return text;
}

namespace {

std::string found_string(std::string_view text) {
  std::string out = "string ";
  push_quote_debug(out, text);
  return out;
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

}  // namespace

std::string found_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return found_bool(value.as_bool());
    case JsonKind::kU64:
      return found_integer(value.as_u64());
    case JsonKind::kI64:
      return found_integer(value.as_i64());
    case JsonKind::kDouble:
      return found_float(value.as_double());
    case JsonKind::kString:
      return found_string(value.as_string());
    case JsonKind::kArray:
      return "sequence";
    case JsonKind::kObject:
      return "map";
  }
  return "null";
}

std::string found_text(const JsonScalar& scalar) {
  switch (scalar.kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return found_bool(scalar.boolean);
    case JsonKind::kU64:
    case JsonKind::kI64:
    case JsonKind::kDouble:
      // The outer kind only says that the scalar is a number; the nested kind picks the member
      // that holds it. A nested kI64 with -1 gives "integer `-1`", and anything but the two
      // integer kinds is read from f64.
      switch (scalar.number.kind) {
        case JsonKind::kU64:
          return found_integer(scalar.number.u64);
        case JsonKind::kI64:
          return found_integer(scalar.number.i64);
        default:
          return found_float(scalar.number.f64);
      }
    case JsonKind::kString:
      return found_string(scalar.string);
    case JsonKind::kArray:
      return "sequence";
    case JsonKind::kObject:
      return "map";
  }
  return "null";
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  auto push_name = [&](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    push_name(names[0]);
  } else if (names.size() == 2) {
    push_name(names[0]);
    out += " or ";
    push_name(names[1]);
  } else {
    // Three or more names, as in "one of `a`, `b`, `c`". An empty span would also come here and
    // give the bare words "one of ", which is why unknown_field and unknown_variant test for it
    // first.
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out += ", ";
      push_name(names[i]);
    }
  }
  return out;
}

JsonError missing_field(std::string_view key) { return JsonError::MissingField{std::string(key)}; }

JsonError duplicate_field(std::string_view key) { return JsonError::DuplicateField{std::string(key)}; }

JsonError unknown_field(std::string_view key, std::span<const std::string_view> declared) {
  return JsonError::UnknownField{std::string(key), declared.empty() ? std::string() : name_list(declared)};
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> declared) {
  return JsonError::UnknownVariant{std::string(name), declared.empty() ? std::string() : name_list(declared)};
}

JsonError invalid_type(std::string_view found, std::string_view expected) {
  return JsonError::InvalidType{std::string(found), std::string(expected)};
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  return JsonError::InvalidValue{std::string(found), std::string(expected)};
}

JsonError invalid_length(std::uint64_t count, std::string_view expected) {
  return JsonError::InvalidLength{count, std::string(expected)};
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  std::string text(expecting);
  text += " with ";
  push_u64(text, count);
  // Only 1 is singular, so a count of 0 ends in "with 0 elements".
  text += count == 1 ? " element" : " elements";
  return text;
}

std::string tuple_of_size(std::size_t count) {
  std::string text = "a tuple of size ";
  push_u64(text, count);
  return text;
}

std::string elements_in_sequence(std::size_t count) {
  std::string text;
  push_u64(text, count);
  text += count == 1 ? " element in sequence" : " elements in sequence";
  return text;
}

// Both texts carry the real count; only the expected part depends on the path. For 8 elements
// where 7 are declared, the buffered rules say "7 elements in sequence" and a plain value says
// "fewer elements in array", without the declared number.
JsonError too_many_elements(JsonReadPath path, std::size_t count, std::size_t declared) {
  if (json_buffered_rules(path)) return invalid_length(count, elements_in_sequence(declared));
  return invalid_length(count, "fewer elements in array");
}

}  // namespace json_read_error

JsonError json_error_leaving_object(JsonReader& reader, JsonError error) {
  if (error.has_position()) return error;
  // The unwind has to come before the position is taken, since the reader's point after it is what
  // the error reports. An error with a position has returned above, and for it the reader is not
  // moved.
  reader.unwind_object();
  return json_error_placed_here(reader, std::move(error));
}

JsonError json_error_leaving_array(JsonReader& reader, JsonError error) {
  if (error.has_position()) return error;
  reader.unwind_array();
  return json_error_placed_here(reader, std::move(error));
}

JsonError json_error_placed_here(const JsonReader& reader, JsonError error) {
  if (error.has_position()) return error;
  return reader.error_here(std::move(error));
}

}  // namespace marnivole
