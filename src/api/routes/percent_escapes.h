// Percent-escapes ("%2F") of the values a request made inside the server
// writes into its target (ApiEffectRequest::encoded_values), and of the
// form-encoded queries the frame reads.
//
// `push_percent_encoded` appends `text` with each byte that `reserved` lists
// written as "%" and two upper-case hex digits; every other byte as it is.
// `percent_decoded` turns each "%" followed by two hex digits (either case)
// back into its byte and keeps every other character, a "%" without two hex
// digits after it and "+" included; so it undoes the encoding exactly
// whenever "%" is among the reserved bytes.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_ROUTES_PERCENT_ESCAPES_H_
#define MARNIVOLE_API_ROUTES_PERCENT_ESCAPES_H_

#include <string>
#include <string_view>

namespace marnivole {

void push_percent_encoded(std::string& out, std::string_view text, std::string_view reserved);

std::string percent_decoded(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_PERCENT_ESCAPES_H_
