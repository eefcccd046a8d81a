#include "store-postgres/core/config.h"

#include <libpq-fe.h>

#include <cstring>

#include "store-postgres/core/dsn_secrets.h"
#include "store-postgres/core/error.h"

namespace marnivole {

DatabaseResult<PgConfig> PgConfig::parse(std::string_view dsn) {
  if (std::memchr(dsn.data(), '\0', dsn.size()) != nullptr) {
    return std::unexpected(backend(PgFailure::client("connection string contains a NUL byte")));
  }
  std::string text(dsn);
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  if (options == nullptr) {
    std::string description = message != nullptr ? one_line(message) : std::string("out of memory");
    if (message != nullptr) PQfreemem(message);
    return std::unexpected(backend(PgFailure::client(mask_dsn_secrets(description, text))));
  }
  PQconninfoFree(options);
  return PgConfig{std::move(text)};
}

}  // namespace marnivole
