// The wording of a text a database cannot hold: PostgreSQL's text values
// cannot carry U+0000, so its store refuses such a statement parameter before
// anything is sent (DatabaseError::NulTextParameter), with the text made
// here. Pure function; thread-safe.
#ifndef MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_
#define MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_

#include <cstddef>
#include <string>

namespace marnivole {

// The refusal of text parameter `position` (from 1) holding a NUL byte,
// "text parameter ${position} contains a NUL byte".
std::string nul_text_parameter_refusal(std::size_t position);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_
