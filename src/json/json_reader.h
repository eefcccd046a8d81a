// JSON reader: strict JSON text to JsonValue, and a pull reader for code that
// reads typed records straight from text with exact error positions.
//
// Reading rules:
//  - exactly one value, optionally surrounded by white space (space, tab,
//    line feed, carriage return); anything else after it is
//    "trailing characters";
//  - strings accept the JSON escapes; \u escapes of surrogates must pair up,
//    raw characters below U+0020 are refused, and string bytes must be UTF-8
//    ("invalid unicode code point", placed after the closing quote), so every
//    string read is valid Unicode;
//  - a repeated object key replaces the earlier value in the first key's
//    place (or, in JsonDuplicateKeys::kKeep mode, is kept as a second member);
//  - arrays and objects nest at most 127 levels; the 128th level fails with
//    "recursion limit exceeded". The grammar tracks open containers in a
//    fixed array, so no input recurses on the machine stack, and a tree is
//    built only from input that passed the limit;
//  - integers without fraction or exponent become kU64 (>= 0, fits 64 bits)
//    or kI64 (negative, >= INT64_MIN); "-0", every other integer and every
//    literal with a fraction or exponent become a double computed from a
//    64-bit decimal significand and one multiplication or division by a power
//    of ten (not correctly rounded in general; exact for at most 15
//    significant digits and decimal exponents within +-22).
//
// Errors are JsonError values (Syntax with one of json_reason's texts for
// malformed text) carrying the position of the point where the error was
// found: the line (1 + line feeds before the point) and the column
// (bytes of that line before the point; 0 at the start of a line).
//
// Thread-safety: free functions are reentrant. A JsonReader is a cursor over
// one text and must not be shared between threads.
#ifndef MARNIVOLE_JSON_JSON_READER_H_
#define MARNIVOLE_JSON_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error_text.h"
#include "json/json_value.h"

namespace marnivole {

// Reason texts of malformed input.
namespace json_reason {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace json_reason

// Arrays and objects nested deeper than this fail.
inline constexpr int kJsonMaxDepth = 127;

// The variants of a JSON read error, in order. `Syntax` is malformed text
// (its reason one of json_reason's texts); the others are the read errors
// of typed records (json_record_error.h), with their texts:
//
//  #  variant         payload               text
//  0  Syntax          reason                "{reason}"
//  1  MissingField    key                   "missing field `{key}`"
//  2  DuplicateField  key                   "duplicate field `{key}`"
//  3  UnknownField    key, expected names   "unknown field `{key}`, expected {names}"
//                                           ("unknown field `{key}`, there are no fields" without names)
//  4  UnknownVariant  name, expected names  "unknown variant `{name}`, expected {names}"
//                                           ("unknown variant `{name}`, there are no variants")
//  5  InvalidType     found, expected       "invalid type: {found}, expected {expected}"
//  6  InvalidValue    found, expected       "invalid value: {found}, expected {expected}"
//  7  InvalidLength   count, expected       "invalid length {count}, expected {expected}"
//  8  Custom          message               "{message}" (a record reader's own text)
//
// Keys and names are shown as read, without escaping; `found` and
// `expected` are descriptions (json_record_error.h builds them).
struct JsonErrorVariants {
  struct Syntax {
    std::string_view reason;  // static storage: one of json_reason's texts
    bool operator==(const Syntax&) const = default;
  };
  struct MissingField {
    std::string key;
    bool operator==(const MissingField&) const = default;
  };
  struct DuplicateField {
    std::string key;
    bool operator==(const DuplicateField&) const = default;
  };
  struct UnknownField {
    std::string key;
    std::string names;  // the declared keys as a name list; empty: none
    bool operator==(const UnknownField&) const = default;
  };
  struct UnknownVariant {
    std::string name;
    std::string names;  // the declared variants as a name list; empty: none
    bool operator==(const UnknownVariant&) const = default;
  };
  struct InvalidType {
    std::string found;
    std::string expected;
    bool operator==(const InvalidType&) const = default;
  };
  struct InvalidValue {
    std::string found;
    std::string expected;
    bool operator==(const InvalidValue&) const = default;
  };
  struct InvalidLength {
    std::uint64_t count = 0;
    std::string expected;
    bool operator==(const InvalidLength&) const = default;
  };
  struct Custom {
    std::string message;
    bool operator==(const Custom&) const = default;
  };
  using Payload = std::variant<Syntax, MissingField, DuplicateField, UnknownField, UnknownVariant, InvalidType,
                               InvalidValue, InvalidLength, Custom>;
};

// A JSON read error: the variant and, on the text path, the position of the
// point where it was found. Follows the error pattern of json/error_text.h.
class JsonError : public ErrorValue<JsonErrorVariants> {
 public:
  using ErrorValue::ErrorValue;

