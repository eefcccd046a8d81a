// Small text helpers over UTF-8 shared by every component: decoding one
// character, validity, trimming Unicode white space, ASCII case folding.
//
// "Unicode white space" is the White_Space property (unicode_tables.h), never
// the C library's isspace, which knows neither U+0085 nor U+3000.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_JSON_UNICODE_TEXT_H_
#define MARNIVOLE_JSON_UNICODE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

// Decodes the UTF-8 character at `p` (p < end) and advances `p` past it. A
// malformed sequence (overlong, surrogate, above U+10FFFF, truncated, a stray
// continuation byte) gives U+FFFD and consumes exactly one byte.
char32_t decode_utf8_char(const unsigned char*& p, const unsigned char* end) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD: one
// replacement per maximal subpart (the longest start of a well-formed
// sequence, else one byte), as the Unicode Standard recommends and the
// WHATWG decoder does. Bytes below 0x80 never change, so the structure of a
// JSON text stays as it was. A well-formed text comes back as it is.
std::string replace_ill_formed_utf8(std::string text);

// How many bytes at the end of `text` (0 to 3) begin a well-formed sequence
// that the text ends before completing: what a reader of text arriving in
// pieces keeps back until the next piece.
std::size_t incomplete_utf8_tail(std::string_view text) noexcept;

// `text` without the Unicode white space at its start and end. Malformed
// bytes count as U+FFFD, which is not white space, so they stay.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// `text` without the spaces and horizontal tabs at its start and end: the
// optional white space around an HTTP header value and its list items.
std::string_view trim_spaces_and_tabs(std::string_view text) noexcept;

// The pieces of `text` split at every `separator`, each trimmed of Unicode
// white space, empty pieces dropped; order and duplicates kept. Views into
// `text`.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);

// Maps A-Z to a-z in place; every other byte (non-ASCII included) unchanged.
void ascii_lowercase_in_place(std::string& text) noexcept;
std::string ascii_lowercase(std::string_view text);

// True when `a` and `b` are equal once A-Z are mapped to a-z.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

// The first `count` characters of UTF-8 `text` (a character begins at every
// byte that is not a continuation byte, so a well-formed text is never cut
// inside one); a shorter text whole. A view into `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_UNICODE_TEXT_H_
