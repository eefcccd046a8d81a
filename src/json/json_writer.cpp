#include "json/json_writer.h"

#include "json/json_tape.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marnivole {

namespace {

// ---------------------------------------------------------------------------
// Output

// Appends to a std::string through a raw pointer: the string is kept sized to
// its capacity while writing, so a write needs one capacity check for a
// whole token instead of one per byte. The destructor trims the string to
// what was written.
class OutBuffer {
 public:
  explicit OutBuffer(std::string& s) noexcept : s_(s), cur_(s.data() + s.size()), end_(cur_) {}
  ~OutBuffer() { s_.resize(static_cast<std::size_t>(cur_ - s_.data())); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // Room for n more bytes; returns where they go. Finish with commit().
  char* need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
    return cur_;
  }
  void commit(char* end) noexcept { cur_ = end; }

  void put(char c) {
    need(1);
    *cur_++ = c;
  }
  void append(const char* data, std::size_t n) {
    std::memcpy(need(n), data, n);
    cur_ += n;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - s_.data());
    const std::size_t capacity = std::max({s_.size() * 2, s_.capacity(), used + n, std::size_t{256}});
    // The bytes past cur_ are scratch space, overwritten before use. They
    // are zeroed here: a string may not hold bytes nobody wrote (which
    // resize_and_overwrite would give when told a size it did not fill).
    s_.resize(capacity);
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
};

// ---------------------------------------------------------------------------
// Floats

// Shortest round-trip digits of a finite, non-zero |x|, and the decimal
// exponent of the first digit.
struct Digits {
  char digits[20];
  int count = 0;
  int exponent = 0;
};

Digits shortest_digits(double magnitude) {
  char buf[40];
  // Scientific form "d[.ddd]e[+-]xx" holds the shortest digits that read
  // back to the value (the nearest such on a tie).
  const auto result = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  d.exponent = negative ? -exponent : exponent;
  return d;
}

char* write_fixed(char* p, const Digits& d) {
  const int n = d.count;
  const int r = d.exponent;
  if (n <= r + 1) {
    std::memcpy(p, d.digits, static_cast<std::size_t>(n));
    p += n;
    std::memset(p, '0', static_cast<std::size_t>(r + 1 - n));
    p += r + 1 - n;
    *p++ = '.';
    *p++ = '0';
  } else if (r >= 0) {
    std::memcpy(p, d.digits, static_cast<std::size_t>(r + 1));
    p += r + 1;
    *p++ = '.';
    std::memcpy(p, d.digits + r + 1, static_cast<std::size_t>(n - r - 1));
    p += n - r - 1;
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-r - 1));
    p += -r - 1;
    std::memcpy(p, d.digits, static_cast<std::size_t>(n));
    p += n;
  }
  return p;
}

char* write_scientific(char* p, const Digits& d, bool plus_sign) {
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    p += d.count - 1;
  }
  *p++ = 'e';
  int r = d.exponent;
  if (r < 0) {
    *p++ = '-';
    r = -r;
  } else if (plus_sign) {
    *p++ = '+';
  }
  return std::to_chars(p, p + 4, r).ptr;
}

enum class FloatForm { kCanonical, kCompact, kPlain };

// Longest float texts: 17 digits, point, sign and "e+308" (canonical and
// compact); 309 integer digits or 323 zeros after the point (plain).
constexpr std::size_t kMaxFloatText = 32;
constexpr std::size_t kMaxPlainFloatText = 360;

void write_float(OutBuffer& out, double x, FloatForm form) {
  char* p = out.need(form == FloatForm::kPlain ? kMaxPlainFloatText : kMaxFloatText);
  if (std::signbit(x)) *p++ = '-';
  if (x == 0.0) {
    std::memcpy(p, "0.0", 3);
    out.commit(p + 3);
    return;
  }
  const Digits d = shortest_digits(std::fabs(x));
  if (form == FloatForm::kPlain || (d.exponent >= -5 && d.exponent <= 15)) {
    p = write_fixed(p, d);
  } else {
    p = write_scientific(p, d, form == FloatForm::kCanonical);
  }
  out.commit(p);
}

