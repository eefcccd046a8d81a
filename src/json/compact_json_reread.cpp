#include "json/compact_json_reread.h"

#include <cstring>
#include <utility>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer the reader reads as it is written: at most 18 digits (below
// 2^63 either way), not "-0" (which it reads as the double -0.0).
bool reads_back_as_written(std::string_view number) {
  const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
  if (digits.empty() || digits.size() > 18 || number == "-0") return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

void CompactJsonReread::push_number(std::string_view number, std::string& out) {
  auto value = parse_json(number);
  if (!value) {
    refused_ = true;
    out += number;
    return;
  }
  push_compact_json(out, *value);
}

void CompactJsonReread::rewrite(std::string& out, std::size_t from) {
  if (!kept_.empty()) {
    out.insert(from, kept_);
    kept_.clear();
  }
  const char* const text = out.data() + from;
  const std::size_t size = out.size() - from;
  // Once a token changes, the piece from there on is made again here;
  // before it, the piece stays in place.
  bool remaking = false;
  std::size_t in_place = size;  // the piece's bytes that stay in `out`
  std::string remade;
  std::size_t unchanged_from = 0;  // not yet in `remade`
  auto replace = [&](std::size_t start, std::size_t end, std::string_view with) {
    if (!std::exchange(remaking, true)) {
      in_place = start;
    } else {
      remade.append(text + unchanged_from, start - unchanged_from);
    }
    remade += with;
    unchanged_from = end;
  };
  std::string number_text;
  std::size_t quote_at = 0;  // the first '"' at or after a string's position
  bool quote_known = false;
  std::size_t at = 0;
  while (at < size) {
    if (in_string_) {
      if (std::exchange(escaped_, false)) {
        ++at;
        continue;
      }
      if (!quote_known || quote_at < at) {
        const void* quote = std::memchr(text + at, '"', size - at);
        quote_at = quote == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(quote) - text);
        quote_known = true;
      }
      const void* backslash = std::memchr(text + at, '\\', quote_at - at);
      if (backslash != nullptr) {
        at = static_cast<std::size_t>(static_cast<const char*>(backslash) - text) + 1;
        escaped_ = true;
        continue;
      }
      at = quote_at;
      if (at == size) break;
      ++at;
      in_string_ = false;
      continue;
    }
    const char c = text[at];
    if (c == '"') {
      in_string_ = true;
      quote_known = false;
      ++at;
    } else if (c == '{' || c == '[') {
      if (++depth_ > kJsonMaxDepth) refused_ = true;
      ++at;
    } else if (c == '}' || c == ']') {
      --depth_;
      ++at;
    } else if (is_white_space(c)) {
      const std::size_t start = at;
      while (at < size && is_white_space(text[at])) ++at;
      replace(start, at, {});
    } else if (c == '-' || is_digit(c)) {
      const std::size_t start = at;
      while (at < size && is_number_char(text[at])) ++at;
      const std::string_view number(text + start, at - start);
      if (at == size) {
        // It may go on in the next piece.
        kept_.assign(number);
        replace(start, at, {});
      } else if (!reads_back_as_written(number)) {
        number_text.clear();
        push_number(number, number_text);
        if (number_text != number) replace(start, at, number_text);
      }
    } else {
      ++at;  // ',', ':', the letters of a literal
    }
  }
  if (!remaking) return;
  remade.append(text + unchanged_from, size - unchanged_from);
  out.resize(from + in_place);
  out += remade;
}

void CompactJsonReread::finish(std::string& out) {
  if (kept_.empty()) return;
  push_number(kept_, out);
  kept_.clear();
}

}  // namespace marnivole
