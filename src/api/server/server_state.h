// The state every handler of the server shares: the start-up settings
// (`ApiState`), the one application service, the router and the frame's own
// derived values. Built once by `router_with_application`, read-only while
// serving, dropped when serving has ended.
#ifndef MARNIVOLE_API_SERVER_SERVER_STATE_H_
#define MARNIVOLE_API_SERVER_SERVER_STATE_H_

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api/auth/auth_config.h"
#include "api/routes/router.h"
#include "api/server/application_service.h"
#include "api/server/health.h"
#include "api/server/request_gate.h"

namespace marnivole {

struct ApiState {
  HealthSnapshot health;
  std::vector<std::string> required_roles;  // empty: the gate demands no role
  ImplementationSnapshot implementation;
  AuthConfig auth;  // its trust_roles_header decided once, after the bind
};

struct ServerState {
  ApiState api;
  std::shared_ptr<ApplicationService> application;
  Router router;
  // The body of GET /health: the settings never change while serving.
  std::string health_body;

  GateSettings gate_settings() const { return GateSettings{api.required_roles, api.auth}; }
};

// Takes both over and builds the router; fails only on a route table row
// with an unsupported method.
std::expected<std::unique_ptr<ServerState>, std::string> router_with_application(
    ApiState api, std::shared_ptr<ApplicationService> application);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SERVER_STATE_H_
