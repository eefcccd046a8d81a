#include "json/json_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/json_tape.h"
#include "json/passed_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marnivole {

namespace json_writer_detail {

void OutBuffer::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(cur_ - s_.data());
  // The room asked for plus a step that doubles with each growth: the
  // scratch bytes resize() zeroes stay in proportion to what is written,
  // however many short writes share one long string. Room the string has
  // already (a caller's reserve) is used up before the step reaches past
  // it: a step beyond it would move the whole text to a buffer of twice the
  // size, holding both meanwhile, for the last few bytes of a large text.
  std::size_t size = used + n + step_;
  if (used + n <= s_.capacity()) size = std::min(size, s_.capacity());
  s_.resize(size);
  if (step_ < kMaxStep) step_ *= 2;
  cur_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

}  // namespace json_writer_detail

namespace {

using json_writer_detail::OutBuffer;

// ---------------------------------------------------------------------------
// Floats

// Shortest round-trip digits of a finite, non-zero |x|, and the decimal
// exponent of the first digit.
struct Digits {
  char digits[20];
  int count = 0;
  int exponent = 0;
};

template <class Float>
Digits shortest_digits(Float magnitude) {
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

inline void emit_u64(OutBuffer& out, std::uint64_t v) {
  char* p = out.need(24);
  out.commit(std::to_chars(p, p + 24, v).ptr);
}

inline void emit_i64(OutBuffer& out, std::int64_t v) {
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

// Whether any of the eight bytes of w is '"', '\\' or below 0x20, or, when
// `ascii_only`, at or above 0x80.
inline bool word_is_plain(std::uint64_t w, bool ascii_only) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  const std::uint64_t special = below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20) |
                                (ascii_only ? w & kHighs : 0);
  return special == 0;
}

inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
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

void emit_string(OutBuffer& out, std::string_view text, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Escaping multiplies the length by at most 6 (a control character becomes
  // \u00XX); long strings go in pieces so that the room asked for stays small.
  constexpr std::size_t kPiece = OutBuffer::kStringPiece;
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
    emit_u64(out, v.as_u64());
  } else {
    emit_i64(out, v.as_i64());
  }
}

// The same of a tape's kInteger node (json_tape.h).
inline void write_tape_integer(OutBuffer& out, const JsonTapeNode& n) {
  if (n.a() != 0) {
    emit_i64(out, static_cast<std::int64_t>(n.b));
  } else {
    emit_u64(out, n.b);
  }
}

// Key words of CanonicalKeyOrder: key bytes [from, from + 8) as a big-endian
// integer, zero-padded.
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

// The length of v's compact text were no string to need an escape (a
// number counted at its longest), in one walk that reads no string's bytes.
std::size_t plain_compact_length(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::kNull:
      return 4;
    case JsonKind::kBool:
      return 5;
    case JsonKind::kU64:
    case JsonKind::kI64:
      return 20;
    case JsonKind::kDouble:
      return 24;
    case JsonKind::kString:
      return v.as_string().size() + 2;
    case JsonKind::kArray: {
      std::size_t length = 2;
      for (const JsonValue& item : v.as_array()) length += plain_compact_length(item) + 1;
      return length;
    }
    case JsonKind::kObject: {
      std::size_t length = 2;
      for (const JsonMember& m : v.as_object()) length += m.key.size() + 4 + plain_compact_length(m.value);
      return length;
    }
  }
  return 0;
}

// Below this, a text grows as it is written (a few small steps).
constexpr std::size_t kReserveFrom = std::size_t{1} << 16;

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
      emit_string(out, v.as_string(), ensure_ascii);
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
        emit_string(out, m.key, ensure_ascii);
        out.put(':');
        write_compact(out, m.value, ensure_ascii);
      }
      out.put('}');
      return;
    }
  }
}

// The compact writer of a tape (push_compact_json of a tape node).
class TapeCompactWriter {
 public:
  TapeCompactWriter(OutBuffer& out, const JsonTape& tape, PassedText* passed) noexcept
      : out_(out), tape_(tape), passed_(passed) {}

