// Test support shared by the tests of every component: JSON values from
// text, and a reference writer of canonical text, written for plainness
// rather than speed, that the differential tests compare CanonicalWriter
// with. Header-only; for tests.
//
// The reference follows the rules of json_writer.h directly: members sorted
// by their key bytes (std::string compares them unsigned, a prefix first)
// with a stable sort, strings escaped one character at a time the way
// Python's json.dumps escapes them. Doubles use canonical_float_text, whose
// texts have tests of their own.
#ifndef MARNIVOLE_JSON_JSON_TESTING_H_
#define MARNIVOLE_JSON_JSON_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_tape.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace marnivole::testing {

// The value of a JSON text that the test knows to read (a failure is
// reported, and null given).
inline JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

// The object of a JSON object text (an empty object when it is none).
inline JsonObject object(std::string_view text) {
  JsonValue value = json(text);
  EXPECT_TRUE(value.is_object()) << text;
  return value.is_object() ? std::move(value.as_object()) : JsonObject();
}

inline void reference_hex4(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

inline void reference_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          reference_hex4(out, c);
        } else if (c < 0x80 || !ensure_ascii) {
          out += static_cast<char>(c);
        } else {
          // One code point of valid UTF-8.
          const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
          std::uint32_t cp = c & (n == 4 ? 0x07u : n == 3 ? 0x0Fu : 0x1Fu);
          for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
          if (cp >= 0x10000) {
            reference_hex4(out, 0xD800 + ((cp - 0x10000) >> 10));
            reference_hex4(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
          } else {
            reference_hex4(out, cp);
          }
          i += n;
          continue;
        }
    }
    ++i;
  }
  out += '"';
}

inline void reference_canonical(std::string& out, const JsonValue& value, bool ensure_ascii) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out += "null";
      return;
    case JsonKind::kBool:
      out += value.as_bool() ? "true" : "false";
      return;
    case JsonKind::kU64:
      out += std::to_string(value.as_u64());
      return;
    case JsonKind::kI64:
      out += std::to_string(value.as_i64());
      return;
    case JsonKind::kDouble:
      out += canonical_float_text(value.as_double());
      return;
    case JsonKind::kString:
      reference_string(out, value.as_string(), ensure_ascii);
      return;
    case JsonKind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < value.as_array().size(); ++i) {
        if (i != 0) out += ',';
        reference_canonical(out, value.as_array()[i], ensure_ascii);
      }
      out += ']';
      return;
    }
    case JsonKind::kObject: {
      std::vector<const JsonMember*> members;
      for (const JsonMember& member : value.as_object()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        reference_string(out, members[i]->key, ensure_ascii);
        out += ':';
        reference_canonical(out, members[i]->value, ensure_ascii);
      }
      out += '}';
      return;
    }
  }
}

// The reference canonical text of a value.
inline std::string reference_canonical_json(const JsonValue& value, bool ensure_ascii) {
  std::string out;
  reference_canonical(out, value, ensure_ascii);
  return out;
}

// The canonical text of a JSON text through its tape (CanonicalWriter, no
// tree), or "unreadable".
inline std::string canonical_from_tape(std::string_view text, bool ensure_ascii) {
  JsonTape tape;
  if (!read_json_tape(text, tape)) return "unreadable";
  std::string out;
  CanonicalWriter(out, ensure_ascii).write(tape, 0);
  return out;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_JSON_JSON_TESTING_H_
