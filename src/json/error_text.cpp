/*
 * Fills "{}" templates in one left-to-right pass, appending to the caller's string; each argument
 * writes itself according to its kind.
 */
#include "json/error_text.h"

#include "json/json_writer.h"
#include "json/quote_debug.h"

namespace marnivole {

void ErrorTextArg::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      return;
    case Kind::kQuoted:
      push_quote_debug(out, text_);
      return;
    case Kind::kSigned:
      push_i64(out, signed_);
      return;
    case Kind::kUnsigned:
      push_u64(out, unsigned_);
      return;
  }
}

void append_error_text(std::string& out, std::string_view pattern, std::initializer_list<ErrorTextArg> args) {
  const ErrorTextArg* next = args.begin();
  std::size_t start = 0;
  while (true) {
    // With the arguments used up, the rest is copied verbatim: "{} of {}" with 3 gives "3 of {}".
    const std::size_t hole = next == args.end() ? std::string_view::npos : pattern.find("{}", start);
    if (hole == std::string_view::npos) {
      out.append(pattern.substr(start));
      return;
    }
    out.append(pattern.substr(start, hole - start));
    (next++)->append_to(out);
    // Scanning resumes in the pattern, so a "{}" inside an argument's text is never filled.
    start = hole + 2;
  }
}

}  // namespace marnivole
