// Texts a database cannot hold. A PostgreSQL text value cannot carry U+0000
// nor bytes that are not UTF-8, so its store refuses such a statement
// parameter before anything is sent (DatabaseError::NulTextParameter,
// InvalidTextParameter), with the texts made here; a value past one of the
// database's limits (an index entry holds a few kilobytes) is refused by the
// database itself (DatabaseError::LimitExceeded). UnstorableText names the
// kind of such a refusal, for the callers that answer it as the error of
// whoever sent the text. Pure functions; thread-safe.
#ifndef MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_
#define MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace marnivole {

enum class UnstorableText : std::uint8_t {
  kNone,     // not a refusal of a text
  kNul,      // a text holding U+0000
  kNotUtf8,  // a text whose bytes are not UTF-8
  kTooLong,  // a value past a limit of the database
};

// The refusal of text parameter `position` (from 1) holding a NUL byte,
// "text parameter ${position} contains a NUL byte".
std::string nul_text_parameter_refusal(std::size_t position);
// The refusal of text parameter `position` (from 1) that is not UTF-8,
// "text parameter ${position} is not valid UTF-8".
std::string invalid_text_parameter_refusal(std::size_t position);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_TEXT_PARAMETER_REFUSAL_H_
