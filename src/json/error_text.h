// Display texts of error values: one helper that fills a fixed English
// template, shared by every error type of the system, and the few traits the
// error types share.
//
// THE ERROR PATTERN
//
// An error type is a plain value holding a std::variant of one small payload
// struct per variant, in the variant order that the type's documentation
// fixes. It is written in two parts:
//
//   struct StoreErrorVariants {          // the payload structs, in order
//     struct EmptyNamespace {
//       bool operator==(const EmptyNamespace&) const = default;
//     };
//     struct CursorRegresses {
//       std::int64_t stored = 0;
//       std::int64_t requested = 0;
//       bool operator==(const CursorRegresses&) const = default;
//     };
//     using Payload = std::variant<EmptyNamespace, CursorRegresses>;
//   };
//   class StoreError : public ErrorValue<StoreErrorVariants> {
//    public:
//     using ErrorValue::ErrorValue;
//     std::string display() const;     // the variant's template, filled
//   };
//
// ErrorValue (below) gives every error type the same surface:
//   - a converting constructor from each payload struct (implicit: a payload
//     is the error it names);
//   - payload(): the variant, for std::visit and std::get_if;
//   - is<V>() / get<V>(): test for / read one variant (get: nullptr when the
//     error is another variant);
//   - index(): the variant's position; index_of<V> the position of V;
//   - ==: equal variant and equal payload (each payload struct defaults its
//     own ==).
// The payload structs are reached through the error type
// (StoreError::CursorRegresses). They are aggregates named after the
// variant, and they are the constructors: no factory functions, no kind
// enum beside the variant. Call sites build the payload and let it convert,
// with designated initialisers where the fields are not obvious from the
// variant's name, or parentheses where they are:
//
//   return std::unexpected(StoreError::CursorRegresses{.stored = 5, .requested = 4});
//   return std::unexpected(StoreError::EmptyNamespace());
//   StoreError error = StoreError::InvalidEntityEventPayload("detail");
//
// Chosen over named static constructors: the payload struct already is one
// (parentheses read the same), and the variant, its fields and its
// constructor are then one declaration. std::unexpected deduces the payload
// type and std::expected<T, Error> takes it through the converting
// constructor; where the error type itself is needed (a function returning
// std::unexpected<Error>, `auto`, calling display()), name it:
// StoreError(StoreError::EmptyNamespace()). A payload of another error type
// does not convert. A type whose every value also carries something beside the
// payload (the backend of DatabaseError, the position of JsonError) adds it
// as a member of its own.
//
// Templates live in one visitor per type, next to display(). Payloads hold
// typed values (integers, enums, names, identifiers) and are formatted only
// there; a payload is text already made only where it is another
// component's message (a wrapped error's display, a reader's message) or a
// description built from data the error does not own (the found value and
// the expected names of a JSON record error). Codes
// (where a type has them) are one table indexed by index(), kept beside the
// type, and chosen where the error leaves the system.
//
// TEMPLATES
//
// error_text(pattern, args...) replaces each "{}" of pattern with the next
// argument: a text as it is, an integer in decimal; Quoted{text} is written
// in the quoted debug form of quote_debug.h ("{:?}" in the documentation of a
// type). Too few arguments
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
#include <utility>
#include <variant>

namespace marnivole {

// Position of V among the alternatives of the std::variant Payload; a
// compile error when V is not one of them.
template <class Payload, class V>
struct ErrorVariantIndex;
template <class V, class... Vs>
struct ErrorVariantIndex<std::variant<Vs...>, V> {
  static constexpr int value = [] {
    constexpr bool matches[] = {std::is_same_v<V, Vs>...};
    int found = -1;
    for (int i = 0; i < static_cast<int>(sizeof...(Vs)); ++i) {
      if (matches[i]) found = found == -1 ? i : -2;
    }
    return found;
  }();
  static_assert(value >= 0, "not exactly one alternative of the error's payload");
};

// True when V is an alternative of the std::variant Payload (the converting
// constructor of an error type accepts exactly these).
template <class Payload, class V>
inline constexpr bool kIsErrorVariant = false;
template <class V, class... Vs>
inline constexpr bool kIsErrorVariant<std::variant<Vs...>, V> = (std::is_same_v<V, Vs> || ...);

// The shared half of an error type: the payload variant of `Variants` (a
// struct declaring the payload structs and `using Payload = std::variant<...>`)
// and its accessors. See THE ERROR PATTERN above.
template <class Variants>
class ErrorValue : public Variants {
 public:
  using Payload = typename Variants::Payload;

  template <class V>
    requires kIsErrorVariant<Payload, std::remove_cvref_t<V>>
  ErrorValue(V&& payload) : payload_(std::forward<V>(payload)) {}
  explicit ErrorValue(Payload payload) : payload_(std::move(payload)) {}

  const Payload& payload() const noexcept { return payload_; }
  int index() const noexcept { return static_cast<int>(payload_.index()); }
  template <class V>
  static constexpr int index_of = ErrorVariantIndex<Payload, V>::value;
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(payload_);
  }
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&payload_);
  }

  friend bool operator==(const ErrorValue& a, const ErrorValue& b) { return a.payload_ == b.payload_; }

 protected:
  Payload& mutable_payload() noexcept { return payload_; }

 private:
  Payload payload_;
};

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
