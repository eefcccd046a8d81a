// Keeps passwords out of error texts.
//
// libpq echoes parts of a connection string in some of its messages (a URI
// it cannot parse, a percent-encoded token, a misplaced part of the user
// information). Every message that the store builds from a failure to parse
// a DSN or to connect with it passes through mask_dsn_secrets() before it
// enters a Backend error.
//
// The scan is deliberately lenient, so that a DSN that libpq rejects is
// masked too:
//   - URI form ("postgresql://" or "postgres://"): the user information is
//     everything before the last "@" ahead of the query ("?"); the password
//     is its part after the first ":". A "password" query parameter is a
//     secret as well.
//   - keyword form: the value of every "password" keyword, quoted or not.
// mask_dsn_secrets() replaces the whole DSN text with masked_dsn(), then
// every remaining occurrence of a secret (as written in the DSN, decoded,
// and its pieces between "@", "/" and ":") with "********". Occurrences of
// secrets shorter than three bytes are only masked inside the whole DSN,
// which keeps messages readable when a password is a single letter.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_DSN_SECRETS_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_DSN_SECRETS_H_

#include <string>
#include <string_view>

namespace marnivole {

inline constexpr std::string_view kMaskedSecret = "********";

// The DSN with every password value replaced by kMaskedSecret.
std::string masked_dsn(std::string_view dsn);

// The message with the DSN's secrets masked (see the header comment).
std::string mask_dsn_secrets(std::string_view message, std::string_view dsn);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_DSN_SECRETS_H_
