#include "contracts/python_value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "json/json_writer.h"

namespace marnivole {

namespace {

bool is_number_like(const JsonValue& v) noexcept { return v.is_number() || v.is_bool(); }

// Exact comparison of two integers of either class.
PythonOrdering compare_integers(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.is_u64() && b.is_u64()) {
    if (a.as_u64() == b.as_u64()) return PythonOrdering::kEqual;
    return a.as_u64() < b.as_u64() ? PythonOrdering::kLess : PythonOrdering::kGreater;
  }
  if (a.is_i64() && b.is_i64()) {
    if (a.as_i64() == b.as_i64()) return PythonOrdering::kEqual;
    return a.as_i64() < b.as_i64() ? PythonOrdering::kLess : PythonOrdering::kGreater;
  }
  // One negative (i64), one non-negative (u64).
  return a.is_i64() ? PythonOrdering::kLess : PythonOrdering::kGreater;
}

// A boolean or number as a double (integers rounded to nearest).
double number_as_double(const JsonValue& v) noexcept {
  switch (v.kind()) {
    case JsonKind::kBool:
      return v.as_bool() ? 1.0 : 0.0;
    case JsonKind::kU64:
      return static_cast<double>(v.as_u64());
    case JsonKind::kI64:
      return static_cast<double>(v.as_i64());
    default:
      return v.as_double();
  }
}

PythonOrdering compare_doubles(double a, double b) noexcept {
  if (a < b) return PythonOrdering::kLess;
  if (a > b) return PythonOrdering::kGreater;
  return PythonOrdering::kEqual;  // doubles here are always finite
}

// Numbers and booleans: booleans count as the integers 0 and 1.
PythonOrdering compare_numeric(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.is_bool() && b.is_bool()) {
    if (a.as_bool() == b.as_bool()) return PythonOrdering::kEqual;
    return a.as_bool() ? PythonOrdering::kGreater : PythonOrdering::kLess;
  }
  if (a.is_integer() && b.is_integer()) return compare_integers(a, b);
  return compare_doubles(number_as_double(a), number_as_double(b));
}

// Key words of CanonicalKeyOrder.
std::uint64_t key_word(std::string_view key, std::size_t from) noexcept {
  if (key.size() >= from + 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + from, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word;
  }
  std::uint64_t word = 0;
  for (std::size_t i = from; i < key.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * (7 - (i - from)));
  }
  return word;
}

bool key_less(const CanonicalKeyOrder::Key& a, const CanonicalKeyOrder::Key& b) noexcept {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  const int c = a.key.compare(b.key);
  return c < 0 || (c == 0 && a.index < b.index);
}

// Whether a string's text is its bytes in quotes: no '"', '\\' or byte below
// 0x20, and in ASCII mode no byte >= 0x80. Eight bytes at a time.
inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline bool word_is_plain(std::uint64_t w, bool ascii) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  const std::uint64_t special =
      below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20) | (ascii ? w & kHighs : 0);
  return special == 0;
}

bool is_plain_text(std::string_view text, bool ascii) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    // Words of eight bytes, the last one overlapping its predecessor.
    if (!word_is_plain(load_word(p + n - 8), ascii)) return false;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (!word_is_plain(load_word(p + i), ascii)) return false;
    }
    return true;
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return word_is_plain((std::uint64_t{tail} << 32) | head, ascii);
  }
  if (n == 0) return true;
  // One to three bytes: first, middle and last cover them; spaces pad.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return word_is_plain((0x2020202020ull << 24) | (std::uint64_t{b[n - 1]} << 16) | (std::uint64_t{b[n / 2]} << 8) | b[0],
                       ascii);
}

PythonOrdering compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  if (c == 0) return PythonOrdering::kEqual;
  return c < 0 ? PythonOrdering::kLess : PythonOrdering::kGreater;
}

}  // namespace

void push_python_string(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out += "None";
      return;
    case JsonKind::kBool:
      out += value.as_bool() ? "True" : "False";
      return;
    case JsonKind::kU64:
      push_u64(out, value.as_u64());
      return;
    case JsonKind::kI64:
      push_i64(out, value.as_i64());
      return;
    case JsonKind::kDouble:
      push_canonical_float(out, value.as_double());
      return;
    case JsonKind::kString:
      out += value.as_string();
      return;
    case JsonKind::kArray:
    case JsonKind::kObject:
      push_python_json(out, value, /*ensure_ascii=*/false);
      return;
  }
}

