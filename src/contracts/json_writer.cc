/*
 * Turns JSON values into text in two styles. Canonical text sorts object keys by bytes and can
 * escape everything outside ASCII; compact text keeps the member order and leaves UTF-8 as it is.
 * Both use the same number and string helpers, which append to a string without clearing it.
 * Canonical text is made either from a value tree or directly from a parsed tape. Both of those
 * writers sort through one vector used as a stack, where each nested object pushes its own range
 * and pops it when done.
 */
#include "json_writer.h"

#include "json_tape.h"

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
// Floats

// Shortest round-trip digits of a finite, non-zero |x|, and the decimal
// exponent of the first digit.
struct Digits {
  // The shortest form of a double has at most 17 significant digits, so 20 places suffice.
  char digits[20];
  int count = 0;
  int exponent = 0;
};

// For 1500 the text is "1.5e+03", which gives digits "15", count 2 and exponent 3. The magnitude
// must be finite, since the parse expects digits followed by an 'e'.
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
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;  // never happens for shortest output
  return d;
}

// The point falls after exponent + 1 digits. Digits "15" give "1500.0" for exponent 3, "1.5" for
// exponent 0 and "0.015" for exponent -2. The added ".0" keeps a whole number recognizable as a
// float.
void push_fixed(std::string& out, const Digits& d) {
  const int n = d.count;
  const int r = d.exponent;
  if (n <= r + 1) {
    out.append(d.digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(r + 1 - n), '0');
    out.append(".0", 2);
  } else if (r >= 0) {
    out.append(d.digits, static_cast<std::size_t>(r + 1));
    out.push_back('.');
    out.append(d.digits + r + 1, static_cast<std::size_t>(n - r - 1));
  } else {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-r - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(n));
  }
}

// The exponent is written without zero padding, so 1e-7 gives "1e-7", and a single digit gets no
// point.
void push_scientific(std::string& out, const Digits& d, bool plus_sign) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  int r = d.exponent;
  if (r < 0) {
    out.push_back('-');
    r = -r;
  } else if (plus_sign) {
    out.push_back('+');
  }
  // Eight bytes are enough: the exponent of a double has at most three digits and its sign is
  // already written.
  char buf[8];
  const auto result = std::to_chars(buf, buf + sizeof buf, r);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

enum class FloatForm { kCanonical, kCompact, kPlain };

void push_float(std::string& out, double x, FloatForm form) {
  // The sign bit is tested instead of x < 0 so that negative zero becomes "-0.0".
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.append("0.0", 3);
    return;
  }
  const Digits d = shortest_digits(std::fabs(x));
  // Fixed form covers magnitudes from 1e-5 to just below 1e16: 1e15 gives "1000000000000000.0",
  // while 1e16 gives "1e+16" in canonical and "1e16" in compact form. kPlain has no such limits,
  // so 1e300 becomes 301 digits followed by ".0".
  if (form == FloatForm::kPlain || (d.exponent >= -5 && d.exponent <= 15)) {
    push_fixed(out, d);
  } else {
    push_scientific(out, d, form == FloatForm::kCanonical);
  }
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

// Writes only the low 16 bits, so the caller must split a code point above U+FFFF first.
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
  // Only whole 16-byte blocks are loaded, so nothing past `end` is read; the byte loop below takes
  // the rest.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // With ASCII mode off, the unsigned minimum with 0x1F equals the byte exactly when it is a
    // control byte, so bytes from 0x80 up are not flagged.
    const __m128i low = ascii_only ? _mm_cmplt_epi8(v, space)  // signed: also bytes >= 0x80
                                   : _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), low);
    const int mask = _mm_movemask_epi8(special);
    // Bit k of the mask stands for byte k, so the lowest set bit marks the first special byte.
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
    // With ASCII mode off, plain_run passes bytes from 0x80 up, so the decoding below is reached
    // only in ASCII mode.
    if (c < 0x80) {
      dst = write_escape(dst, c);
      ++p;
      continue;
    }
    // ASCII mode: one code point as \uXXXX (a surrogate pair above U+FFFF).
    std::uint32_t cp;
    std::size_t n;
    // The remaining length is tested before continuation bytes are read, so a sequence cut short
    // at the end is not read past `end`.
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

