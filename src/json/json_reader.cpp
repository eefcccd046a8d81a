#include "json/json_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "json/json_number_reader.h"
#include "json/json_tape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marnivole {

namespace {

struct DisplayVisitor {
  std::string operator()(const JsonError::Syntax& v) const { return std::string(v.reason); }
  std::string operator()(const JsonError::MissingField& v) const { return error_text("missing field `{}`", {v.key}); }
  std::string operator()(const JsonError::DuplicateField& v) const {
    return error_text("duplicate field `{}`", {v.key});
  }
  std::string operator()(const JsonError::UnknownField& v) const {
    if (v.names.empty()) return error_text("unknown field `{}`, there are no fields", {v.key});
    return error_text("unknown field `{}`, expected {}", {v.key, v.names});
  }
  std::string operator()(const JsonError::UnknownVariant& v) const {
    if (v.names.empty()) return error_text("unknown variant `{}`, there are no variants", {v.name});
    return error_text("unknown variant `{}`, expected {}", {v.name, v.names});
  }
  std::string operator()(const JsonError::InvalidType& v) const {
    return error_text("invalid type: {}, expected {}", {v.found, v.expected});
  }
  std::string operator()(const JsonError::InvalidValue& v) const {
    return error_text("invalid value: {}, expected {}", {v.found, v.expected});
  }
  std::string operator()(const JsonError::InvalidLength& v) const {
    return error_text("invalid length {}, expected {}", {v.count, v.expected});
  }
  std::string operator()(const JsonError::Custom& v) const { return v.message; }
};

}  // namespace

std::string JsonError::display() const { return std::visit(DisplayVisitor{}, payload()); }

std::string JsonError::to_string() const {
  std::string out = display();
  if (has_position()) append_error_text(out, " at line {} column {}", {line, column});
  return out;
}

JsonError json_error_at(std::string_view text, std::size_t offset, JsonError error) {
  if (offset > text.size()) offset = text.size();
  std::size_t line_start = 0;
  std::uint64_t line = 1;
  const char* data = text.data();
  for (const char* p = data; p < data + offset;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(data + offset - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - data);
  }
  error.line = line;
  error.column = offset - line_start;
  return error;
}

JsonValue JsonNumber::to_value() const noexcept {
  switch (kind) {
    case JsonKind::kI64:
      return JsonValue(i64);
    case JsonKind::kDouble:
      return JsonValue(f64);
    default:
      return JsonValue(u64);
  }
}

namespace {

namespace reason = json_reason;

inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

inline int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence starting at p (first byte >= 0x80), or 0 when
// the bytes there are not a well-formed sequence.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

inline void push_utf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

}  // namespace

// The parsing engine. It works on raw pointers into the text; a JsonReader
// hands it its cursor and takes the cursor back afterwards. A failure records
// its reason and offset and makes the current operation return false.
class JsonTreeBuilder {
 public:
  // What the scratch holds at least once a string needs decoding.
  static constexpr std::size_t kScratchStart = 256;
  // From this much text left, the scratch takes room for all of it at once.
  static constexpr std::size_t kLargeTextLeft = std::size_t{1} << 16;

  JsonTreeBuilder(std::string_view text, std::size_t pos, std::string& scratch) noexcept
      : base_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(base_ + pos),
        end_(base_ + text.size()),
        scratch_(scratch) {}

  std::size_t pos() const noexcept { return static_cast<std::size_t>(p_ - base_); }
  // Decode strings with escapes over their own text (`text` is the engine's
  // text, writable), so that a read string is always a view of the text:
  // decoded, a string is never longer than its text (an escape of two to
  // twelve bytes decodes to one to four), so what is written is always
  // behind what is read. The text is the caller's to drop afterwards.
  void decode_in_place(char* text) noexcept { in_place_ = reinterpret_cast<unsigned char*>(text); }
  // Check strings without decoding them, for a value that is only checked
  // (JsonReader::skip_value): a long escaped string skipped is not copied.
  // A string read then views its raw text.
  void check_strings_only() noexcept { check_only_ = true; }
  std::string_view fail_reason() const noexcept { return fail_reason_; }
  std::size_t fail_offset() const noexcept { return fail_offset_; }

