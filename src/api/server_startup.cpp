#include "api/server_startup.h"

#include <optional>
#include <utility>

#include "api/application/application_service_openers.h"
#include "api/auth/role_gate.h"
#include "api/config/environment_variable.h"
#include "api/server/listener_bind.h"
#include "api/server/server_environment.h"
#include "api/server/server_state.h"
#include "api/server/start_announcement.h"

namespace marnivole {

namespace {

constexpr const char* kDefaultSchemaBase = "marnivole";

// The service the environment chooses, with what it serves in the words of
// the start announcement (no part of a DSN: it may hold a password).
struct ChosenService {
  std::string served;
  ServiceOpening opening;
};

ChosenService open_application_service(const std::string& backend, const ApplicationServiceOpeners& openers) {
  std::shared_ptr<ApplicationService> unavailable = std::make_shared<UnavailableApplicationService>();
  if (backend == "pg") {
    std::optional<std::string> dsn = usable_environment("MARNIVOLE_PG_DSN");
    if (!dsn) return {"no database: MARNIVOLE_PG_DSN is not set, the API routes answer 501", unavailable};
    const std::string schema_base = environment("MARNIVOLE_PG_SCHEMA_BASE", kDefaultSchemaBase);
    if (!openers.postgres) return {"no database: no PostgreSQL store, the API routes answer 501", unavailable};
    return {"PostgreSQL schema " + schema_base, openers.postgres(*dsn, schema_base)};
  }
  std::optional<std::string> path = usable_environment("MARNIVOLE_META_SQLITE_PATH");
  if (!path) return {"no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501", unavailable};
  if (!openers.sqlite) return {"no database: no SQLite store, the API routes answer 501", unavailable};
  return {"SQLite data in " + *path, openers.sqlite(*path)};
}

}  // namespace

std::expected<void, std::string> run_server_from_environment(const ApplicationServiceOpeners& openers,
                                                             const HttpServerOptions& options,
                                                             const std::function<void(ServerControl&)>& on_serving) {
  StartAnnouncement announcement = StartAnnouncement::from_environment();
  const std::string host = environment("MARNIVOLE_SERVER_HOST", "127.0.0.1");
  const std::string port = environment("MARNIVOLE_SERVER_PORT", "8000");
  auto listener = bind_listener(host + ":" + port);
  if (!listener) {
    announcement.failed("cannot listen on " + host + ":" + port + ": " + listener.error());
    return std::unexpected(std::move(listener.error()));
  }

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

  ChosenService service = open_application_service(api.health.backend, openers);
  if (!service.opening) {  // the listener closes here
    announcement.failed("cannot open " + service.served + ": " + service.opening.error());
    return std::unexpected(std::move(service.opening.error()));
  }

  auto state = router_with_application(std::move(api), std::move(*service.opening));
  if (!state) {
    announcement.failed(state.error());
    return std::unexpected(std::move(state.error()));
  }
  const std::string url = listener_url(*listener);
  auto served = serve_http(std::move(*listener), **state, with_connection_limits(options), [&](ServerControl& control) {
    announcement.serving(url, service.served);
    if (on_serving) on_serving(control);
  });
  if (!served) announcement.failed(served.error());
  return served;
}

std::expected<void, std::string> run_server_from_environment() {
  return run_server_from_environment(builtin_application_service_openers(), HttpServerOptions{});
}

}  // namespace marnivole
