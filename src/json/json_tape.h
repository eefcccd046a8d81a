// JSON tape (internal): one read JSON value as a flat list of nodes in
// document order, without a node allocation of its own. The reader's grammar
// fills it; the tree builder (parse_json) and the canonical writer of texts
// (canonical_json_from_str) consume it.
//
// Nodes:
//   kNull, kTrue, kFalse;
//   kInteger: `b` = the value's bits, as u64 when `a` is 0 and as i64 (a
//             negative value) when `a` is 1;
//   kDouble:  `b` = the double's bits;
//   kRawString: a string without escapes; `a` = offset of its first content
//             byte in the text (the quotes surround it), `b` = its length;
//   kDecodedString: a string with escapes, decoded into `strings`;
//             `a` = offset there, `b` = length;
//   kArray / kObject: `a` = index of the first node after the container,
//             `b` = number of elements / members. An object's members follow
//             as key node (a string), then the value's nodes; repeated keys are
//             all present, in document order.
//
// Thread-safety: plain data.
#ifndef MARNIVOLE_JSON_JSON_TAPE_H_
#define MARNIVOLE_JSON_JSON_TAPE_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_value.h"

namespace marnivole {

struct JsonTapeNode {
  enum Kind : std::uint8_t {
    kNull,
    kTrue,
    kFalse,
    kInteger,
    kDouble,
    kRawString,
    kDecodedString,
    kArray,
    kObject,
  };
  static constexpr std::uint64_t kAMask = (std::uint64_t{1} << 56) - 1;

  std::uint64_t kind_a;  // the kind in the top 8 bits, `a` below
  std::uint64_t b;

  static JsonTapeNode make(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) noexcept {
    return JsonTapeNode{(std::uint64_t{kind} << 56) | a, b};
  }
  Kind kind() const noexcept { return static_cast<Kind>(kind_a >> 56); }
  std::uint64_t a() const noexcept { return kind_a & kAMask; }
  void set_a(std::uint64_t a) noexcept { kind_a = (kind_a & ~kAMask) | a; }
};

struct JsonTape {
  std::string_view text;
  std::vector<JsonTapeNode> nodes;
  std::string strings;

  // Index of the first node after the value at node i.
  std::size_t next(std::size_t i) const noexcept {
    const JsonTapeNode& n = nodes[i];
    return n.kind() == JsonTapeNode::kArray || n.kind() == JsonTapeNode::kObject ? n.a() : i + 1;
  }
  // Content of the string node i.
  std::string_view string_at(std::size_t i) const noexcept {
    const JsonTapeNode& n = nodes[i];
    return n.kind() == JsonTapeNode::kRawString ? text.substr(n.a(), n.b)
                                                : std::string_view(strings).substr(n.a(), n.b);
  }
};

// Reads the whole text (one value and surrounding white space) into `tape`.
std::expected<void, JsonError> read_json_tape(std::string_view text, JsonTape& tape);

// The tree of the value at node i, as parse_json builds it (a repeated key
// replaces the earlier value in the first key's place).
JsonValue json_tape_value(const JsonTape& tape, std::size_t i);

// Appends the canonical text (json_writer.h) of the tape's value: members in
// key byte order, of repeated keys only the last.
void push_canonical_tape(std::string& out, const JsonTape& tape, bool ensure_ascii);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_TAPE_H_