std::string python_string(const JsonValue& value) {
  std::string out;
  push_python_string(out, value);
  return out;
}

void push_python_repr_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
}

std::string python_repr_string(std::string_view text) {
  std::string out;
  push_python_repr_string(out, text);
  return out;
}

bool json_truthy(const JsonValue& value) noexcept {
  switch (value.kind()) {
    case JsonKind::kNull:
      return false;
    case JsonKind::kBool:
      return value.as_bool();
    case JsonKind::kU64:
      return value.as_u64() != 0;
    case JsonKind::kI64:
      return true;  // always negative
    case JsonKind::kDouble:
      return value.as_double() != 0.0;
    case JsonKind::kString:
      return !value.as_string().empty();
    case JsonKind::kArray:
      return !value.as_array().empty();
    case JsonKind::kObject:
      return !value.as_object().empty();
  }
  return false;
}

bool python_equals(const FilterValue& a, const FilterValue& b) noexcept {
  if (is_number_like(a) && is_number_like(b)) return compare_numeric(a, b) == PythonOrdering::kEqual;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::kNull:
      return true;
    case JsonKind::kString:
      return a.as_string() == b.as_string();
    case JsonKind::kArray: {
      const JsonArray& x = a.as_array();
      const JsonArray& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!python_equals(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::kObject: {
      const JsonObject& x = a.as_object();
      const JsonObject& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const JsonMember& member : x) {
        const JsonValue* other = y.find(member.key);
        if (other == nullptr || !python_equals(member.value, *other)) return false;
      }
      return true;
    }
    default:
      return false;  // numbers and booleans were handled above
  }
}

PythonOrdering python_compare(const FilterValue& left, const FilterValue& right) noexcept {
  if (is_number_like(left) && is_number_like(right)) return compare_numeric(left, right);
  if (left.is_string() && right.is_string()) return compare_bytes(left.as_string(), right.as_string());
  if (left.is_array() && right.is_array()) {
    const JsonArray& x = left.as_array();
    const JsonArray& y = right.as_array();
    const std::size_t common = x.size() < y.size() ? x.size() : y.size();
    for (std::size_t i = 0; i < common; ++i) {
      const PythonOrdering item = python_compare(x[i], y[i]);
      if (item != PythonOrdering::kEqual) return item;
    }
    if (x.size() == y.size()) return PythonOrdering::kEqual;
    return x.size() < y.size() ? PythonOrdering::kLess : PythonOrdering::kGreater;
  }
  return PythonOrdering::kIncomparable;
}


// ---------------------------------------------------------------------------
// Canonical text

void CanonicalKeyOrder::sort(std::size_t base) {
  Key* first = keys_.data() + base;
  Key* last = keys_.data() + keys_.size();
  const auto n = static_cast<std::size_t>(last - first);
  if (n < 2) return;
  std::size_t skip = first->key.size();
  for (const Key* k = first + 1; k != last; ++k) {
    const std::size_t limit = std::min(skip, k->key.size());
    std::size_t same = 0;
    while (same < limit && k->key[same] == first->key[same]) ++same;
    skip = same;
  }
  for (Key* k = first; k != last; ++k) {
    k->high = key_word(k->key, skip);
    k->low = key_word(k->key, skip + 8);
  }
  runs_.clear();
  runs_.push_back(0);
  for (std::size_t i = 1; i < n; ++i) {
    if (key_less(first[i], first[i - 1])) runs_.push_back(i);
  }
  if (runs_.size() == 1) return;
  if (runs_.size() > 8 + n / 32) {
    std::sort(first, last, key_less);
    return;
  }
  runs_.push_back(n);
  scratch_.resize(n);
  Key* from = first;
  Key* to = scratch_.data();
  while (runs_.size() > 2) {
    // Merge neighbouring runs pairwise (stable: the left run first on ties).
    std::size_t kept = 0;
    std::size_t r = 0;
    for (; r + 2 < runs_.size(); r += 2) {
      std::merge(from + runs_[r], from + runs_[r + 1], from + runs_[r + 1], from + runs_[r + 2], to + runs_[r],
                 key_less);
      runs_[kept++] = runs_[r];
    }
    if (r + 1 < runs_.size()) {
      std::copy(from + runs_[r], from + runs_[r + 1], to + runs_[r]);
      runs_[kept++] = runs_[r];
    }
    runs_[kept++] = n;
    runs_.resize(kept);
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + n, first);
}

