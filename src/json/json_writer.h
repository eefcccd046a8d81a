// JSON writers.
//
// Canonical text (digests, ids, contract answers): no white space, object
// keys sorted by their UTF-8 bytes (unsigned, a prefix first), strings
// escaped the way Python's json.dumps escapes them, with ASCII mode on
// request (U+007F is never escaped), doubles in the canonical float text.
// CanonicalWriter is its one writer: of values, of values read into a tape
// (json_tape.h; no tree is built, of a repeated key only the last member
// counts) and of objects a caller puts together member by member (answers
// written from views, typed records); the functions below call it.
//
// Compact text (every other JSON the system writes): no white space, object
// members in their held order, strings escaping only '"', '\\' and
// characters below U+0020, doubles in the compact float text. With
// ensure_ascii, every non-ASCII character is escaped as in the canonical
// text (\uXXXX lowercase, a surrogate pair above U+FFFF).
//
// Float texts of a finite double x (d1..dn the shortest digits that read
// back to x, nearest to x on a tie; r the decimal exponent of d1):
//   canonical: r in [-5, 15] fixed ("100.0", "0.00001", "123.456"),
//              otherwise d1[.d2..dn]e<sign><r> with the sign always written
//              ("1e+16", "1.5e-7", "5e-324");
//   compact:   same, but the exponent has a sign only when negative ("1e16");
//   plain:     always fixed notation, ".0" added when there is no point
//              ("10000000000000000.0", "0.0000001"); used in error texts.
// Zero is "0.0", negative zero "-0.0", in all three forms.
//
// Positional single-precision text of a finite float x: the shortest digits
// that read back to x, in fixed notation, no point for an integral value
// ("1", "-0", "0.25", "1000000000000000000000000000000" for 1e30f).
//
// All functions append to or return a std::string and cannot fail.
// Thread-safety: reentrant; no shared state (a writer object belongs to one
// thread).
#ifndef MARNIVOLE_JSON_JSON_WRITER_H_
#define MARNIVOLE_JSON_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace marnivole {

struct JsonTape;
class PassedText;

// Canonical text.
std::string canonical_json(const JsonValue& value, bool ensure_ascii);
void push_python_json(std::string& out, const JsonValue& value, bool ensure_ascii);
void push_python_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// Compact text.
std::string compact_json(const JsonValue& value);
void push_compact_json(std::string& out, const JsonValue& value);
void push_compact_json(std::string& out, const JsonValue& value, bool ensure_ascii);
void push_compact_json_string(std::string& out, std::string_view text);
// The compact text of the value at tape node `i`: what compact_json writes
// of json_tape_value(tape, i), written without the tree (an object with a
// repeated key is written through its tree). With `passed`, the tape's
// text is passed (passed_text.h) as its strings are written: the tape is
// then written once.
void push_compact_json(std::string& out, const JsonTape& tape, std::size_t i, PassedText* passed = nullptr);

// Numbers.
void push_u64(std::string& out, std::uint64_t v);
void push_i64(std::string& out, std::int64_t v);
void push_canonical_float(std::string& out, double x);
void push_compact_float(std::string& out, double x);
void push_plain_float(std::string& out, double x);
std::string canonical_float_text(double x);
std::string compact_float_text(double x);
std::string plain_float_text(double x);
void push_positional_float32(std::string& out, float x);

// Whether `text` is written as its bytes in quotes: no '"', '\\' or byte
// below 0x20 and, when `ascii_only`, no byte >= 0x80.
bool is_plain_json_text(std::string_view text, bool ascii_only) noexcept;

// The member order of canonical text: unsigned key bytes, a prefix first,
// equal keys (objects that keep repeats) in document order. Keys are ordered
// on sixteen bytes after the prefix every key of the object shares, taken as
// two integers, whole keys deciding only between equal words; objects that
// arrive as a few sorted runs (maps kept in canonical order and extended, or
// ids of one length that sort like their numbers) are merged run by run.
// Nested objects stack: add the keys of one object, sort from the size
// before them, read them, truncate back.
class CanonicalKeyOrder {
 public:
  struct Key {
    std::string_view key;
    std::size_t index;  // the caller's handle of the member, rising in document order
  };

  void add(std::string_view key, std::size_t index) { keys_.push_back(Key{key, index}); }
  // Adds the keys of the object at tape node `object`, each with its key
  // node as handle (the member's value is the node after it).
  void add_tape_keys(const JsonTape& tape, std::size_t object);
  // Sorts the keys added after the first `base`.
  void sort(std::size_t base) {
    if (keys_.size() - base <= kFew) {
      sort_few(base);
    } else {
      sort_many(base);
    }
  }
  std::size_t size() const noexcept { return keys_.size(); }
  const Key& operator[](std::size_t i) const noexcept { return keys_[i]; }
  // Whether the sorted key i is repeated by key i + 1: of a repeated key
  // read from a tape only the last member counts, so key i is skipped.
  bool repeated_next(std::size_t i) const noexcept { return i + 1 < keys_.size() && keys_[i + 1].key == keys_[i].key; }
  void truncate(std::size_t base) { keys_.resize(base); }

