/*
 * Wraps the answer of an inner operation in the syscall envelope, and reads a finished answer back
 * to find its audit word.
 */
#include "api/syscall/syscall_envelope.h"

#include <expected>
#include <utility>

#include "json/json_reader.h"

namespace marnivole {

JsonObject syscall_envelope_head(std::string_view version, std::string_view op, std::string_view status) {
  JsonObject out;
  out.insert_or_assign("version", JsonValue(version));
  out.insert_or_assign("op", JsonValue(op));
  out.insert_or_assign("status", JsonValue(status));
  return out;
}

ApiEffectResponse syscall_result(std::string_view version, std::string_view op, ApiEffectResponse inner) {
  if (inner.status < 200 || inner.status > 299) return inner;
  std::expected<JsonValue, JsonError> result = parse_json(inner.body);
  JsonObject envelope = syscall_envelope_head(version, op, "ok");
  // A body that does not parse is no failure here: the result becomes {} and the answer is still a
  // 200 marked "ok".
  envelope.insert_or_assign("result", result ? std::move(*result) : JsonValue(JsonObject()));
  return json_effect(200, JsonValue(std::move(envelope)));
}

std::string_view syscall_audit_status(const ApiEffectResponse& answer) {
  // The status is tested before the body, so a 403 whose body says "blocked" counts as "error".
  if (answer.status >= 400) return "error";
  std::expected<JsonValue, JsonError> body = parse_json(answer.body);
  if (body) {
    const JsonValue* status = body->find("status");
    if (status != nullptr && status->is_string() && status->as_string() == "blocked") return "blocked";
  }
  return "ok";
}

}  // namespace marnivole