  // Writes the value at node i; answers the node after it.
  std::size_t write(std::size_t i) {
    const JsonTapeNode& n = tape_.nodes[i];
    switch (n.kind()) {
      case JsonTapeNode::kNull:
        out_.append("null", 4);
        break;
      case JsonTapeNode::kTrue:
        out_.append("true", 4);
        break;
      case JsonTapeNode::kFalse:
        out_.append("false", 5);
        break;
      case JsonTapeNode::kInteger:
        write_tape_integer(out_, n);
        break;
      case JsonTapeNode::kDouble:
        // A tree holds a double that is not finite as null.
        if (const double x = std::bit_cast<double>(n.b); std::isfinite(x)) {
          write_float(out_, x, FloatForm::kCompact);
        } else {
          out_.append("null", 4);
        }
        break;
      case JsonTapeNode::kRawString:
      case JsonTapeNode::kDecodedString:
        write_string(i);
        break;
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
      case JsonTapeNode::kObject: {
        if (has_repeated_key(i)) {
          write_compact(out_, json_tape_value(tape_, i), false);
          return n.a();
        }
        out_.put('{');
        std::size_t j = i + 1;
        for (std::uint64_t k = 0; k < n.b; ++k) {
          if (k != 0) out_.put(',');
          write_string(j);
          out_.put(':');
          j = write(j + 1);
        }
        out_.put('}');
        return n.a();
      }
    }
    return i + 1;
  }

 private:
  void write_string(std::size_t i) {
    const std::string_view s = tape_.string_at(i);
    emit_string(out_, s, false);
    if (passed_ != nullptr) passed_->pass(s.data() + s.size());
  }

  // Whether the object at node i repeats a key (a tree keeps the last
  // value, in the first key's place): its keys sorted as the canonical
  // writer sorts them.
  bool has_repeated_key(std::size_t object) {
    if (tape_.nodes[object].b < 2) return false;
    order_.add_tape_keys(tape_, object);
    order_.sort(0);
    bool repeated = false;
    for (std::size_t k = 0; k + 1 < order_.size() && !repeated; ++k) repeated = order_.repeated_next(k);
    order_.truncate(0);
    return repeated;
  }

  OutBuffer& out_;
  const JsonTape& tape_;
  PassedText* passed_;
  CanonicalKeyOrder order_;  // the keys of the object being checked
};

}  // namespace

// ---------------------------------------------------------------------------
// Plain text

bool is_plain_json_text(std::string_view text, bool ascii_only) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    // Words of eight bytes, the last one overlapping its predecessor.
    if (!word_is_plain(load_word(p + n - 8), ascii_only)) return false;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (!word_is_plain(load_word(p + i), ascii_only)) return false;
    }
    return true;
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return word_is_plain((std::uint64_t{tail} << 32) | head, ascii_only);
  }
  if (n == 0) return true;
  // One to three bytes: first, middle and last cover them; spaces pad.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return word_is_plain(
      (0x2020202020ull << 24) | (std::uint64_t{b[n - 1]} << 16) | (std::uint64_t{b[n / 2]} << 8) | b[0], ascii_only);
}

// ---------------------------------------------------------------------------
// Key order

// The order of two ranked keys: by their words, then their texts, then
// their document order.
bool CanonicalKeyOrder::ranked_less(const Ranked& a, const Ranked& b) noexcept {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  const int c = a.key.key.compare(b.key.key);
  return c < 0 || (c == 0 && a.key.index < b.key.index);
}

void CanonicalKeyOrder::add_tape_keys(const JsonTape& tape, std::size_t object) {
  std::size_t j = object + 1;
  for (std::uint64_t k = 0; k < tape.nodes[object].b; ++k) {
    add(tape.string_at(j), j);
    j = tape.next(j + 1);
  }
}

