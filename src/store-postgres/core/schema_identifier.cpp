/*
 * Checks names against a narrow ASCII rule and puts those that pass in double quotes for use in
 * SQL text. The rule admits no quote character, so quoting never has to escape anything; a name
 * that fails comes back as an InvalidIdentifier error.
 */
#include "store-postgres/core/schema_identifier.h"

#include "store-postgres/core/error.h"

namespace marnivole {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// The first character may not be a digit: "t1" and "_x" pass, "1t" and the empty name do not.
bool is_schema_identifier(std::string_view name) noexcept {
  if (name.empty() || !is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

namespace {

DatabaseError invalid_identifier(std::string_view name) {
  return postgres_error(DatabaseError::InvalidIdentifier{std::string(name)});
}

// Appends the quoted form of a name that passed the rule.
void append_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

}  // namespace

DatabaseResult<std::string> quote_identifier(std::string_view name) {
  if (!is_schema_identifier(name)) return std::unexpected(invalid_identifier(name));
  std::string quoted;
  quoted.reserve(name.size() + 2);
  append_quoted(quoted, name);
  return quoted;
}

// One allocation: every store handle builds a few dozen of these names.
DatabaseResult<std::string> qualified(std::string_view quoted_schema, std::string_view name) {
  // Only name is checked; quoted_schema must already be quoted.
  if (!is_schema_identifier(name)) return std::unexpected(invalid_identifier(name));
  std::string out;
  // The 3 covers the dot and two quotes: "main" in quotes (6) and jobs (4) need 13.
  out.reserve(quoted_schema.size() + name.size() + 3);
  out.append(quoted_schema);
  out.push_back('.');
  append_quoted(out, name);
  return out;
}

}  // namespace marnivole