  // Failure at the current point (after what was consumed).
  bool fail_here(std::string_view why) noexcept {
    fail_reason_ = why;
    fail_offset_ = pos();
    return false;
  }
  // Failure just after the byte that was looked at (not consumed).
  bool fail_after_peek(std::string_view why) noexcept {
    fail_reason_ = why;
    fail_offset_ = p_ < end_ ? pos() + 1 : pos();
    return false;
  }

  // Skips white space; the next byte, or -1 at the end.
  int skip_ws() noexcept {
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++p_;
    }
    return -1;
  }

  // The rest of a literal after its first byte (already consumed).
  bool parse_ident(const char* rest, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (p_ == end_) return fail_here(reason::kEofValue);
      if (*p_++ != static_cast<unsigned char>(rest[i])) return fail_here(reason::kExpectedIdent);
    }
    return true;
  }

  // A string whose opening quote was consumed. `out` views the text itself
  // when there are no escapes, otherwise the scratch buffer.
  bool parse_string(std::string_view& out) {
    out = parse_string();
    return out.data() != nullptr;
  }

  // The same, answering the view (in registers) or, on failure, a view
  // without data (a string read always has data: in the text or the
  // scratch buffer).
  std::string_view parse_string() {
    const unsigned char* const start = p_;
    // Fast path: a string without escapes or bytes >= 0x80.
#if defined(__SSE2__)
    if (end_ - p_ >= 16) {
      const int mask = special_mask(p_);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
      } else {
        p_ += 16;
        scan_plain();
      }
    } else {
      scan_plain();
    }
#else
    scan_plain();
