/*
 * Writes the detail as a JSON string, so quotes in it come out escaped.
 */
#include "api/auth/auth_failure.h"

#include "json/json_writer.h"

namespace marnivole {

std::string auth_error_body(std::string_view detail) {
  std::string body = R"({"detail":)";
  push_compact_json_string(body, detail);
  body += '}';
  return body;
}

}  // namespace marnivole
