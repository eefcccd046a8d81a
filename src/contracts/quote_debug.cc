/*
 * Puts a text between double quotes with its bytes copied as they are, appended or returned.
 */
#include "quote_debug.h"

namespace marnivole {

void push_quote_debug(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

std::string quote_debug(std::string_view text) {
  std::string out;
  push_quote_debug(out, text);
  return out;
}

}  // namespace marnivole
