// Quoted debug form of a text, as used in messages (the `{:?}` placeholder
// and the "string {}" found-value text of reading errors).
//
// The text is written between double quotes. Backslash and double quote are
// preceded by a backslash; tab, carriage return, line feed and NUL become
// \t, \r, \n and \0; any other character that is not printable (general
// category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than U+0020) and any
// combining mark (Grapheme_Extend) becomes \u{hex} with the code point in
// lowercase hexadecimal without leading zeros; every other character,
// single quote and printable non-ASCII included, is written unchanged.
// Bytes that are not UTF-8 (not expected: callers pass valid UTF-8) are
// written as U+FFFD.
//
// Thread-safety: reentrant; no shared state.
#ifndef MARNIVOLE_JSON_QUOTE_DEBUG_H_
#define MARNIVOLE_JSON_QUOTE_DEBUG_H_

#include <string>
#include <string_view>

namespace marnivole {

std::string quote_debug(std::string_view text);
void push_quote_debug(std::string& out, std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_QUOTE_DEBUG_H_
