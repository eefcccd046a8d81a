// Display texts of error values: one helper that fills a fixed English
// template, shared by every error type of the system.
//
// THE ERROR PATTERN
//
// An error type is a plain value: a class holding a std::variant of one small
// payload struct per variant (declared in the type, in the variant order
// that the type's documentation fixes), with
//   - payload(): the variant, for std::visit and std::get_if;
//   - is<V>() / get<V>(): test for / read one variant;
//   - index(): the variant's position;
//   - display(): the variant's template filled by error_text() below.
// Construction is brace-initialisation of a payload struct:
//
//   StoreError{StoreError::CursorRegresses{.stored = 5, .requested = 4}}
//
// Templates live in one table per type, next to display(); codes (where a
// type has them) are chosen where the error leaves the system.
//
// TEMPLATES
//
// error_text(pattern, args...) replaces each "{}" of pattern with the next
// argument: a text as it is, an integer in decimal; Quoted{text} is written in the quoted debug form of
// quote_debug.h ("{:?}" in the documentation of a type). Too few arguments
// leave the remaining "{}" as they are; extra arguments are ignored.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_JSON_ERROR_TEXT_H_
#define MARNIVOLE_JSON_ERROR_TEXT_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace marnivole {

// A text argument written in the quoted debug form.
struct Quoted {
  std::string_view text;
};

// One argument of error_text: a text, a quoted text or an integer.
class ErrorTextArg {
 public:
  ErrorTextArg(std::string_view text) noexcept : kind_(Kind::kText), text_(text) {}
  ErrorTextArg(const std::string& text) noexcept : kind_(Kind::kText), text_(text) {}
  ErrorTextArg(const char* text) noexcept : kind_(Kind::kText), text_(text) {}
  ErrorTextArg(Quoted quoted) noexcept : kind_(Kind::kQuoted), text_(quoted.text) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  ErrorTextArg(I value) noexcept : kind_(Kind::kSigned), signed_(value) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  ErrorTextArg(I value) noexcept : kind_(Kind::kUnsigned), unsigned_(value) {}

  void append_to(std::string& out) const;

 private:
  enum class Kind : std::uint8_t { kText, kQuoted, kSigned, kUnsigned };
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

// Appends pattern to out with its "{}" placeholders filled in order.
void append_error_text(std::string& out, std::string_view pattern, std::initializer_list<ErrorTextArg> args);

inline std::string error_text(std::string_view pattern, std::initializer_list<ErrorTextArg> args = {}) {
  std::string out;
  append_error_text(out, pattern, args);
  return out;
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_ERROR_TEXT_H_