inline void write_u64(OutBuffer& out, std::uint64_t v) {
  char* p = out.need(24);
  out.commit(std::to_chars(p, p + 24, v).ptr);
}

inline void write_i64(OutBuffer& out, std::int64_t v) {
  char* p = out.need(24);
  out.commit(std::to_chars(p, p + 24, v).ptr);
}

// ---------------------------------------------------------------------------
// Strings

constexpr char kHex[] = "0123456789abcdef";

// Escape text of a byte below 0x20, of '"' and of '\\'.
inline char* write_escape(char* dst, unsigned char c) {
  char second;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\b':
      second = 'b';
      break;
    case '\t':
      second = 't';
      break;
    case '\n':
      second = 'n';
      break;
    case '\f':
      second = 'f';
      break;
    case '\r':
      second = 'r';
      break;
    default:
      dst[0] = '\\';
      dst[1] = 'u';
      dst[2] = '0';
      dst[3] = '0';
      dst[4] = kHex[c >> 4];
      dst[5] = kHex[c & 0xF];
      return dst + 6;
  }
  dst[0] = '\\';
  dst[1] = second;
  return dst + 2;
}

inline char* write_u_escape(char* dst, std::uint32_t unit) {
  dst[0] = '\\';
  dst[1] = 'u';
  dst[2] = kHex[(unit >> 12) & 0xF];
  dst[3] = kHex[(unit >> 8) & 0xF];
  dst[4] = kHex[(unit >> 4) & 0xF];
  dst[5] = kHex[unit & 0xF];
  return dst + 6;
}

// Number of leading bytes of [p, end) that are written unchanged: not '"',
// not '\\', not below 0x20 and, when `ascii_only`, below 0x80.
inline std::size_t plain_run(const unsigned char* p, const unsigned char* end, bool ascii_only) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = ascii_only ? _mm_cmplt_epi8(v, space)  // signed: also bytes >= 0x80
                                   : _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), low);
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || (ascii_only && c >= 0x80)) break;
  }
  return static_cast<std::size_t>(p - start);
}

// Writes the escaped content of [p, end) at `dst`, which has room for 6
// bytes per input byte; returns the end of what was written.
char* write_escaped(char* dst, const unsigned char* p, const unsigned char* end, bool ensure_ascii) {
  while (p < end) {
    const std::size_t run = plain_run(p, end, ensure_ascii);
    std::memcpy(dst, p, run);
    dst += run;
    p += run;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      dst = write_escape(dst, c);
      ++p;
      continue;
    }
    // ASCII mode: one code point as \uXXXX (a surrogate pair above U+FFFF).
    std::uint32_t cp;
    std::size_t n;
    if (c >= 0xF0 && end - p >= 4) {
      cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && end - p >= 3) {
      cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && end - p >= 2) {
      cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      n = 2;
    } else {
      cp = 0xFFFD;  // not UTF-8; strings of a JsonValue always are
      n = 1;
    }
    p += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      dst = write_u_escape(dst, 0xD800 + (cp >> 10));
      dst = write_u_escape(dst, 0xDC00 + (cp & 0x3FF));
    } else {
      dst = write_u_escape(dst, cp);
    }
  }
  return dst;
}

// Whether any of the eight bytes of w is '"', '\\' or below 0x20 (bytes
// >= 0x80 are never flagged).
inline bool word_needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  return (below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20)) != 0;
}

inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether `text` is written as its bytes in quotes when non-ASCII bytes are
// kept (no '"', '\\' or byte below 0x20). Word-wise, so short strings, the
// common case of keys and names, cost a few instructions.
bool needs_no_escape(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    // Words of eight bytes, the last one overlapping its predecessor.
    if (word_needs_escape(load_word(p + n - 8))) return false;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word_needs_escape(load_word(p + i))) return false;
    }
    return true;
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return !word_needs_escape((std::uint64_t{tail} << 32) | head);
  }
  // Up to three bytes: first, middle and last cover them; spaces pad.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const std::uint64_t w = n == 0 ? 0x2020202020202020ull
                                 : (0x2020202020ull << 24) | (std::uint64_t{b[n - 1]} << 16) |
                                       (std::uint64_t{b[n / 2]} << 8) | b[0];
  return !word_needs_escape(w);
}

