// JSON writers.
//
// Canonical text (digests, ids, contract answers): no white space, object
// keys sorted by their UTF-8 bytes (unsigned, a prefix first), strings
// escaped the way Python's json.dumps escapes them, with ASCII mode on
// request (U+007F is never escaped), doubles in the canonical float text.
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
// All functions append to or return a std::string and cannot fail.
// Thread-safety: reentrant; no shared state.
#ifndef MARNIVOLE_JSON_JSON_WRITER_H_
#define MARNIVOLE_JSON_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

// Canonical text.
std::string canonical_json(const JsonValue& value, bool ensure_ascii);
void push_python_json(std::string& out, const JsonValue& value, bool ensure_ascii);
void push_python_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// Compact text.
std::string compact_json(const JsonValue& value);
void push_compact_json(std::string& out, const JsonValue& value);
void push_compact_json(std::string& out, const JsonValue& value, bool ensure_ascii);
void push_compact_json_string(std::string& out, std::string_view text);

// Numbers.
void push_u64(std::string& out, std::uint64_t v);
void push_i64(std::string& out, std::int64_t v);
void push_canonical_float(std::string& out, double x);
void push_compact_float(std::string& out, double x);
void push_plain_float(std::string& out, double x);
std::string canonical_float_text(double x);
std::string compact_float_text(double x);
std::string plain_float_text(double x);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_WRITER_H_
