/*
 * Answers two code point queries with fixed rules instead of tables.
 */
#include "unicode_tables.h"

namespace marnivole {

bool unicode_is_printable(char32_t c) noexcept { return c >= 0x20 && c != 0x7f; }
bool unicode_is_grapheme_extend(char32_t c) noexcept { return false; }

}  // namespace marnivole
