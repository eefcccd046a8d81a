/*
 * Turns store failures and refused checks into error answers, without keeping any state. Most
 * store errors end in database_error_effect, reached through thin wrappers that fix the status or
 * the code; an unknown service and a worker conflict with database text get a fixed message
 * instead. Errors of the client's own making go through invalid_request_effect and answer 422.
 */
#include "api/routes/route_errors.h"

#include <string>

#include "json/error_text.h"

namespace marnivole {

ApiEffectResponse database_error_effect(std::uint16_t status, std::string_view code, const DatabaseError& error) {
  ApiEffectResponse answer = effect_error(status, code, error.display());
  // The mark comes from the error's kind, not from its words, so an engine failure that happens to
  // read like a refused text stays unmarked.
  answer.refused_text = unstorable_text(error);
  return answer;
}

ApiEffectResponse store_error_effect(const DatabaseError& error) {
  return database_error_effect(500, "MARNIVOLE_STORE_ERROR", error);
}

ApiEffectResponse conflict_effect(std::string_view code, const DatabaseError& error) {
  return database_error_effect(409, code, error);
}

ApiEffectResponse worker_conflict_effect(std::string_view code, const DatabaseError& error,
                                         std::string_view database_failure) {
  const bool database_text = error.is<DatabaseError::Engine>() || error.is<DatabaseError::Io>() ||
                             error.is<DatabaseError::LimitExceeded>();
  if (!database_text) return conflict_effect(code, error);
  ApiEffectResponse answer = effect_error(409, code, database_failure);
  // The replaced message must not lose the mark: a LimitExceeded error still answers with
  // kTooLong.
  answer.refused_text = unstorable_text(error);
  return answer;
}

ApiEffectResponse service_error_effect(const DatabaseError& error, std::string_view service_id,
                                       std::string_view conflict_code) {
  constexpr std::string_view kNotFound = "MARNIVOLE_SERVICE_NOT_FOUND";
  // The code is searched for anywhere in the text because the store may wrap it, as in
  // "transaction aborted: MARNIVOLE_SERVICE_NOT_FOUND: no row for x".
  if (error.display().find(kNotFound) != std::string::npos) {
    return effect_error(404, kNotFound, "Unknown service_id: " + std::string(service_id));
  }
  return conflict_effect(conflict_code, error);
}

ApiEffectResponse invalid_request_effect(std::string_view message) {
  return effect_error(422, "MARNIVOLE_INVALID_REQUEST", message);
}

ApiEffectResponse unstorable_text_effect(UnstorableText kind, std::string_view field, std::size_t size,
                                         std::optional<std::size_t> limit) {
  switch (kind) {
    case UnstorableText::kNul:
      return invalid_request_effect(std::string(field) + " must not contain U+0000 (a PostgreSQL text cannot hold it)");
    case UnstorableText::kNotUtf8:
      return invalid_request_effect(std::string(field) + " must be UTF-8 (a PostgreSQL text cannot hold other bytes)");
    default:
      // Only this branch uses size and limit: 1025 with a limit of 1024 ends in "(1025 bytes, at
      // most 1024)".
      if (limit) {
        return invalid_request_effect(
            error_text("{} is too long for the PostgreSQL store ({} bytes, at most {})", {field, size, *limit}));
      }
      return invalid_request_effect(error_text("{} is too long for the PostgreSQL store ({} bytes)", {field, size}));
  }
}

}  // namespace marnivole
