// Schema identifiers: the rule that makes a name safe to splice into SQL.
//
// A name passes when it is not empty, its first byte is an ASCII letter or
// "_", and every further byte is an ASCII letter, digit or "_" (no length
// limit; case is kept). A passing name is wrapped in double quotes and can
// never contain one, so no escaping is needed. Any other name, non-ASCII
// letters included, is refused with InvalidIdentifier carrying the whole
// name.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_SCHEMA_IDENTIFIER_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_SCHEMA_IDENTIFIER_H_

#include <string>
#include <string_view>

#include "store/database_error.h"

namespace marnivole {

// True when name passes the identifier rule.
bool is_schema_identifier(std::string_view name) noexcept;

// The name in double quotes, or InvalidIdentifier.
DatabaseResult<std::string> quote_identifier(std::string_view name);

// quoted_schema (already quoted, inserted unchanged), ".", and the quoted
// name; a refused name gives quote_identifier's error.
DatabaseResult<std::string> qualified(std::string_view quoted_schema, std::string_view name);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_SCHEMA_IDENTIFIER_H_
