// The refusal of a text a database cannot hold: PostgreSQL's text values
// cannot carry U+0000, so its store refuses such a statement parameter before
// anything is sent, with the text made here. The failure is the caller's
// text, not the database's: an application service that finds this refusal
// at the end of an error's display text answers it as the client's error.
// Pure functions; thread-safe.
#ifndef MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_
#define MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace marnivole {

// The refusal of text parameter `position` (from 1) holding a NUL byte,
// "text parameter ${position} contains a NUL byte", and whether an error's
// display text ends with such a refusal: a PostgreSQL text value cannot hold
// U+0000, so this failure is the caller's text, not the database's (the
// application service answers it as the client's error once a route has
// worded it).
std::string nul_text_parameter_refusal(std::size_t position);
bool ends_with_nul_text_parameter_refusal(std::string_view text) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_