#endif
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      return std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - 1 - start));
    }
    return parse_string_rest(start);
  }

  // The general case of parse_string, from `start` (just after the opening
  // quote) with the cursor at the first byte that needs attention.
  [[gnu::noinline]] std::string_view parse_string_rest(const unsigned char* start) {
    if (in_place_ != nullptr) return string_rest<Decode::kInPlace>(start);
    if (check_only_) return string_rest<Decode::kCheck>(start);
    return string_rest<Decode::kScratch>(start);
  }

  // Where a string with escapes is decoded: into the scratch; over its own
  // text (decode_in_place); nowhere, each escape read for its errors and
  // dropped (check_strings_only), the string then viewing its raw text.
  enum class Decode : std::uint8_t { kScratch, kInPlace, kCheck };

  template <Decode kDecode>
  std::string_view string_rest(const unsigned char* const first) {
    const unsigned char* start = first;  // of the plain run being read
    bool escaped = false;
    bool bad_utf8 = false;
    for (;;) {
      scan_plain();
      if (p_ == end_) {
        fail_here(reason::kEofString);
        return {};
      }
      const unsigned char c = *p_;
      if (c == '"') {
        std::string_view out(reinterpret_cast<const char*>(first), static_cast<std::size_t>(p_ - first));
        if constexpr (kDecode == Decode::kScratch) {
          if (escaped) {
            scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
            out = scratch_;
          }
        } else if constexpr (kDecode == Decode::kInPlace) {
          if (escaped) {
            move_run_down(start);
            unsigned char* const to = in_place_ + (first - base_);
            out = std::string_view(reinterpret_cast<const char*>(to), static_cast<std::size_t>(w_ - to));
          }
        }
        ++p_;
        if (bad_utf8) {
          fail_here(reason::kInvalidCodePoint);
          return {};
        }
        return out;
      }
      if (c == '\\') {
        if constexpr (kDecode == Decode::kScratch) {
          if (!escaped) {
            scratch_.clear();
            // Room for a usual decoded string at once, rather than growing
            // through every doubling (never more than the text left); in a
            // large text, room for all of the text left, which no decoded
            // string outgrows: a long one never moves, so is never held
            // twice while it grows (the room not written is never touched).
            const auto left = static_cast<std::size_t>(end_ - first);
            scratch_.reserve(left >= kLargeTextLeft ? left : std::min(left, kScratchStart));
          }
          if (!append_run_and_escape(start)) return {};
        } else {
          if constexpr (kDecode == Decode::kInPlace) {
            // Until the first escape, what was read is in place already.
            if (escaped) {
              move_run_down(start);
            } else {
              w_ = in_place_ + (p_ - base_);
            }
          }
          // The escape's character goes through the scratch (at most four
          // bytes, for an escape of at least two).
          ++p_;
          scratch_.clear();
          if (!parse_escape()) return {};
          if constexpr (kDecode == Decode::kInPlace) {
            std::memcpy(w_, scratch_.data(), scratch_.size());
            w_ += scratch_.size();
          }
        }
        escaped = true;
        start = p_;
        continue;
      }
      if (!pass_special_byte(c, bad_utf8)) return {};
    }
  }

  // Decoding in place: the plain run [start, p_) moves down to the write
  // point.
  void move_run_down(const unsigned char* start) noexcept {
    const auto run = static_cast<std::size_t>(p_ - start);
    std::memmove(w_, start, run);
    w_ += run;
  }

  // A byte below 0x20 (refused) or at or above 0x80 (a UTF-8 sequence,
  // passed; a bad one noted) in a string.
  bool pass_special_byte(unsigned char c, bool& bad_utf8) {
    if (c < 0x20) {
      ++p_;
      fail_here(reason::kControlCharacter);
      return false;
    }
    const std::size_t n = utf8_sequence_length(p_, end_);
    if (n == 0) {
      bad_utf8 = true;
      ++p_;
    } else {
      p_ += n;
    }
    return true;
  }

  // A number at the current point ('-' or a digit).
  bool parse_number(JsonNumber& out) noexcept {
    JsonNumberReader reader{p_, end_};
    const JsonNumberReader::Status status = reader.read(out);
    p_ = reader.p;
    switch (status) {
      case JsonNumberReader::Status::kOk:
        return true;
      case JsonNumberReader::Status::kEof:
        return fail_here(reason::kEofValue);
      case JsonNumberReader::Status::kInvalid:
        return fail_here(reason::kInvalidNumber);
      case JsonNumberReader::Status::kInvalidPeeked:
        return fail_after_peek(reason::kInvalidNumber);
      case JsonNumberReader::Status::kEofPeeked:
        return fail_after_peek(reason::kEofValue);
      case JsonNumberReader::Status::kOutOfRange:
        return fail_here(reason::kNumberOutOfRange);
    }
    return false;
  }

  // One scalar, or kArray / kObject at an opening bracket (not consumed).
  bool parse_scalar(JsonScalar& out) {
    const int c = skip_ws();
    switch (c) {
      case -1:
        return fail_after_peek(reason::kEofValue);
      case 'n':
        ++p_;
        out.kind = JsonKind::kNull;
        return parse_ident("ull", 3);
      case 't':
        ++p_;
        out.kind = JsonKind::kBool;
        out.boolean = true;
        return parse_ident("rue", 3);
      case 'f':
        ++p_;
        out.kind = JsonKind::kBool;
        out.boolean = false;
        return parse_ident("alse", 4);
      case '"':
        ++p_;
        out.kind = JsonKind::kString;
        return parse_string(out.string);
      case '[':
        out.kind = JsonKind::kArray;
        return true;
      case '{':
        out.kind = JsonKind::kObject;
        return true;
      default:
        if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
          if (!parse_number(out.number)) return false;
          out.kind = out.number.kind;
          return true;
        }
        return fail_after_peek(reason::kExpectedValue);
    }
  }

  // One whole value, nesting counted on from `depth`: as tape nodes
  // appended to `tape`, or as a tree. Without kKeepNodes the value is only
  // checked: the tape holds no more than the open containers (their nodes
  // are removed as they close) and no decoded string.
  template <bool kKeepNodes = true>
  bool build_tape(JsonTape& tape, int depth);
  // `result` must be null.
  bool build_value(JsonValue& result, int depth, JsonDuplicateKeys duplicates);

  // The tree of the tape's value at node i, built into `out` (null); `i`
  // moves past the value. `replace`: repeated keys replace (otherwise kept).
  static void fill_value(const JsonTape& tape, std::size_t& i, JsonValue& out, bool replace);
  static void fill_container(const JsonTape& tape, std::size_t& i, JsonValue& out, bool replace);

 private:
  // Advances over bytes that need no attention inside a string: stops at
  // '"', '\\', a byte below 0x20, a byte >= 0x80, or the end.
