// Unicode character classes used by the quoted debug form. The tables behind
// these functions are generated from the Unicode Character Database by
// tools/gen_unicode_tables.py (see unicode_tables.cpp).
//
// Thread-safety: pure functions over constant tables.
#ifndef MARNIVOLE_JSON_UNICODE_TABLES_H_
#define MARNIVOLE_JSON_UNICODE_TABLES_H_

namespace marnivole {

// False for general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other
// than U+0020; true otherwise. Code points above U+10FFFF are not printable.
bool unicode_is_printable(char32_t c) noexcept;

// Grapheme_Extend=Yes (nonspacing and enclosing marks plus
// Other_Grapheme_Extend).
bool unicode_is_grapheme_extend(char32_t c) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_UNICODE_TABLES_H_
