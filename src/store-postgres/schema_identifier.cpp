/*
 * Checks names against a narrow ASCII rule and builds double-quoted, optionally schema-qualified
 * SQL identifiers from them.
 */
#include "store-postgres/schema_identifier.h"

#include "store-postgres/postgres_error.h"

namespace marnivole {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// Accepts runs_2 and _x, but refuses an empty name, 2runs and a-b. Since a quote character cannot
// pass, quote_identifier() needs no escaping.
bool is_schema_identifier(std::string_view name) noexcept {
  if (name.empty() || !is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

DatabaseResult<std::string> quote_identifier(std::string_view name) {
  if (!is_schema_identifier(name)) {
    return std::unexpected(postgres_error(DatabaseError::InvalidIdentifier{std::string(name)}));
  }
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  quoted.append(name);
  quoted.push_back('"');
  return quoted;
}

// quoted_schema must already be quoted, as it is copied unchanged: "app" in quotes with runs gives
// "app"."runs".
DatabaseResult<std::string> qualified(std::string_view quoted_schema, std::string_view name) {
  auto quoted = quote_identifier(name);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  std::string out;
  out.reserve(quoted_schema.size() + 1 + quoted->size());
  out.append(quoted_schema);
  out.push_back('.');
  out.append(*quoted);
  return out;
}

}  // namespace marnivole