// Appends the quoted text in one or more passes: 5000 ASCII bytes go as 4096 and then 904.
// Whichever pass reaches `end` adds the closing quote, so an empty text gets both quotes in the
// first.
void push_string(std::string& out, std::string_view text, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Escaping at most multiplies the length by 6 (a control character becomes
  // \u00XX); write in pieces so that the reserve stays small.
  constexpr std::size_t kPiece = 4096;
  const std::size_t old = out.size();
  // The two extra bytes are for the quotes. The number the lambda returns becomes the new length,
  // which cuts off the unused room.
  out.resize_and_overwrite(old + std::min(text.size(), kPiece) * 6 + 2, [&](char* buf, std::size_t) {
    char* dst = buf + old;
    *dst++ = '"';
    const unsigned char* piece_end = p + std::min(text.size(), kPiece);
    // Never split a UTF-8 sequence between pieces.
    while (piece_end < end && (*piece_end & 0xC0) == 0x80) --piece_end;
    dst = write_escaped(dst, p, piece_end, ensure_ascii);
    p = piece_end;
    if (p == end) *dst++ = '"';
    return static_cast<std::size_t>(dst - buf);
  });
  while (p < end) {
    const std::size_t size = out.size();
    // A pass that backs up to the start of a UTF-8 sequence leaves those bytes to the next one, so
    // the loop runs on p and not on a count of pieces.
    const std::size_t piece = std::min(static_cast<std::size_t>(end - p), kPiece);
    out.resize_and_overwrite(size + piece * 6 + 1, [&](char* buf, std::size_t) {
      const unsigned char* piece_end = p + piece;
      while (piece_end < end && (*piece_end & 0xC0) == 0x80) --piece_end;
      char* dst = write_escaped(buf + size, p, piece_end, ensure_ascii);
      p = piece_end;
      if (p == end) *dst++ = '"';
      return static_cast<std::size_t>(dst - buf);
    });
  }
}

// ---------------------------------------------------------------------------
// Values

inline void push_integer_text(std::string& out, const JsonValue& v) {
  // The longest texts, 2^64-1 and -2^63, take 20 characters each.
  char buf[24];
  const auto result = v.is_u64() ? std::to_chars(buf, buf + sizeof buf, v.as_u64())
                                 : std::to_chars(buf, buf + sizeof buf, v.as_i64());
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

inline bool key_less(const JsonMember* a, const JsonMember* b) noexcept {
  // Unsigned byte order (std::string compares with memcmp), a prefix first;
  // equal keys (only in objects that keep repeats) in document order.
  const int c = a->key.compare(b->key);
  // Both members lie in one object's vector, so their addresses compare as their positions.
  return c < 0 || (c == 0 && a < b);
}

// Recursive writer over a value tree; recursion depth follows the nesting of the value.
class CanonicalWriter {
 public:
  CanonicalWriter(std::string& out, bool ensure_ascii) : out_(out), ensure_ascii_(ensure_ascii) {}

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
        push_integer_text(out_, v);
        return;
      case JsonKind::kDouble:
        push_float(out_, v.as_double(), FloatForm::kCanonical);
        return;
      case JsonKind::kString:
        push_string(out_, v.as_string(), ensure_ascii_);
        return;
      case JsonKind::kArray: {
        const JsonArray& array = v.as_array();
        out_.push_back('[');
        for (std::size_t i = 0; i < array.size(); ++i) {
          if (i != 0) out_.push_back(',');
          write(array[i]);
        }
        out_.push_back(']');
        return;
      }
      case JsonKind::kObject:
        write_object(v.as_object());
        return;
    }
  }

 private:
  void write_object(const JsonObject& object) {
    out_.push_back('{');
    // The sorted member pointers of every open object share one vector.
    const std::size_t base = order_.size();
    // Only pointers are sorted, so the object itself stays in its own order. It must not change
    // until its text is written.
    for (const JsonMember& m : object) order_.push_back(&m);
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    // Small objects are sorted by insertion, larger ones by std::sort. key_less never ties two
    // different members, so both ways give the same order although std::sort is not stable.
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
      if (i != 0) out_.push_back(',');
      // Fetched by index because the nested write below may reallocate order_ and invalidate
      // iterators. Entries below the nested object's base are left as they are.
      const JsonMember* m = order_[base + i];
      push_string(out_, m->key, ensure_ascii_);
      out_.push_back(':');
      write(m->value);
    }
    // Pops this object's range, so that the enclosing object's entries are on top again.
    order_.resize(base);
    out_.push_back('}');
  }

  std::string& out_;
  bool ensure_ascii_;
  std::vector<const JsonMember*> order_;
};


// Canonical text straight from a tape: no tree is built. Strings without
// escapes are copied with their quotes from the text (with ASCII mode off
// their canonical text is exactly their source), integers as their literal.
class CanonicalTapeWriter {
 public:
  CanonicalTapeWriter(std::string& out, const JsonTape& tape, bool ensure_ascii)
      : out_(out), tape_(tape), ensure_ascii_(ensure_ascii) {}

