#include "json_writer.h"

#include <algorithm>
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
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;  // never happens for shortest output
  return d;
}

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
  char buf[8];
  const auto result = std::to_chars(buf, buf + sizeof buf, r);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

enum class FloatForm { kCanonical, kCompact, kPlain };

void push_float(std::string& out, double x, FloatForm form) {
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.append("0.0", 3);
    return;
  }
  const Digits d = shortest_digits(std::fabs(x));
  if (form == FloatForm::kPlain || (d.exponent >= -5 && d.exponent <= 15)) {
    push_fixed(out, d);
  } else {
    push_scientific(out, d, form == FloatForm::kCanonical);
  }
}

// ---------------------------------------------------------------------------
// Strings

constexpr char kHex[] = "0123456789abcdef";

// Escape text of a byte below 0x20 (and of '"' and '\\').
inline void push_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    default: {
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
      return;
    }
  }
}

inline void push_u_escape(std::string& out, std::uint32_t unit) {
  const char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(buf, 6);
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

void push_string(std::string& out, std::string_view text, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const std::size_t run = plain_run(p, end, ensure_ascii);
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      push_escape(out, c);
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
      push_u_escape(out, 0xD800 + (cp >> 10));
      push_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      push_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Values

inline void push_integer_text(std::string& out, const JsonValue& v) {
  char buf[24];
  const auto result = v.is_u64() ? std::to_chars(buf, buf + sizeof buf, v.as_u64())
                                 : std::to_chars(buf, buf + sizeof buf, v.as_i64());
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

inline bool key_less(const JsonMember* a, const JsonMember* b) noexcept {
  // Unsigned byte order (std::string compares with memcmp), a prefix first;
  // equal keys (only in objects that keep repeats) in document order.
  const int c = a->key.compare(b->key);
  return c < 0 || (c == 0 && a < b);
}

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
      if (i != 0) out_.push_back(',');
      const JsonMember* m = order_[base + i];
      push_string(out_, m->key, ensure_ascii_);
      out_.push_back(':');
      write(m->value);
    }
    order_.resize(base);
    out_.push_back('}');
  }

  std::string& out_;
  bool ensure_ascii_;
  std::vector<const JsonMember*> order_;
};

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

void push_python_json(std::string& out, const JsonValue& value, bool ensure_ascii) {
  CanonicalWriter(out, ensure_ascii).write(value);
}

void push_python_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  push_string(out, text, ensure_ascii);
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
void push_plain_float(std::string& out, double x) { push_float(out, x, FloatForm::kPlain); }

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