#if defined(__SSE2__)
  // Bit i set when byte p[i] needs attention inside a string: '"', '\\', a
  // byte below 0x20 or a byte >= 0x80. p must have 16 readable bytes.
  static int special_mask(const unsigned char* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so this also catches them.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return _mm_movemask_epi8(special);
  }
#endif

  void scan_plain() noexcept {
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      const int mask = special_mask(p_);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

  // Four hex digits of a \u escape.
  bool decode_hex_escape(std::uint32_t& out) noexcept {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here(reason::kEofString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      ok = ok && h >= 0;
      n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    p_ += 4;
    if (!ok) return fail_here(reason::kInvalidEscape);
    out = n;
    return true;
  }

  // The character of a one-character escape (the byte after the
  // backslash), or 0 when `c` starts no such escape.
  static char short_escape(unsigned char c) noexcept {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  // Appends the plain bytes [start, p_) and the escape at p_ (at its
  // backslash) to the scratch, decoded. A one-character escape goes in
  // with its run in one step; a \u escape, a bad one or the end of the
  // text takes parse_escape, which places its errors.
  bool append_run_and_escape(const unsigned char* start) {
    const auto run = static_cast<std::size_t>(p_ - start);
    const char decoded = end_ - p_ >= 2 ? short_escape(p_[1]) : 0;
    if (decoded != 0) {
      const std::size_t used = scratch_.size();
      // The callback returns the size it wrote (g++ 12 passes the grown
      // capacity as its second argument).
      scratch_.resize_and_overwrite(used + run + 1, [&](char* data, std::size_t) {
        if (run != 0) std::memcpy(data + used, start, run);
        data[used + run] = decoded;
        return used + run + 1;
      });
      p_ += 2;
      return true;
    }
    scratch_.append(reinterpret_cast<const char*>(start), run);
    ++p_;
    return parse_escape();
  }

  // An escape after its backslash; appends the character to the scratch.
  bool parse_escape() {
    if (p_ == end_) return fail_here(reason::kEofString);
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
        scratch_.push_back('"');
        return true;
      case '\\':
        scratch_.push_back('\\');
        return true;
      case '/':
        scratch_.push_back('/');
        return true;
      case 'b':
        scratch_.push_back('\b');
        return true;
      case 'f':
        scratch_.push_back('\f');
        return true;
      case 'n':
        scratch_.push_back('\n');
        return true;
      case 'r':
        scratch_.push_back('\r');
        return true;
      case 't':
        scratch_.push_back('\t');
        return true;
      case 'u':
        return parse_unicode_escape();
      default:
        return fail_here(reason::kInvalidEscape);
    }
  }

  bool parse_unicode_escape() {
    std::uint32_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(reason::kLoneLeadingSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_utf8(scratch_, n1);
      return true;
    }
    // A leading surrogate: a trailing one must follow as \uXXXX.
    if (p_ == end_) return fail_here(reason::kEofString);
    if (*p_++ != '\\') return fail_here(reason::kUnexpectedEndOfHexEscape);
    if (p_ == end_) return fail_here(reason::kEofString);
    if (*p_++ != 'u') return fail_here(reason::kUnexpectedEndOfHexEscape);
    std::uint32_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(reason::kLoneLeadingSurrogate);
    push_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  const unsigned char* base_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string& scratch_;
  // In place: the text, writable, and where the string being decoded
  // writes next (see decode_in_place).
  unsigned char* in_place_ = nullptr;
  unsigned char* w_ = nullptr;
  bool check_only_ = false;
  std::string_view fail_reason_;
  std::size_t fail_offset_ = 0;
};

template <bool kKeepNodes>
bool JsonTreeBuilder::build_tape(JsonTape& tape, int depth) {
  // Open containers are tracked by the index of their node; nesting is
  // bounded by the depth limit, never by the machine stack.
  std::size_t open[kJsonMaxDepth + 1];
  int open_count = 0;
  std::vector<JsonTapeNode>& nodes = tape.nodes;

  auto push_node = [&](JsonTapeNode node) {
    if constexpr (kKeepNodes) nodes.push_back(node);
  };
  // A container's node once it is closed: kept, or removed (it is the last
  // node when no other is kept).
  auto close_container = [&](JsonTapeNode& container) {
    container.set_a(nodes.size());
    if constexpr (!kKeepNodes) nodes.pop_back();
  };
  auto push_string_node = [&](std::string_view s) {
    if constexpr (!kKeepNodes) return;
    const auto offset = static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(s.data()) - base_);
    if (in_place_ != nullptr && reinterpret_cast<const unsigned char*>(s.data() + s.size()) != p_ - 1) {
      // Decoded over its text: shorter than its source, which ends at the
      // closing quote just read.
      nodes.push_back(JsonTapeNode::make(JsonTapeNode::kDecodedString, offset, s.size()));
    } else if (s.data() == scratch_.data()) {
      nodes.push_back(JsonTapeNode::make(JsonTapeNode::kDecodedString, tape.strings.size(), s.size()));
      // Grown once, to hold every decoded string to come (none is longer
      // than the text it is read from), rather than by doubling.
      if (tape.strings.size() + s.size() > tape.strings.capacity()) {
        tape.strings.reserve(tape.strings.size() + s.size() + static_cast<std::size_t>(end_ - p_));
      }
      tape.strings.append(s);
    } else {
      nodes.push_back(JsonTapeNode::make(JsonTapeNode::kRawString, offset, s.size()));
    }
  };
  // Reads one key (at its opening quote) and the colon after it.
  auto read_key = [&]() -> bool {
    ++p_;
    std::string_view key;
    if (!parse_string(key)) return false;
    push_string_node(key);
    const int colon = skip_ws();
    if (colon == ':') {
      ++p_;
      return true;
    }
    return colon == -1 ? fail_after_peek(reason::kEofObject) : fail_after_peek(reason::kExpectedColon);
  };

  for (;;) {
    // --- start of a value ---
    const int c = skip_ws();
    switch (c) {
      case -1:
        return fail_after_peek(reason::kEofValue);
      case '[':
      case '{': {
        if (depth + open_count >= kJsonMaxDepth) return fail_after_peek(reason::kRecursionLimit);
        ++p_;
        const bool object = c == '{';
        const std::size_t index = nodes.size();
        nodes.push_back(JsonTapeNode::make(object ? JsonTapeNode::kObject : JsonTapeNode::kArray));
        const int next = skip_ws();
        if (next == (object ? '}' : ']')) {
          ++p_;
          close_container(nodes[index]);
          break;
        }
        open[open_count++] = index;
        if (!object) {
          if (next == -1) return fail_after_peek(reason::kEofList);
          continue;  // first element
        }
        if (next == -1) return fail_after_peek(reason::kEofObject);
        if (next != '"') return fail_after_peek(reason::kKeyMustBeString);
        if (!read_key()) return false;
        continue;  // first member value
      }
      case 'n':
        ++p_;
        if (!parse_ident("ull", 3)) return false;
        push_node(JsonTapeNode::make(JsonTapeNode::kNull));
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue", 3)) return false;
        push_node(JsonTapeNode::make(JsonTapeNode::kTrue));
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse", 4)) return false;
        push_node(JsonTapeNode::make(JsonTapeNode::kFalse));
        break;
      case '"': {
        ++p_;
        std::string_view s;
        if (!parse_string(s)) return false;
        push_string_node(s);
        break;
      }
      default: {
        if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail_after_peek(reason::kExpectedValue);
        JsonNumber number;
        if (!parse_number(number)) return false;
        if (number.kind == JsonKind::kDouble) {
          push_node(JsonTapeNode::make(JsonTapeNode::kDouble, 0, std::bit_cast<std::uint64_t>(number.f64)));
        } else {
          const std::uint64_t bits =
              number.kind == JsonKind::kU64 ? number.u64 : static_cast<std::uint64_t>(number.i64);
          push_node(JsonTapeNode::make(JsonTapeNode::kInteger, number.kind == JsonKind::kI64 ? 1 : 0, bits));
        }
        break;
      }
    }

    // --- a value is complete: count it in its container, closing
    // containers as long as their closing bracket follows ---
    for (;;) {
      if (open_count == 0) return true;
      JsonTapeNode& container = nodes[open[open_count - 1]];
      ++container.b;
      const int sep = skip_ws();
      if (container.kind() == JsonTapeNode::kArray) {
        if (sep == ',') {
          ++p_;
          const int next = skip_ws();
          if (next == ']') return fail_after_peek(reason::kTrailingComma);
          if (next == -1) return fail_after_peek(reason::kEofValue);
          break;  // next element
        }
        if (sep == ']') {
          ++p_;
          close_container(container);
          --open_count;
          continue;
        }
        return sep == -1 ? fail_after_peek(reason::kEofList) : fail_after_peek(reason::kExpectedListCommaOrEnd);
      }
      if (sep == ',') {
        ++p_;
        const int next = skip_ws();
        if (next == '"') {
          if (!read_key()) return false;
          break;  // next member value
        }
        if (next == '}') return fail_after_peek(reason::kTrailingComma);
        if (next == -1) return fail_after_peek(reason::kEofValue);
        return fail_after_peek(reason::kKeyMustBeString);
      }
      if (sep == '}') {
        ++p_;
        close_container(container);
        --open_count;
        continue;
      }
      return sep == -1 ? fail_after_peek(reason::kEofObject) : fail_after_peek(reason::kExpectedObjectCommaOrEnd);
    }
  }
}

// Tree building from a tape. Values are constructed in place: every array
// element and object member starts as null in its final slot and is filled
// there, so no value is moved or copied once made. Recursion is bounded by
// the nesting limit the tape was read with.
void JsonTreeBuilder::fill_container(const JsonTape& tape, std::size_t& i, JsonValue& out, bool replace) {
  const JsonTapeNode& n = tape.nodes[i++];
  if (n.kind() == JsonTapeNode::kArray) {
    out.kind_ = JsonKind::kArray;
    JsonArray& array = *new (&out.array_) JsonArray();
    array.reserve(n.b);
    for (std::uint64_t k = 0; k < n.b; ++k) fill_value(tape, i, array.emplace_back(), replace);
    return;
  }
  out.kind_ = JsonKind::kObject;
  JsonObject& object = *new (&out.object_) JsonObject();
  object.start_members(n.b);
  for (std::uint64_t k = 0; k < n.b; ++k) {
    JsonValue& value = object.add_member(tape.string_at(i), replace);
    ++i;
    fill_value(tape, i, value, replace);
  }
  object.finish_members();
}

inline void JsonTreeBuilder::fill_value(const JsonTape& tape, std::size_t& i, JsonValue& out, bool replace) {
  // `out` is null.
  const JsonTapeNode& n = tape.nodes[i];
  switch (n.kind()) {
    case JsonTapeNode::kNull:
      ++i;
      return;
    case JsonTapeNode::kTrue:
    case JsonTapeNode::kFalse:
      out.kind_ = JsonKind::kBool;
      out.bool_ = n.kind() == JsonTapeNode::kTrue;
      ++i;
      return;
    case JsonTapeNode::kInteger:
      if (n.a() != 0) {
        out.kind_ = JsonKind::kI64;
        out.i64_ = static_cast<std::int64_t>(n.b);
      } else {
        out.kind_ = JsonKind::kU64;
        out.u64_ = n.b;
      }
      ++i;
      return;
    case JsonTapeNode::kDouble:
      out.set_double(std::bit_cast<double>(n.b));
      ++i;
      return;
    case JsonTapeNode::kRawString:
    case JsonTapeNode::kDecodedString: {
      const std::string_view s = tape.string_at(i);
      new (&out.string_) std::string(s);
      out.kind_ = JsonKind::kString;
      ++i;
      return;
    }
    case JsonTapeNode::kArray:
    case JsonTapeNode::kObject:
      fill_container(tape, i, out, replace);
      return;
  }
  ++i;
}

bool JsonTreeBuilder::build_value(JsonValue& result, int depth, JsonDuplicateKeys duplicates) {
  JsonTape tape;
  tape.text = std::string_view(reinterpret_cast<const char*>(base_), static_cast<std::size_t>(end_ - base_));
  if (!build_tape(tape, depth)) return false;
  std::size_t i = 0;
  fill_value(tape, i, result, duplicates == JsonDuplicateKeys::kReplace);
  return true;
}

// ---------------------------------------------------------------------------

namespace {

// An empty tape over `text`, with room for its nodes.
void start_tape(std::string_view text, bool decoded_in_place, JsonTape& tape) {
  tape.text = text;
  tape.nodes.clear();
  tape.strings.clear();
  tape.decoded_in_place = decoded_in_place;
  // Most texts need fewer nodes than this (a node takes at least two bytes
  // with its separator, seven or so in usual documents).
  tape.nodes.reserve(text.size() / 4 + 16);
}

}  // namespace

std::expected<void, JsonError> read_json_tape(std::string_view text, JsonTape& tape) {
  start_tape(text, /*decoded_in_place=*/false, tape);
  std::string scratch;
  JsonTreeBuilder engine(text, 0, scratch);
  if (!engine.build_tape(tape, 0) ||
      (engine.skip_ws() != -1 && !engine.fail_after_peek(json_reason::kTrailingCharacters))) {
    return std::unexpected(json_error_at(text, engine.fail_offset(), JsonError::Syntax{engine.fail_reason()}));
  }
  return {};
}

bool read_taken_json_tape(std::string& text, JsonTape& tape) {
  start_tape(text, /*decoded_in_place=*/true, tape);
  std::string scratch;  // an escape's character, on its way into the text
  JsonTreeBuilder engine(text, 0, scratch);
  engine.decode_in_place(text.data());
  return engine.build_tape(tape, 0) && engine.skip_ws() == -1;
}

std::optional<JsonValue> parse_taken_json(std::string text) {
  JsonTape tape;
  if (!read_taken_json_tape(text, tape)) return std::nullopt;
  std::optional<JsonValue> value(std::in_place);
  std::size_t i = 0;
  JsonTreeBuilder::fill_value(tape, i, *value, /*replace=*/true);
  return value;
}

JsonValue json_tape_value(const JsonTape& tape, std::size_t i) {
  JsonValue value;
  JsonTreeBuilder::fill_value(tape, i, value, /*replace=*/true);
  return value;
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, JsonDuplicateKeys duplicates) {
  JsonTape tape;
  if (auto read = read_json_tape(text, tape); !read) return std::unexpected(std::move(read.error()));
  std::size_t i = 0;
  std::expected<JsonValue, JsonError> result;
  JsonTreeBuilder::fill_value(tape, i, *result, duplicates == JsonDuplicateKeys::kReplace);
  return result;
}

// ---------------------------------------------------------------------------
// JsonReader

JsonReader::JsonReader(std::string_view text) noexcept : text_(text) {}

JsonError JsonReader::error_here(JsonError error) const { return json_error_at(text_, pos_, std::move(error)); }

JsonError JsonReader::error_after_peek(JsonError error) const {
  return json_error_at(text_, pos_ < text_.size() ? pos_ + 1 : pos_, std::move(error));
}

namespace {

// The reader's error for a failure of `engine`.
[[gnu::noinline]] JsonError engine_error(std::string_view text, const JsonTreeBuilder& engine) {
  return json_error_at(text, engine.fail_offset(), JsonError::Syntax{engine.fail_reason()});
}

}  // namespace

int JsonReader::peek_after_space() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

std::expected<JsonScalar, JsonError> JsonReader::read_scalar() {
  JsonScalar scalar;
  JsonTreeBuilder engine(text_, pos_, scratch_);
  const bool ok = engine.parse_scalar(scalar);
  pos_ = engine.pos();
  if (!ok) return std::unexpected(engine_error(text_, engine));
  return scalar;
}

std::expected<std::string_view, JsonError> JsonReader::read_string() {
  JsonTreeBuilder engine(text_, pos_ + 1, scratch_);
  const std::string_view out = engine.parse_string();
  pos_ = engine.pos();
  if (out.data() == nullptr) return std::unexpected(engine_error(text_, engine));
  return out;
}

std::expected<JsonValue, JsonError> JsonReader::read_value(JsonDuplicateKeys duplicates) {
  std::expected<JsonValue, JsonError> value;
  JsonTreeBuilder engine(text_, pos_, scratch_);
  const bool ok = engine.build_value(*value, depth_, duplicates);
  pos_ = engine.pos();
  if (!ok) return std::unexpected(engine_error(text_, engine));
  return value;
}

std::expected<void, JsonError> JsonReader::skip_value() {
  // The grammar alone: the tree would be dropped anyway.
  JsonTape tape;
  tape.text = text_;
  JsonTreeBuilder engine(text_, pos_, scratch_);
  engine.check_strings_only();
  const bool ok = engine.build_tape</*kKeepNodes=*/false>(tape, depth_);
  pos_ = engine.pos();
  if (!ok) return std::unexpected(engine_error(text_, engine));
  return {};
}

JsonError JsonReader::depth_error() const { return error_after_peek(JsonError::Syntax{json_reason::kRecursionLimit}); }

std::expected<bool, JsonError> JsonReader::next_element_after(int c) {
  // Not the first element (or the end of the text): a comma must come.
  if (c == -1) return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kEofList}));
  if (c != ',') return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kExpectedListCommaOrEnd}));
  ++pos_;
  const int next = peek();
  if (next == ']') return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kTrailingComma}));
  if (next == -1) return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kEofValue}));
  return true;
}

