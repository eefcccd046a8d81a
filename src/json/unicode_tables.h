// Unicode character classes used by the quoted debug form and by trimming
// (unicode_text.h). The tables behind these functions are generated from the
// Unicode Character Database by tools/gen_unicode_tables.py (see
// unicode_tables.cpp).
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

// White_Space=Yes: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool unicode_is_white_space(char32_t c) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_UNICODE_TABLES_H_