 private:
  // Objects of up to kFew keys (most) are insertion-sorted on their texts.
  static constexpr std::size_t kFew = 16;
  // A key of a larger object with its two words.
  struct Ranked {
    std::uint64_t high;  // key bytes [skip, skip + 8) big-endian, zero-padded
    std::uint64_t low;   // key bytes [skip + 8, skip + 16)
    Key key;
  };

  static bool text_less(const Key& a, const Key& b) noexcept {
    // Most keys of an object differ in their first byte.
    if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
      return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
    }
    const int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.index < b.index);
  }
  void sort_few(std::size_t base) noexcept {
    Key* first = keys_.data() + base;
    Key* last = keys_.data() + keys_.size();
    for (Key* i = first + (first != last); i != last; ++i) {
      const Key key = *i;
      Key* hole = i;
      for (; hole != first && text_less(key, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = key;
    }
  }
  void sort_many(std::size_t base);
  static bool ranked_less(const Ranked& a, const Ranked& b) noexcept;

  std::vector<Key> keys_;
  std::vector<Ranked> ranked_;
  std::vector<Ranked> scratch_;
  std::vector<std::size_t> runs_;
};

namespace json_writer_detail {

// Appends to a std::string through a raw pointer: the string is kept sized
// past what was written while writing (the bytes beyond are zeroed scratch),
// so a write needs one room check for a whole token instead of one per
// byte. The destructor trims the string to what was written.
class OutBuffer {
 public:
  // The room added beyond what is asked at the first growth.
  static constexpr std::size_t kFirstStep = 256;
  // A string is escaped a piece at a time, each asking room for its longest
  // escaped form (6 bytes a byte: \u00XX) and a quote: the most a write
  // asks at once.
  static constexpr std::size_t kStringPiece = 4096;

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
    if (n == 0) return;  // an empty view may have no data
    std::memcpy(need(n), data, n);
    cur_ += n;
  }

 private:
  static constexpr std::size_t kMaxStep = std::size_t{1} << 16;

  void grow(std::size_t n);

  std::string& s_;
  char* cur_;
  char* end_;
  std::size_t step_ = kFirstStep;  // the next growth beyond what is asked; doubles
};

}  // namespace json_writer_detail

// What to reserve in a string, beyond what it holds, before writing about `n`
// bytes of JSON text into it: `n`, the most a write asks at once (a piece of
// a string escaped at its longest, no longer than the text) and the
// writers' first growth step, so that a text of up to about `n` bytes is
// written without the string's buffer moving.
constexpr std::size_t json_text_reserve(std::size_t n) noexcept {
  using json_writer_detail::OutBuffer;
  const std::size_t piece = n < OutBuffer::kStringPiece ? n : OutBuffer::kStringPiece;
  return n + piece * 6 + 2 + OutBuffer::kFirstStep + 1;
}

// The canonical writer (see the file comment). Appends to `out`; while the
// writer lives `out` also holds scratch bytes after the text, so read `out`
// only once the writer is gone.
class CanonicalWriter {
 public:
  CanonicalWriter(std::string& out, bool ensure_ascii) noexcept : out_(out), ensure_ascii_(ensure_ascii) {}
  CanonicalWriter(const CanonicalWriter&) = delete;
  CanonicalWriter& operator=(const CanonicalWriter&) = delete;

  bool ensure_ascii() const noexcept { return ensure_ascii_; }

  // Whole values.
  void write(const JsonValue& value);
  void write(const JsonObject& object) { write_object(object); }
  // The value at tape node `node`.
  void write(const JsonTape& tape, std::size_t node);

  // Scalars.
  void write_null() { out_.append("null", 4); }
  void write_bool(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }
  void write_u64(std::uint64_t value);
  void write_i64(std::int64_t value);
  void write_double(double value);
  void write_string(std::string_view text);
  // The string at tape node `node` (read without escapes, and with ASCII
  // mode off, its source is its text).
  void write_string(const JsonTape& tape, std::size_t node);

  // Punctuation and text that is canonical already.
  void put(char c) { out_.put(c); }
  void append(std::string_view text) { out_.append(text.data(), text.size()); }

  // The key order shared by the objects this writer writes, for callers that
  // write an object member by member: add its keys, sort, write, truncate.
  CanonicalKeyOrder& order() noexcept { return order_; }

 private:
  void write_object(const JsonObject& object);
  // The value at node i; returns the node after it.
  std::size_t write_node(const JsonTape& tape, std::size_t i);
  void write_tape_object(const JsonTape& tape, std::size_t node);

  json_writer_detail::OutBuffer out_;
  bool ensure_ascii_;
  CanonicalKeyOrder order_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_WRITER_H_
