// Test support of the capability and syscall routes: a request from its
// method, path, principal (JSON text) and body. Header-only; for tests.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_TESTING_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_TESTING_H_

#include <string>
#include <string_view>

#include "api/routes/api_effect.h"
#include "json/json_testing.h"

namespace marnivole::testing {

inline ApiEffectRequest effect_request(std::string_view method, std::string_view path, std::string_view principal,
                                       std::string_view body = "") {
  ApiEffectRequest request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.body = std::string(body);
  request.principal = json(principal);
  return request;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_TESTING_H_