  // 1-based line and byte column of the error point; line 0 means the error
  // has no position (it came from an already parsed value).
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The variant's text, without position.
  std::string display() const;
  // "<display> at line L column C", or just the display text without a
  // position.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// `error` placed at the point `offset` bytes into `text`.
JsonError json_error_at(std::string_view text, std::size_t offset, JsonError error);

enum class JsonDuplicateKeys : std::uint8_t {
  kReplace,  // a repeated key replaces the value in the first key's place
  kKeep,     // every member is kept in document order (buffered content)
};

// Reads a whole JSON text (the value plus surrounding white space).
std::expected<JsonValue, JsonError> parse_json(std::string_view text,
                                               JsonDuplicateKeys duplicates = JsonDuplicateKeys::kReplace);

// The value of a text handed over, or none when it is not JSON (no error
// is made). The same value as parse_json's; strings with escapes are
// decoded over their own text (read_taken_json_tape, json_tape.h) instead
// of into buffers of their own, so a long one is held once beside the
// text, not twice, until the tree takes it; the text is let go once the
// tree is built.
std::optional<JsonValue> parse_taken_json(std::string text);

// One number as read from text.
struct JsonNumber {
  JsonKind kind = JsonKind::kU64;  // kU64, kI64 or kDouble
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0.0;

  JsonValue to_value() const noexcept;
};

// A scalar read by JsonReader::read_scalar, or the notice that an array or
// object starts next.
struct JsonScalar {
  // kNull, kBool, kU64, kI64, kDouble, kString; kArray / kObject when the
  // next byte is '[' / '{' (not consumed).
  JsonKind kind = JsonKind::kNull;
  bool boolean = false;
  JsonNumber number;
  // Decoded string; valid until the reader's next call.
  std::string_view string;
};

// Pull reader: a cursor over one JSON text. Every operation that can meet
// malformed text returns the reader's error with its position; after an error
// the reader must not be used further except for the unwind_* calls and
// error construction.
//
// Positions: an error found on looking at a byte that cannot come next is
// placed just after that byte (error_after_peek); an error found after
// consuming bytes is placed after them (error_here).
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) noexcept;

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }
  int depth() const noexcept { return depth_; }

  // Error at the current point (after the bytes consumed so far).
  JsonError error_here(JsonError error) const;
  // Error just after the next byte (which was looked at but not consumed);
  // at the end of the text, the end.
  JsonError error_after_peek(JsonError error) const;

  // Skips white space and returns the next byte without consuming it, or -1
  // at the end of the text.
  int peek() noexcept {
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_after_space();
  }
  // Consumes the byte returned by peek().
  void advance() noexcept { ++pos_; }

  // Reads one null, boolean, number or string at the current point. At '['
  // or '{' returns kind kArray / kObject without consuming anything.
  std::expected<JsonScalar, JsonError> read_scalar();
  // Reads the string at the current point, where peek() answered '"'; the
  // same as read_scalar there. The view (decoded) is valid until the next
  // call.
  std::expected<std::string_view, JsonError> read_string();
  // Reads one whole value (any kind) at the current point; nesting counts on
  // from the current depth.
  std::expected<JsonValue, JsonError> read_value(JsonDuplicateKeys duplicates = JsonDuplicateKeys::kReplace);
  // Skips one whole value.
  std::expected<void, JsonError> skip_value();

  // Arrays. begin_array expects peek() == '[' and enters one level;
  // next_element answers whether an element follows (consuming the comma
  // before it); end_array consumes the closing bracket and leaves the level,
  // failing with "trailing characters" / "trailing comma" when elements
  // remain unread.
  std::expected<void, JsonError> begin_array() {
    if (depth_ >= kJsonMaxDepth) [[unlikely]]
      return std::unexpected(depth_error());
    ++pos_;
    ++depth_;
    first_[depth_] = true;
    return {};
  }
  std::expected<bool, JsonError> next_element() {
    const int c = peek();
    if (c == ']') return false;
    if (c != -1 && first_[depth_]) {
      first_[depth_] = false;
      return true;
    }
    return next_element_after(c);
  }
  std::expected<void, JsonError> end_array() {
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return {};
    }
    return std::unexpected(end_array_error());
  }

  // Objects. begin_object expects peek() == '{' and enters one level;
  // next_key reads the next key (decoded; valid until the next call) and
  // answers has_key == false at the closing brace; object_colon consumes the
  // ':' before a member's value; end_object consumes the closing brace and
  // leaves the level.
  struct Key {
    bool has_key = false;
    std::string_view key;
  };
  std::expected<void, JsonError> begin_object() {
    if (depth_ >= kJsonMaxDepth) [[unlikely]]
      return std::unexpected(depth_error());
    ++pos_;
    ++depth_;
    first_[depth_] = true;
    return {};
  }
  std::expected<Key, JsonError> next_key();
  std::expected<void, JsonError> object_colon() {
    if (peek() == ':') {
      ++pos_;
      return {};
    }
    return std::unexpected(colon_error());
  }
  std::expected<void, JsonError> end_object() {
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return {};
    }
    return std::unexpected(end_object_error());
  }

  // After an error inside a container: skip white space and take the
  // closing brace (objects) or bracket (arrays) if it comes next; an array
  // also takes a comma with the white space after it. Leaves the level.
  // Used to place errors that leave a record reader.
  void unwind_object() noexcept;
  void unwind_array() noexcept;

  // After the top-level value: only white space may follow.
  std::expected<void, JsonError> finish();

 private:
  friend class JsonTreeBuilder;

  int peek_after_space() noexcept;
  // The uncommon cases of the container steps above (errors, and the comma
  // before a further element).
  JsonError depth_error() const;
  std::expected<bool, JsonError> next_element_after(int c);
  JsonError end_array_error();
  JsonError colon_error();
  JsonError end_object_error();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // first_[d]: the container at depth d has not yet produced an element.
  bool first_[kJsonMaxDepth + 2] = {};
  std::string scratch_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_READER_H_