void CanonicalTextWriter::write(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out_ += "null";
      return;
    case JsonKind::kBool:
      out_ += value.as_bool() ? "true" : "false";
      return;
    case JsonKind::kU64:
      write_u64(value.as_u64());
      return;
    case JsonKind::kI64: {
      char digits[24];
      out_.append(digits, std::to_chars(digits, digits + sizeof digits, value.as_i64()).ptr);
      return;
    }
    case JsonKind::kDouble:
      push_canonical_float(out_, value.as_double());
      return;
    case JsonKind::kString:
      write_string(value.as_string());
      return;
    case JsonKind::kArray: {
      out_ += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out_ += ',';
        first = false;
        write(item);
      }
      out_ += ']';
      return;
    }
    case JsonKind::kObject:
      write_object(value.as_object());
      return;
  }
}

void CanonicalTextWriter::write(const JsonTape& tape, std::size_t node) {
  const JsonTapeNode& n = tape.nodes[node];
  switch (n.kind()) {
    case JsonTapeNode::kNull:
      out_ += "null";
      return;
    case JsonTapeNode::kTrue:
      out_ += "true";
      return;
    case JsonTapeNode::kFalse:
      out_ += "false";
      return;
    case JsonTapeNode::kInteger:
      if (n.a() != 0) {
        char digits[24];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(n.b)).ptr);
      } else {
        write_u64(n.b);
      }
      return;
    case JsonTapeNode::kDouble:
      push_canonical_float(out_, std::bit_cast<double>(n.b));
      return;
    case JsonTapeNode::kRawString:
    case JsonTapeNode::kDecodedString:
      write_string(tape, node);
      return;
    case JsonTapeNode::kArray: {
      out_ += '[';
      for (std::size_t j = node + 1; j < n.a(); j = tape.next(j)) {
        if (j != node + 1) out_ += ',';
        write(tape, j);
      }
      out_ += ']';
      return;
    }
    case JsonTapeNode::kObject:
      write_tape_object(tape, node);
      return;
  }
}

void CanonicalTextWriter::write_string(std::string_view text) {
  if (!is_plain_text(text, ensure_ascii_)) {
    push_python_json_string(out_, text, ensure_ascii_);
    return;
  }
  out_ += '"';
  out_ += text;
  out_ += '"';
}

void CanonicalTextWriter::write_string(const JsonTape& tape, std::size_t node) {
  const std::string_view text = tape.string_at(node);
  // Read without escapes, and the reader refuses control characters: with
  // ASCII mode off the source between the quotes is the text.
  if (!ensure_ascii_ && tape.nodes[node].kind() == JsonTapeNode::kRawString) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return;
  }
  write_string(text);
}

void CanonicalTextWriter::write_u64(std::uint64_t value) {
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void CanonicalTextWriter::write_object(const JsonObject& object) {
  const std::size_t base = order_.size();
  for (std::size_t i = 0; i < object.size(); ++i) order_.add(object.member_at(i).key, i);
  order_.sort(base);
  out_ += '{';
  for (std::size_t i = base; i < base + object.size(); ++i) {
    if (i != base) out_ += ',';
    const JsonMember& m = object.member_at(order_[i].index);
    write_string(m.key);
    out_ += ':';
    write(m.value);
  }
  out_ += '}';
  order_.truncate(base);
}

void CanonicalTextWriter::write_tape_object(const JsonTape& tape, std::size_t node) {
  const std::size_t base = order_.size();
  std::size_t j = node + 1;
  for (std::uint64_t k = 0; k < tape.nodes[node].b; ++k) {
    order_.add(tape.string_at(j), j);
    j = tape.next(j + 1);
  }
  order_.sort(base);
  out_ += '{';
  bool written = false;
  const std::size_t end = order_.size();
  for (std::size_t i = base; i < end; ++i) {
    // Of a repeated key only the last member counts.
    if (i + 1 < end && order_[i + 1].key == order_[i].key) continue;
    if (written) out_ += ',';
    written = true;
    write_string(tape, order_[i].index);
    out_ += ':';
    write(tape, order_[i].index + 1);
  }
  out_ += '}';
  order_.truncate(base);
}

}  // namespace marnivole