JsonError JsonReader::end_array_error() {
  const int c = peek();
  if (c == ',') {
    ++pos_;
    const int next = peek();
    return error_after_peek(JsonError::Syntax{next == ']' ? json_reason::kTrailingComma : json_reason::kTrailingCharacters});
  }
  if (c == -1) return error_after_peek(JsonError::Syntax{json_reason::kEofList});
  return error_after_peek(JsonError::Syntax{json_reason::kTrailingCharacters});
}

std::expected<JsonReader::Key, JsonError> JsonReader::next_key() {
  int c = peek();
  if (c == '}') return Key{};
  if (c == -1) return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kEofObject}));
  if (first_[depth_]) {
    first_[depth_] = false;
  } else if (c == ',') {
    ++pos_;
    c = peek();
  } else {
    return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kExpectedObjectCommaOrEnd}));
  }
  if (c == '"') {
    JsonTreeBuilder engine(text_, pos_ + 1, scratch_);
    const std::string_view key = engine.parse_string();
    pos_ = engine.pos();
    if (key.data() == nullptr) return std::unexpected(engine_error(text_, engine));
    return Key{true, key};
  }
  if (c == '}') return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kTrailingComma}));
  if (c == -1) return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kEofValue}));
  return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kKeyMustBeString}));
}

JsonError JsonReader::colon_error() {
  if (peek() == -1) return error_after_peek(JsonError::Syntax{json_reason::kEofObject});
  return error_after_peek(JsonError::Syntax{json_reason::kExpectedColon});
}

JsonError JsonReader::end_object_error() {
  const int c = peek();
  if (c == ',') return error_after_peek(JsonError::Syntax{json_reason::kTrailingComma});
  if (c == -1) return error_after_peek(JsonError::Syntax{json_reason::kEofObject});
  return error_after_peek(JsonError::Syntax{json_reason::kTrailingCharacters});
}

void JsonReader::unwind_object() noexcept {
  if (peek() == '}') ++pos_;
  if (depth_ > 0) --depth_;
}

void JsonReader::unwind_array() noexcept {
  const int c = peek();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    peek();
  }
  if (depth_ > 0) --depth_;
}

std::expected<void, JsonError> JsonReader::finish() {
  if (peek() != -1) return std::unexpected(error_after_peek(JsonError::Syntax{json_reason::kTrailingCharacters}));
  return {};
}

}  // namespace marnivole
