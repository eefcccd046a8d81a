// json_text_holds_nul: whether a JSON text holds U+0000 in any string or
// member name, told from the text alone, without reading it into a value.
//
// U+0000 gets into a JSON text only as the escape \u0000 (the reader refuses
// raw characters below U+0020), and in a text the reader accepts a backslash
// stands only inside a string, where it starts an escape. So the text holds
// U+0000 exactly when, walking its backslashes and passing over the
// character each one escapes, one is followed by "u0000". An escaped
// backslash before "u0000" ("\\u0000") is the six characters of that text,
// not U+0000. For a text the reader refuses the answer means nothing.
//
// Linear in the text's size, no allocation.
//
// Thread-safety: a pure function.
#ifndef MARNIVOLE_JSON_JSON_TEXT_NUL_H_
#define MARNIVOLE_JSON_JSON_TEXT_NUL_H_

#include <cstddef>
#include <string_view>

namespace marnivole {

constexpr bool json_text_holds_nul(std::string_view json_text) noexcept {
  for (std::size_t at = json_text.find('\\'); at != std::string_view::npos; at = json_text.find('\\', at + 2)) {
    if (json_text.substr(at + 1, 5) == "u0000") return true;
  }
  return false;
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_TEXT_NUL_H_
