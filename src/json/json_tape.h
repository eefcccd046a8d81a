// JSON tape (internal): one read JSON value as a flat list of nodes in
// document order, without a node allocation of its own. The reader's grammar
// fills it; the tree builder (parse_json), the canonical writer
// (CanonicalWriter, json_writer.h) and answers written straight from a
// request's text consume it.
//
// Nodes:
//   kNull, kTrue, kFalse;
//   kInteger: `b` = the value's bits, as u64 when `a` is 0 and as i64 (a
//             negative value) when `a` is 1;
//   kDouble:  `b` = the double's bits;
//   kRawString: a string without escapes; `a` = offset of its first content
//             byte in the text (the quotes surround it), `b` = its length;
//   kDecodedString: a string with escapes, decoded into `strings` (or,
//             in a tape read by read_taken_json_tape, over its own text,
//             from its first content byte); `a` = offset there, `b` =
//             length;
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
  // What member() answers for an absent key.
  static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

  std::string_view text;
  std::vector<JsonTapeNode> nodes;
  std::string strings;
  // Read by read_taken_json_tape: the decoded strings are in the text.
  bool decoded_in_place = false;

  // Index of the first node after the value at node i.
  std::size_t next(std::size_t i) const noexcept {
    const JsonTapeNode& n = nodes[i];
    return n.kind() == JsonTapeNode::kArray || n.kind() == JsonTapeNode::kObject ? n.a() : i + 1;
  }
  // Whether node i is a string (read with or without escapes).
  bool is_string(std::size_t i) const noexcept {
    const JsonTapeNode::Kind kind = nodes[i].kind();
    return kind == JsonTapeNode::kRawString || kind == JsonTapeNode::kDecodedString;
  }
  // Content of the string node i.
  std::string_view string_at(std::size_t i) const noexcept {
    const JsonTapeNode& n = nodes[i];
    if (n.kind() == JsonTapeNode::kRawString) return text.substr(n.a(), n.b);
    return (decoded_in_place ? text : std::string_view(strings)).substr(n.a(), n.b);
  }
  // The value node of the last member named `key` of the object at node
  // `object` (of a repeated key the later value counts, as when the text is
  // read into a tree), or kNoNode.
  std::size_t member(std::size_t object, std::string_view key) const noexcept {
    std::size_t found = kNoNode;
    std::size_t j = object + 1;
    for (std::uint64_t k = 0; k < nodes[object].b; ++k) {
      if (string_at(j) == key) found = j + 1;
      j = next(j + 1);
    }
    return found;
  }
};

// Reads the whole text (one value and surrounding white space) into `tape`.
std::expected<void, JsonError> read_json_tape(std::string_view text, JsonTape& tape);

// The same of a text handed over, for a caller that reads its value once
// and drops the text: strings with escapes are decoded over their own text
// (a decoded string is never longer than its source), so that a long one
// is held once, not again beside the text; the tape's strings all view
// the text, and a kRawString's source is still its text. False when the text is not JSON (no error is made; the text's
// content is then unspecified).
bool read_taken_json_tape(std::string& text, JsonTape& tape);

// The tree of the value at node i, as parse_json builds it (a repeated key
// replaces the earlier value in the first key's place).
JsonValue json_tape_value(const JsonTape& tape, std::size_t i);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_TAPE_H_