void CanonicalKeyOrder::sort_many(std::size_t base) {
  Key* first = keys_.data() + base;
  const std::size_t n = keys_.size() - base;
  std::size_t skip = first->key.size();
  for (std::size_t i = 1; i < n && skip != 0; ++i) {
    const std::string_view key = first[i].key;
    const std::size_t limit = std::min(skip, key.size());
    std::size_t same = 0;
    while (same < limit && key[same] == first->key[same]) ++same;
    skip = same;
  }
  ranked_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ranked_[i] = Ranked{key_word(first[i].key, skip), key_word(first[i].key, skip + 8), first[i]};
  }
  runs_.clear();
  runs_.push_back(0);
  for (std::size_t i = 1; i < n; ++i) {
    if (ranked_less(ranked_[i], ranked_[i - 1])) runs_.push_back(i);
  }
  if (runs_.size() == 1) return;  // in order already
  if (runs_.size() > 8 + n / 32) {
    std::sort(ranked_.begin(), ranked_.end(), ranked_less);
  } else {
    runs_.push_back(n);
    scratch_.resize(n);
    Ranked* from = ranked_.data();
    Ranked* to = scratch_.data();
    while (runs_.size() > 2) {
      // Merge neighbouring runs pairwise (stable: the left run first on ties).
      std::size_t kept = 0;
      std::size_t r = 0;
      for (; r + 2 < runs_.size(); r += 2) {
        std::merge(from + runs_[r], from + runs_[r + 1], from + runs_[r + 1], from + runs_[r + 2], to + runs_[r],
                   ranked_less);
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
    if (from != ranked_.data()) ranked_.swap(scratch_);
  }
  for (std::size_t i = 0; i < n; ++i) first[i] = ranked_[i].key;
}

// ---------------------------------------------------------------------------
// The canonical writer

void CanonicalWriter::write(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      write_null();
      return;
    case JsonKind::kBool:
      write_bool(value.as_bool());
      return;
    case JsonKind::kU64:
    case JsonKind::kI64:
      write_integer(out_, value);
      return;
    case JsonKind::kDouble:
      write_float(out_, value.as_double(), FloatForm::kCanonical);
      return;
    case JsonKind::kString:
      write_string(value.as_string());
      return;
    case JsonKind::kArray: {
      const JsonArray& array = value.as_array();
      out_.put('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) out_.put(',');
        write(array[i]);
      }
      out_.put(']');
      return;
    }
    case JsonKind::kObject:
      write_object(value.as_object());
      return;
  }
}

void CanonicalWriter::write(const JsonTape& tape, std::size_t node) { write_node(tape, node); }

std::size_t CanonicalWriter::write_node(const JsonTape& tape, std::size_t i) {
  const JsonTapeNode& n = tape.nodes[i];
  switch (n.kind()) {
    case JsonTapeNode::kNull:
      write_null();
      break;
    case JsonTapeNode::kTrue:
      write_bool(true);
      break;
    case JsonTapeNode::kFalse:
      write_bool(false);
      break;
    case JsonTapeNode::kInteger:
      write_tape_integer(out_, n);
      break;
    case JsonTapeNode::kDouble:
      write_float(out_, std::bit_cast<double>(n.b), FloatForm::kCanonical);
      break;
    case JsonTapeNode::kRawString:
      if (!ensure_ascii_) {
        // Read without escapes: its source in quotes is its text.
        out_.append(tape.text.data() + n.a() - 1, n.b + 2);
        break;
      }
      write_string(tape.string_at(i));
      break;
    case JsonTapeNode::kDecodedString:
      write_string(tape.string_at(i));
      break;
    case JsonTapeNode::kArray: {
      out_.put('[');
      std::size_t j = i + 1;
      for (std::uint64_t k = 0; k < n.b; ++k) {
        if (k != 0) out_.put(',');
        j = write_node(tape, j);
      }
      out_.put(']');
      return n.a();
    }
    case JsonTapeNode::kObject:
      write_tape_object(tape, i);
      return n.a();
  }
  return i + 1;
}

void CanonicalWriter::write_u64(std::uint64_t value) { emit_u64(out_, value); }

void CanonicalWriter::write_i64(std::int64_t value) { emit_i64(out_, value); }

void CanonicalWriter::write_double(double value) { write_float(out_, value, FloatForm::kCanonical); }

void CanonicalWriter::write_string(std::string_view text) {
  if (!is_plain_json_text(text, ensure_ascii_)) {
    emit_string(out_, text, ensure_ascii_);
    return;
  }
  const std::size_t n = text.size();
  char* p = out_.need(n + 2);
  *p = '"';
  if (n != 0) std::memcpy(p + 1, text.data(), n);
  p[n + 1] = '"';
  out_.commit(p + n + 2);
}

