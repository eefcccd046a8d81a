// PgConfig: a connection string that libpq's parser accepts, the parsed
// configuration from which a pool is built (PostgresStore,
// PostgresAuthStore). Parsing contacts no server.
//
// PgConfig::parse refuses a text with a NUL byte (libpq reads C strings and
// would read it short) and a text that libpq's parser rejects, with Backend
// and the parser's text (secrets masked, core/dsn_secrets.h).
//
// Thread-safety: plain value.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_CONFIG_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_CONFIG_H_

#include <string>
#include <string_view>

#include "store/database_error.h"

namespace marnivole {

struct PgConfig {
  std::string dsn;

  static DatabaseResult<PgConfig> parse(std::string_view dsn);
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_CONFIG_H_
