// How a start notice shows a setting as it was given: its name and its value,
// bounded and on one line, so that a notice never echoes a value whole (but
// a path, below).
//
//   given_setting("MARNIVOLE_SERVER_PORT", "80x")   MARNIVOLE_SERVER_PORT="80x"
//
// The value is quoted; printable ASCII is shown as it is (a double quote and
// a backslash escaped with a backslash), any other byte (a control
// character, a byte of UTF-8 or not UTF-8 at all) as \xNN. Of a value longer
// than 32 bytes only its first 32 bytes are shown, then "..." after the
// closing quote and its length: MARNIVOLE_X="1234...12"... (1048576 bytes).
//
// shown_setting_value is the quoted part alone (with its "... (N bytes)"),
// for a notice that names a piece of a setting's value.
//
// given_path_setting and shown_path_value are the same for a setting that
// names a file or a directory: a path is no secret, and its end is often
// what matters, so it is shown whole, escaped as above, up to 4096 bytes
// (PATH_MAX: a longer path names no file); a longer one is cut as above.
//
// given_empty_setting names a setting given as the empty text, as every
// line of the start does: MARNIVOLE_X="" is empty.
//
// given_word_setting is for a setting that names a choice but may hold a
// secret by mistake (a DSN where a backend name belongs): a value of at most
// 32 bytes made only of ASCII letters, digits, "_", "-", "." and spaces is
// shown as above; any other is not shown, only its length:
// MARNIVOLE_BACKEND (57 bytes, not shown).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_CONFIG_GIVEN_SETTING_H_
#define MARNIVOLE_API_CONFIG_GIVEN_SETTING_H_

#include <string>
#include <string_view>

namespace marnivole {

std::string given_setting(std::string_view name, std::string_view value);
std::string shown_setting_value(std::string_view value);
std::string given_path_setting(std::string_view name, std::string_view value);
std::string shown_path_value(std::string_view value);
std::string given_word_setting(std::string_view name, std::string_view value);
std::string given_empty_setting(std::string_view name);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CONFIG_GIVEN_SETTING_H_
