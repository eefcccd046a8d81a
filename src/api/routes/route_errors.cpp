#include "api/routes/route_errors.h"

#include <string>

namespace marnivole {

ApiEffectResponse store_error_effect(const DatabaseError& error) {
  return effect_error(500, "MARNIVOLE_STORE_ERROR", error.display());
}

ApiEffectResponse conflict_effect(std::string_view code, const DatabaseError& error) {
  return effect_error(409, code, error.display());
}

ApiEffectResponse service_error_effect(const DatabaseError& error, std::string_view service_id,
                                       std::string_view conflict_code) {
  constexpr std::string_view kNotFound = "MARNIVOLE_SERVICE_NOT_FOUND";
  const std::string text = error.display();
  if (text.find(kNotFound) != std::string::npos) {
    return effect_error(404, kNotFound, "Unknown service_id: " + std::string(service_id));
  }
  return effect_error(409, conflict_code, text);
}

ApiEffectResponse invalid_request_effect(std::string_view message) {
  return effect_error(422, "MARNIVOLE_INVALID_REQUEST", message);
}

}  // namespace marnivole