void CanonicalWriter::write_string(const JsonTape& tape, std::size_t node) {
  const JsonTapeNode& n = tape.nodes[node];
  // Read without escapes, and the reader refuses control characters: with
  // ASCII mode off the source between the quotes (and the quotes) is the
  // text.
  if (!ensure_ascii_ && n.kind() == JsonTapeNode::kRawString) {
    out_.append(tape.text.data() + n.a() - 1, n.b + 2);
    return;
  }
  write_string(tape.string_at(node));
}

void CanonicalWriter::write_object(const JsonObject& object) {
  const std::size_t base = order_.size();
  for (std::size_t i = 0; i < object.size(); ++i) order_.add(object.member_at(i).key, i);
  order_.sort(base);
  out_.put('{');
  for (std::size_t i = base; i < base + object.size(); ++i) {
    if (i != base) out_.put(',');
    const JsonMember& m = object.member_at(order_[i].index);
    write_string(m.key);
    out_.put(':');
    write(m.value);
  }
  out_.put('}');
  order_.truncate(base);
}

void CanonicalWriter::write_tape_object(const JsonTape& tape, std::size_t node) {
  const std::size_t base = order_.size();
  order_.add_tape_keys(tape, node);
  order_.sort(base);
  out_.put('{');
  bool written = false;
  for (std::size_t i = base; i < order_.size(); ++i) {
    if (order_.repeated_next(i)) continue;
    if (written) out_.put(',');
    written = true;
    const std::size_t key = order_[i].index;
    const JsonTapeNode& k = tape.nodes[key];
    if (!ensure_ascii_ && k.kind() == JsonTapeNode::kRawString) {
      out_.append(tape.text.data() + k.a() - 1, k.b + 2);
    } else {
      write_string(order_[i].key);
    }
    out_.put(':');
    write_node(tape, key + 1);
  }
  out_.put('}');
  order_.truncate(base);
}

// ---------------------------------------------------------------------------
// Entry points

std::string canonical_json(const JsonValue& value, bool ensure_ascii) {
  std::string out;
  push_python_json(out, value, ensure_ascii);
  return out;
}

void push_python_json(std::string& out, const JsonValue& value, bool ensure_ascii) {
  CanonicalWriter(out, ensure_ascii).write(value);
}

void push_python_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  if (is_plain_json_text(text, ensure_ascii)) return push_quoted(out, text);
  OutBuffer buffer(out);
  emit_string(buffer, text, ensure_ascii);
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  // A large text is written into room made for it at once, not grown by
  // doubling: growing, it would hold its old and new buffer at once (about
  // three times its size) while the value it is written from is held too.
  // Room a little past the plain length, for escapes; what is not written
  // is never touched, so costs no memory.
  if (const std::size_t plain = plain_compact_length(value); plain >= kReserveFrom) {
    out.reserve(json_text_reserve(plain + plain / 16));
  }
  push_compact_json(out, value);
  return out;
}

void push_compact_json(std::string& out, const JsonValue& value) { push_compact_json(out, value, false); }

void push_compact_json(std::string& out, const JsonValue& value, bool ensure_ascii) {
  OutBuffer buffer(out);
  write_compact(buffer, value, ensure_ascii);
}

void push_compact_json(std::string& out, const JsonTape& tape, std::size_t i, PassedText* passed) {
  OutBuffer buffer(out);
  TapeCompactWriter(buffer, tape, passed).write(i);
}

void push_compact_json_string(std::string& out, std::string_view text) {
  if (is_plain_json_text(text, false)) return push_quoted(out, text);
  OutBuffer buffer(out);
  emit_string(buffer, text, false);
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

void push_positional_float32(std::string& out, float x) {
  OutBuffer buffer(out);
  // 39 integer digits or 45 zeros after the point, a sign, a point, digits.
  char* p = buffer.need(64);
  if (std::signbit(x)) *p++ = '-';
  if (x == 0.0f) {
    *p++ = '0';
    buffer.commit(p);
    return;
  }
  const Digits d = shortest_digits(std::fabs(x));
  p = write_fixed(p, d);
  if (d.count <= d.exponent + 1) p -= 2;  // an integer: no ".0"
  buffer.commit(p);
}

}  // namespace marnivole
