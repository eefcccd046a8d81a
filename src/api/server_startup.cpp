#include "api/server_startup.h"

#include <optional>
#include <utility>

#include "api/application/application_service_openers.h"
#include "api/auth/role_gate.h"
#include "api/config/environment_variable.h"
#include "api/server/listener_bind.h"
#include "api/server/server_environment.h"
#include "api/server/server_state.h"

namespace marnivole {

namespace {

constexpr const char* kDefaultSchemaBase = "marnivole";

ServiceOpening open_application_service(const std::string& backend, const ApplicationServiceOpeners& openers) {
  std::shared_ptr<ApplicationService> unavailable = std::make_shared<UnavailableApplicationService>();
  if (backend == "pg") {
    std::optional<std::string> dsn = usable_environment("MARNIVOLE_PG_DSN");
    if (!dsn) return unavailable;
    const std::string schema_base = environment("MARNIVOLE_PG_SCHEMA_BASE", kDefaultSchemaBase);
    if (!openers.postgres) return unavailable;
    return openers.postgres(*dsn, schema_base);
  }
  std::optional<std::string> path = usable_environment("MARNIVOLE_META_SQLITE_PATH");
  if (!path || !openers.sqlite) return unavailable;
  return openers.sqlite(*path);
}

}  // namespace

std::expected<void, std::string> run_server_from_environment(const ApplicationServiceOpeners& openers,
                                                             const HttpServerOptions& options,
                                                             const std::function<void(ServerControl&)>& on_serving) {
  const std::string host = environment("MARNIVOLE_SERVER_HOST", "127.0.0.1");
  const std::string port = environment("MARNIVOLE_SERVER_PORT", "8000");
  auto listener = bind_listener(host + ":" + port);
  if (!listener) return std::unexpected(std::move(listener.error()));

  ApiState api;
  api.required_roles = parse_required_roles(environment("MARNIVOLE_SERVER_REQUIRED_ROLES", ""));
  api.health.backend = environment("MARNIVOLE_BACKEND", "in_memory");
  api.health.persist_directory = environment("MARNIVOLE_PERSIST_DIRECTORY", ".marnivole");
  api.health.conversation_persist_directory =
      environment("MARNIVOLE_CONVERSATION_PERSIST_DIRECTORY", ".marnivole/conversation");
  api.health.workflow_persist_directory = environment("MARNIVOLE_WORKFLOW_PERSIST_DIRECTORY", ".marnivole/workflow");
  api.health.wisdom_persist_directory = environment("MARNIVOLE_WISDOM_PERSIST_DIRECTORY", ".marnivole/wisdom");
  if (api.health.backend == "pg") api.health.pg_schema_base = environment("MARNIVOLE_PG_SCHEMA_BASE", kDefaultSchemaBase);
  api.auth = AuthConfig::from_environment();
  // The roles header is honoured on a loopback listener, elsewhere only when
  // the setting says so; judged on the address actually bound.
  api.auth.trust_roles_header =
      roles_header_trusted(environment_variable("MARNIVOLE_SERVER_TRUST_ROLES_HEADER"), listener->address_text());

  ServiceOpening service = open_application_service(api.health.backend, openers);
  if (!service) return std::unexpected(std::move(service.error()));  // the listener closes here

  auto state = router_with_application(std::move(api), std::move(*service));
  if (!state) return std::unexpected(std::move(state.error()));
  return serve_http(std::move(*listener), **state, with_connection_limits(options), on_serving);
}

std::expected<void, std::string> run_server_from_environment() {
  return run_server_from_environment(builtin_application_service_openers(), HttpServerOptions{});
}

}  // namespace marnivole
