/*
 * Assembles the one state object that handlers share, returning the router's error before either
 * argument is moved from.
 */
#include "api/server/server_state.h"

#include <utility>

#include "api/mcp/mcp_tool_contract.h"
#include "api/openapi/openapi_document.h"

namespace marnivole {

std::expected<std::unique_ptr<ServerState>, std::string> router_with_application(
    ApiState api, std::shared_ptr<ApplicationService> application) {
  auto router = frame_router();
  if (!router) return std::unexpected(std::move(router.error()));
  // Built before serving, not on the first request.
  frozen_openapi_document();
  mcp_surface_tools_json("root");
  auto state = std::make_unique<ServerState>();
  // Must precede the move of api below: it reads api.health and api.implementation, which that
  // move may leave empty.
  state->health_body = health_body(api.health, api.implementation);
  state->api = std::move(api);
  state->application = std::move(application);
  state->router = std::move(*router);
  return state;
}

}  // namespace marnivole
