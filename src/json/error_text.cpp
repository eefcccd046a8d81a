#include "json/error_text.h"

#include <charconv>

#include "json/quote_debug.h"

namespace marnivole {

void ErrorTextArg::append_to(std::string& out) const {
  char digits[24];
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      return;
    case Kind::kQuoted:
      push_quote_debug(out, text_);
      return;
    case Kind::kSigned:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, signed_).ptr);
      return;
    case Kind::kUnsigned:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, unsigned_).ptr);
      return;
  }
}

void append_error_text(std::string& out, std::string_view pattern, std::initializer_list<ErrorTextArg> args) {
  const ErrorTextArg* next = args.begin();
  std::size_t start = 0;
  while (true) {
    const std::size_t hole = next == args.end() ? std::string_view::npos : pattern.find("{}", start);
    if (hole == std::string_view::npos) {
      out.append(pattern.substr(start));
      return;
    }
    out.append(pattern.substr(start, hole - start));
    (next++)->append_to(out);
    start = hole + 2;
  }
}

}  // namespace marnivole