// Appends `text` in quotes, unchanged (it needs no escape).
void push_quoted(std::string& out, std::string_view text) {
  const std::size_t used = out.size();
  const std::size_t n = text.size();
  // The callback returns the size it wrote (not its argument: g++ 12 passes
  // the grown capacity there).
  out.resize_and_overwrite(used + n + 2, [&](char* data, std::size_t) {
    data[used] = '"';
    if (n != 0) std::memcpy(data + used + 1, text.data(), n);  // an empty view may have no data
    data[used + n + 1] = '"';
    return used + n + 2;
  });
}

// Appends the decimal text of an integer without a scratch buffer of the
// output's own.
template <class Integer>
void push_integer(std::string& out, Integer v) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

void write_string(OutBuffer& out, std::string_view text, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Escaping multiplies the length by at most 6 (a control character becomes
  // \u00XX); long strings go in pieces so that the room asked for stays small.
  constexpr std::size_t kPiece = 4096;
  char* dst = out.need(std::min(text.size(), kPiece) * 6 + 2);
  *dst++ = '"';
  for (;;) {
    const unsigned char* piece_end = p + std::min(static_cast<std::size_t>(end - p), kPiece);
    // Never split a UTF-8 sequence between pieces.
    while (piece_end < end && (*piece_end & 0xC0) == 0x80) --piece_end;
    dst = write_escaped(dst, p, piece_end, ensure_ascii);
    p = piece_end;
    if (p == end) break;
    out.commit(dst);
    dst = out.need(std::min(static_cast<std::size_t>(end - p), kPiece) * 6 + 1);
  }
  *dst++ = '"';
  out.commit(dst);
}

// ---------------------------------------------------------------------------
// Values

inline void write_integer(OutBuffer& out, const JsonValue& v) {
  if (v.is_u64()) {
    write_u64(out, v.as_u64());
  } else {
    write_i64(out, v.as_i64());
  }
}

inline bool key_less(const JsonMember* a, const JsonMember* b) noexcept {
  // Unsigned byte order (std::string compares with memcmp), a prefix first;
  // equal keys (only in objects that keep repeats) in document order.
  if (!a->key.empty() && !b->key.empty() && a->key[0] != b->key[0]) {
    return static_cast<unsigned char>(a->key[0]) < static_cast<unsigned char>(b->key[0]);
  }
  const int c = a->key.compare(b->key);
  return c < 0 || (c == 0 && a < b);
}

class CanonicalWriter {
 public:
  CanonicalWriter(OutBuffer& out, bool ensure_ascii) : out_(out), ensure_ascii_(ensure_ascii) {}

  void write(const JsonValue& v) {
    switch (v.kind()) {
      case JsonKind::kNull:
        out_.append("null", 4);
        return;
      case JsonKind::kBool:
        if (v.as_bool()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case JsonKind::kU64:
      case JsonKind::kI64:
        write_integer(out_, v);
        return;
      case JsonKind::kDouble:
        write_float(out_, v.as_double(), FloatForm::kCanonical);
        return;
      case JsonKind::kString:
        write_string(out_, v.as_string(), ensure_ascii_);
        return;
      case JsonKind::kArray: {
        const JsonArray& array = v.as_array();
        out_.put('[');
        for (std::size_t i = 0; i < array.size(); ++i) {
          if (i != 0) out_.put(',');
          write(array[i]);
        }
        out_.put(']');
        return;
      }
      case JsonKind::kObject:
        write_object(v.as_object());
        return;
    }
  }

 private:
  void write_object(const JsonObject& object) {
    out_.put('{');
    // The sorted member pointers of every open object share one vector.
    const std::size_t base = order_.size();
    for (const JsonMember& m : object) order_.push_back(&m);
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    if (object.size() <= 12) {
      for (auto i = first + 1; i < order_.end(); ++i) {
        const JsonMember* m = *i;
        auto j = i;
        for (; j > first && key_less(m, *(j - 1)); --j) *j = *(j - 1);
        *j = m;
      }
    } else {
      std::sort(first, order_.end(), key_less);
    }
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (i != 0) out_.put(',');
      const JsonMember* m = order_[base + i];
      write_string(out_, m->key, ensure_ascii_);
      out_.put(':');
      write(m->value);
    }
    order_.resize(base);
    out_.put('}');
  }

  OutBuffer& out_;
  bool ensure_ascii_;
  std::vector<const JsonMember*> order_;
};


// Canonical text straight from a tape: no tree is built. Strings without
// escapes are copied with their quotes from the text (with ASCII mode off
// their canonical text is exactly their source), integers as their literal.
class CanonicalTapeWriter {
 public:
  CanonicalTapeWriter(OutBuffer& out, const JsonTape& tape, bool ensure_ascii)
      : out_(out), tape_(tape), ensure_ascii_(ensure_ascii) {}

  // Writes the value at node i; returns the index after it.
  std::size_t write(std::size_t i) {
    const JsonTapeNode& n = tape_.nodes[i];
    switch (n.kind()) {
      case JsonTapeNode::kNull:
        out_.append("null", 4);
        return i + 1;
      case JsonTapeNode::kTrue:
        out_.append("true", 4);
        return i + 1;
      case JsonTapeNode::kFalse:
        out_.append("false", 5);
        return i + 1;
      case JsonTapeNode::kInteger:
        if (n.a() != 0) {
          write_i64(out_, static_cast<std::int64_t>(n.b));
        } else {
          write_u64(out_, n.b);
        }
        return i + 1;
      case JsonTapeNode::kDouble:
        write_float(out_, std::bit_cast<double>(n.b), FloatForm::kCanonical);
        return i + 1;
      case JsonTapeNode::kRawString:
        if (!ensure_ascii_) {
          out_.append(tape_.text.data() + n.a() - 1, n.b + 2);
          return i + 1;
        }
        write_string(out_, tape_.string_at(i), true);
        return i + 1;
      case JsonTapeNode::kDecodedString:
        write_string(out_, tape_.string_at(i), ensure_ascii_);
        return i + 1;
      case JsonTapeNode::kArray: {
        out_.put('[');
        std::size_t j = i + 1;
        for (std::uint64_t k = 0; k < n.b; ++k) {
          if (k != 0) out_.put(',');
          j = write(j);
        }
        out_.put(']');
        return n.a();
      }
      case JsonTapeNode::kObject:
        write_object(i);
        return n.a();
    }
    return i + 1;
  }

 private:
  struct Member {
    std::string_view key;
    std::size_t key_node;  // document order; the value follows the key node
  };

  static bool member_less(const Member& a, const Member& b) noexcept {
    // Most keys differ in their first byte.
    if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
      return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
    }
    const int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.key_node < b.key_node);
  }

  void write_object(std::size_t i) {
    const JsonTapeNode& n = tape_.nodes[i];
    const std::size_t base = order_.size();
    std::size_t j = i + 1;
    for (std::uint64_t k = 0; k < n.b; ++k) {
      order_.push_back(Member{tape_.string_at(j), j});
      j = tape_.next(j + 1);
    }
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    if (n.b <= 12) {
      for (auto it = first + 1; it < order_.end(); ++it) {
        const Member m = *it;
        auto hole = it;
        for (; hole > first && member_less(m, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = m;
      }
    } else {
      std::sort(first, order_.end(), member_less);
    }
    out_.put('{');
    bool written = false;
    const std::size_t end = order_.size();
    for (std::size_t k = base; k < end; ++k) {
      // Of a repeated key only the last occurrence counts.
      if (k + 1 < end && order_[k + 1].key == order_[k].key) continue;
      if (written) out_.put(',');
      written = true;
      const Member m = order_[k];
      write_key(m.key_node);
      out_.put(':');
      write(m.key_node + 1);
    }
    out_.put('}');
    order_.resize(base);
  }

  void write_key(std::size_t node) {
    const JsonTapeNode& n = tape_.nodes[node];
    if (n.kind() == JsonTapeNode::kRawString && !ensure_ascii_) {
      out_.append(tape_.text.data() + n.a() - 1, n.b + 2);
    } else {
      write_string(out_, tape_.string_at(node), ensure_ascii_);
    }
  }

  OutBuffer& out_;
  const JsonTape& tape_;
  bool ensure_ascii_;
  std::vector<Member> order_;
};

void write_compact(OutBuffer& out, const JsonValue& v, bool ensure_ascii) {
  switch (v.kind()) {
    case JsonKind::kNull:
      out.append("null", 4);
      return;
    case JsonKind::kBool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case JsonKind::kU64:
    case JsonKind::kI64:
      write_integer(out, v);
      return;
    case JsonKind::kDouble:
      write_float(out, v.as_double(), FloatForm::kCompact);
      return;
    case JsonKind::kString:
      write_string(out, v.as_string(), ensure_ascii);
      return;
    case JsonKind::kArray: {
      const JsonArray& array = v.as_array();
      out.put('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) out.put(',');
        write_compact(out, array[i], ensure_ascii);
      }
      out.put(']');
      return;
    }
    case JsonKind::kObject: {
      out.put('{');
      bool first = true;
      for (const JsonMember& m : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_string(out, m.key, ensure_ascii);
        out.put(':');
        write_compact(out, m.value, ensure_ascii);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

std::string canonical_json(const JsonValue& value, bool ensure_ascii) {
  std::string out;
  push_python_json(out, value, ensure_ascii);
  return out;
}

void push_python_json(std::string& out, const JsonValue& value, bool ensure_ascii) {
  OutBuffer buffer(out);
  CanonicalWriter(buffer, ensure_ascii).write(value);
}

void push_python_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  if (!ensure_ascii && needs_no_escape(text)) return push_quoted(out, text);
  OutBuffer buffer(out);
  write_string(buffer, text, ensure_ascii);
}

void push_canonical_tape(std::string& out, const JsonTape& tape, bool ensure_ascii) {
  if (tape.nodes.empty()) return;
  OutBuffer buffer(out);
  CanonicalTapeWriter(buffer, tape, ensure_ascii).write(0);
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  push_compact_json(out, value);
  return out;
}

void push_compact_json(std::string& out, const JsonValue& value) { push_compact_json(out, value, false); }

void push_compact_json(std::string& out, const JsonValue& value, bool ensure_ascii) {
  OutBuffer buffer(out);
  write_compact(buffer, value, ensure_ascii);
}

void push_compact_json_string(std::string& out, std::string_view text) {
  if (needs_no_escape(text)) return push_quoted(out, text);
  OutBuffer buffer(out);
  write_string(buffer, text, false);
}

void push_u64(std::string& out, std::uint64_t v) { push_integer(out, v); }

void push_i64(std::string& out, std::int64_t v) { push_integer(out, v); }

void push_canonical_float(std::string& out, double x) {
  OutBuffer buffer(out);
  write_float(buffer, x, FloatForm::kCanonical);
}

void push_compact_float(std::string& out, double x) {
  OutBuffer buffer(out);
  write_float(buffer, x, FloatForm::kCompact);
}

void push_plain_float(std::string& out, double x) {
  OutBuffer buffer(out);
  write_float(buffer, x, FloatForm::kPlain);
}

std::string canonical_float_text(double x) {
  std::string out;
  push_canonical_float(out, x);
  return out;
}

std::string compact_float_text(double x) {
  std::string out;
  push_compact_float(out, x);
  return out;
}

std::string plain_float_text(double x) {
  std::string out;
  push_plain_float(out, x);
  return out;
}

}  // namespace marnivole