  // Writes the value at node i; returns the index after it.
  std::size_t write(std::size_t i) {
    const JsonTapeNode& n = tape_.nodes[i];
    switch (n.kind) {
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
        out_.append(tape_.text.data() + n.a, n.length);
        return i + 1;
      case JsonTapeNode::kDouble:
        push_float(out_, std::bit_cast<double>(n.b), FloatForm::kCanonical);
        return i + 1;
      case JsonTapeNode::kRawString:
        if (!ensure_ascii_) {
          // n.a is the offset of the content after the opening quote, so the copy starts one byte
          // earlier and is two bytes longer: content at offset 5 with length 3 copies 5 bytes from
          // offset 4.
          out_.append(tape_.text.data() + n.a - 1, n.b + 2);
          return i + 1;
        }
        // ASCII mode cannot copy the source, which may hold UTF-8 that has to be escaped.
        push_string(out_, tape_.string_at(i), true);
        return i + 1;
      case JsonTapeNode::kDecodedString:
        push_string(out_, tape_.string_at(i), ensure_ascii_);
        return i + 1;
      case JsonTapeNode::kArray: {
        out_.push_back('[');
        std::size_t j = i + 1;
        // n.b counts elements, not nodes. A nested element spans several nodes, so j advances by
        // what write returns.
        for (std::uint64_t k = 0; k < n.b; ++k) {
          if (k != 0) out_.push_back(',');
          j = write(j);
        }
        out_.push_back(']');
        return n.a;
      }
      case JsonTapeNode::kObject:
        write_object(i);
        return n.a;
    }
    return i + 1;
  }

 private:
  struct Member {
    std::string_view key;
    std::size_t key_node;  // document order; the value follows the key node
  };

  static bool member_less(const Member& a, const Member& b) noexcept {
    const int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.key_node < b.key_node);
  }

  // Collects the key nodes, sorts them and writes each value from the node after its key. For
  // {"b":1,"a":[2]} at node 0 the keys are nodes 1 and 3; after sorting, node 3 comes first and
  // its value starts at node 4.
  void write_object(std::size_t i) {
    const JsonTapeNode& n = tape_.nodes[i];
    const std::size_t base = order_.size();
    std::size_t j = i + 1;
    for (std::uint64_t k = 0; k < n.b; ++k) {
      order_.push_back(Member{tape_.string_at(j), j});
      // j + 1 is the value; next steps over its whole subtree to the following key.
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
    out_.push_back('{');
    bool written = false;
    // Taken before the loop because nested objects push above this point and pop again.
    const std::size_t end = order_.size();
    for (std::size_t k = base; k < end; ++k) {
      // Of a repeated key only the last occurrence counts.
      if (k + 1 < end && order_[k + 1].key == order_[k].key) continue;
      // A flag decides the comma because the first entries may be skipped repeats: {"a":1,"a":2}
      // gives {"a":2} with no leading comma.
      if (written) out_.push_back(',');
      written = true;
      // Copied, not referenced, because the nested write can reallocate order_.
      const Member m = order_[k];
      write_key(m.key_node);
      out_.push_back(':');
      write(m.key_node + 1);
    }
    out_.push_back('}');
    order_.resize(base);
  }

  void write_key(std::size_t node) {
    const JsonTapeNode& n = tape_.nodes[node];
    if (n.kind == JsonTapeNode::kRawString && !ensure_ascii_) {
      out_.append(tape_.text.data() + n.a - 1, n.b + 2);
    } else {
      push_string(out_, tape_.string_at(node), ensure_ascii_);
    }
  }

  std::string& out_;
  const JsonTape& tape_;
  bool ensure_ascii_;
  std::vector<Member> order_;
};

// Members go out in stored order, repeats included, so no sorting state is needed and a plain
// recursive function is enough.
void write_compact(std::string& out, const JsonValue& v) {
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
      push_integer_text(out, v);
      return;
    case JsonKind::kDouble:
      push_float(out, v.as_double(), FloatForm::kCompact);
      return;
    case JsonKind::kString:
      push_string(out, v.as_string(), false);
      return;
    case JsonKind::kArray: {
      const JsonArray& array = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_compact(out, array[i]);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        push_string(out, m.key, false);
        out.push_back(':');
        write_compact(out, m.value);
      }
      out.push_back('}');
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

// Appends to whatever `out` already holds. The writer and its sort vector live for this call only.
void push_python_json(std::string& out, const JsonValue& value, bool ensure_ascii) {
  CanonicalWriter(out, ensure_ascii).write(value);
}

void push_python_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  push_string(out, text, ensure_ascii);
}

void push_canonical_tape(std::string& out, const JsonTape& tape, bool ensure_ascii) {
  // A tape without nodes has no root, so `out` stays as it is.
  if (tape.nodes.empty()) return;
  CanonicalTapeWriter(out, tape, ensure_ascii).write(0);
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

void push_compact_json(std::string& out, const JsonValue& value) { write_compact(out, value); }

void push_compact_json_string(std::string& out, std::string_view text) { push_string(out, text, false); }

void push_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void push_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void push_canonical_float(std::string& out, double x) { push_float(out, x, FloatForm::kCanonical); }
void push_compact_float(std::string& out, double x) { push_float(out, x, FloatForm::kCompact); }
// Small values are spelled out as well: 1e-10 gives "0.0000000001".
void push_plain_float(std::string& out, double x) { push_float(out, x, FloatForm::kPlain); }

// Returns a fresh string; push_canonical_float appends the same text to an existing one.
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
