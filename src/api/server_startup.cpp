#include "api/server_startup.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/application/application_service_openers.h"
#include "api/auth/auth_setting_notices.h"
#include "api/auth/role_gate.h"
#include "api/config/empty_settings.h"
#include "api/config/environment_variable.h"
#include "api/config/given_setting.h"
#include "api/config/known_variables.h"
#include "api/config/number_setting.h"
#include "api/server/answer_files_setting.h"
#include "api/server/connection_cap.h"
#include "api/server/listener_bind.h"
#include "api/server/server_environment.h"
#include "api/server/server_state.h"
#include "api/server/start_announcement.h"
#include "api/server/stop_signal_latch.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

constexpr const char* kDefaultSchemaBase = "marnivole";
constexpr const char* kSchemaBaseVariable = "MARNIVOLE_PG_SCHEMA_BASE";
constexpr const char* kHostVariable = "MARNIVOLE_SERVER_HOST";

// The service the environment chooses, with what it serves in the words of
// the start announcement (no part of a DSN: it may hold a password), and how
// to open it: chosen before the bind, so that the start names its settings
// first, and opened after it.
struct ChosenService {
  std::string served;
  std::function<ServiceOpening(const OpeningWatch&)> open;
};

ChosenService choose_application_service(const std::string& backend, const ApplicationServiceOpeners& openers) {
  const auto unavailable = [](const OpeningWatch&) -> ServiceOpening {
    return std::make_shared<UnavailableApplicationService>();
  };
  if (backend == "pg") {
    std::expected<std::string, std::string> dsn = usable_environment("MARNIVOLE_PG_DSN");
    if (!dsn) return {"no database: MARNIVOLE_PG_DSN " + dsn.error() + ", the API routes answer 501", unavailable};
    std::string schema_base = environment(kSchemaBaseVariable, kDefaultSchemaBase);
    if (!openers.postgres) return {"no database: no PostgreSQL store, the API routes answer 501", unavailable};
    // An empty one names no schema: the failure to open it names the
    // setting in its place.
    return {"PostgreSQL schema " + (schema_base.empty() ? "(" + given_empty_setting(kSchemaBaseVariable) + ")"
                                                        : schema_base),
            [&openers, dsn = std::move(*dsn), schema_base](const OpeningWatch& watch) {
              return openers.postgres(dsn, schema_base, watch);
            }};
  }
  std::expected<std::string, std::string> path = usable_environment("MARNIVOLE_META_SQLITE_PATH");
  if (!path) {
    return {"no database: MARNIVOLE_META_SQLITE_PATH " + path.error() + ", the API routes answer 501", unavailable};
  }
  if (!openers.sqlite) return {"no database: no SQLite store, the API routes answer 501", unavailable};
  return {"SQLite data in " + *path, [&openers, path = *path](const OpeningWatch&) { return openers.sqlite(path); }};
}

// A part of the address as the failure line shows it: a setting may be of
// any length, the line is not.
std::string shown_address_part(std::string_view text) {
  const std::string_view head = utf8_prefix(text, 256);
  return head.size() == text.size() ? std::string(text) : std::string(head) + "...";
}

// The address a failure to listen names: the host, and the port when it is
// one; an empty host, which names no address, is named as the setting.
std::string failed_address(std::string_view host, std::optional<std::uint16_t> port) {
  std::string address = shown_address_part(host);
  if (port) address += ":" + std::to_string(*port);
  if (!host.empty()) return address;
  return (address.empty() ? "(" : address + " (") + given_empty_setting(kHostVariable) + ")";
}

// The backends the server knows; any other value is served as "in_memory"
// is, which the health report does not show (it reports the value given).
bool known_backend(std::string_view backend) { return backend == "pg" || backend == "in_memory"; }

}  // namespace

std::expected<void, std::string> run_server_from_environment(const ApplicationServiceOpeners& openers,
                                                             const HttpServerOptions& options,
                                                             const std::function<void(ServerControl&)>& on_serving,
                                                             const HttpServing& serve) {
  // A signal that comes before serve_http watches for it is recorded here
  // and stops the server as soon as the step under way returns: before the
  // store is opened, before serving, or at once once serving has begun.
  std::optional<StopSignalLatch> stop_signals;
  if (options.watch_signals) stop_signals.emplace();
  const auto stop_signal_came = [&] { return stop_signals && stop_signals->caught(); };
  StartAnnouncement announcement = StartAnnouncement::from_environment();
  // A start that a stop signal interrupted ends as one stopped while
  // serving does, whatever the step under way returned: with success and
  // without a line.
  const auto did_not_start = [&](std::string_view reason,
                                 const std::string& error) -> std::expected<void, std::string> {
    if (stop_signal_came()) return {};
    announcement.failed(reason);
    return std::unexpected(error);
  };

  const std::string host = environment(kHostVariable, "127.0.0.1");
  const std::expected<std::uint16_t, std::string> port = listening_port();
  ApiState api;
  const std::optional<std::string> required_roles = environment_variable("MARNIVOLE_SERVER_REQUIRED_ROLES");
  api.required_roles = parse_required_roles(required_roles.value_or(""));
  api.health.backend = environment("MARNIVOLE_BACKEND", "in_memory");
  api.health.persist_directory = environment("MARNIVOLE_PERSIST_DIRECTORY", ".marnivole");
  api.health.conversation_persist_directory =
      environment("MARNIVOLE_CONVERSATION_PERSIST_DIRECTORY", ".marnivole/conversation");
  api.health.workflow_persist_directory = environment("MARNIVOLE_WORKFLOW_PERSIST_DIRECTORY", ".marnivole/workflow");
  api.health.wisdom_persist_directory = environment("MARNIVOLE_WISDOM_PERSIST_DIRECTORY", ".marnivole/wisdom");
  if (api.health.backend == "pg") api.health.pg_schema_base = environment(kSchemaBaseVariable, kDefaultSchemaBase);
  api.auth = AuthConfig::from_environment();
  const ChosenService service = choose_application_service(api.health.backend, openers);
  // The descriptor limit raised and the cap fitted under it before anything
  // of the server is opened: what is open now is counted in its reserve,
  // and so is the answer files' one descriptor, opened once the start will
  // serve (connection_cap.h, kServerOwnDescriptors).
  HttpServerOptions serving_options = with_connection_limits(options);
  const bool with_answer_files = !serving_options.answer_files && serving_options.memory_budget != 0;
  const AnswerFilesDirectory files_directory =
      with_answer_files ? answer_files_directory_from_environment() : AnswerFilesDirectory{};
  const ConnectionCapFit cap = fit_connection_cap_to_process(serving_options);
  serving_options.max_connections = cap.used;

  // Every variable that is no setting, and every setting not taken as
  // given, is named before the start's line, whichever step then fails.
  for (const std::string& notice : unknown_variable_notices(environment_names())) announcement.notice(notice);
  for (const std::string& notice : number_setting_notices()) announcement.notice(notice);
  if (cap.lowered()) announcement.notice(connection_cap_notice(cap));
  if (files_directory.notice) announcement.notice(*files_directory.notice);
  if (!known_backend(api.health.backend)) {
    const std::string backend = api.health.backend.empty()
                                    ? given_empty_setting("MARNIVOLE_BACKEND")
                                    : given_word_setting("MARNIVOLE_BACKEND", api.health.backend) +
                                          R"( is neither "pg" nor "in_memory")";
    announcement.notice(backend + R"(: served as "in_memory" ()" + service.served + ")");
  }
  for (const std::string& notice :
       empty_setting_notices({.token_mode = api.auth.token_mode(), .postgres = api.health.backend == "pg"})) {
    announcement.notice(notice);
  }
  const std::optional<std::string> trust_roles_header = environment_variable("MARNIVOLE_SERVER_TRUST_ROLES_HEADER");
  for (const std::string& notice :
       auth_setting_notices(api.auth, required_roles, api.required_roles, trust_roles_header)) {
    announcement.notice(notice);
  }

  // A value that is no port is named once, in the reason: the address shows
  // the host alone, never a port that is none (an empty one would read
  // "127.0.0.1::").
  if (!port) {
    return did_not_start(
        "cannot listen on " + failed_address(host, std::nullopt) + ": invalid port value (" + port.error() + ")",
        "invalid port value");
  }
  const std::string address = host + ":" + std::to_string(*port);
  auto listener = bind_listener(address);
  if (!listener) {
    return did_not_start("cannot listen on " + failed_address(host, *port) + ": " + listener.error(),
                         listener.error());
  }
  // The roles header is honoured on a loopback listener, elsewhere only when
  // the setting says so; judged on the address actually bound.
  api.auth.trust_roles_header = roles_header_trusted(trust_roles_header, listener->address_text());

  if (stop_signal_came()) return {};  // the listener closes here
  // A signal ends a wait on the network at once; a long one is announced.
  OpeningWatch watch;
  if (stop_signals) watch.stop_fd = stop_signals->wake_fd();
  watch.waiting = [&announcement](std::string_view what) { announcement.waiting(what); };
  ServiceOpening opening = service.open(watch);
  if (!opening) {  // the listener closes here
    return did_not_start("cannot open " + service.served + ": " + opening.error(), opening.error());
  }

  if (stop_signal_came()) return {};  // the listener and the service close here
  const std::string mode = serving_mode(api.auth);
  auto state = router_with_application(std::move(api), std::move(*opening));
  if (!state) return did_not_start(state.error(), state.error());
  // The answer files once the start will serve, so that a start that
  // fails makes no directory for them; where they cannot be, said so.
  if (with_answer_files) {
    AnswerFilesOpening answer_files =
        open_answer_files(files_directory, number_setting(NumberSettingId::kServerAnswerFilesMib) << 20);
    serving_options.answer_files = std::move(answer_files.files);
    if (answer_files.notice) announcement.notice(*answer_files.notice);
  }
  const std::string url = listener_url(*listener);
  bool began_serving = false;
  auto served = serve(std::move(*listener), **state, serving_options, [&](ServerControl& control) {
    began_serving = true;
    // serve_http's watchers are in place: a signal recorded before them
    // stops the server now, as one that comes while it serves does.
    if (stop_signal_came()) return control.request_stop();
    announcement.serving(url, service.served, mode);
    if (on_serving) on_serving(control);
  });
  // A start whose serving failed before it served leaves no directory it
  // made for the answer files, as a start that failed before them.
  if (!served && !began_serving && serving_options.answer_files) {
    serving_options.answer_files->remove_made_directory();
  }
  if (!served) announcement.failed(served.error());
  return served;
}

std::expected<void, std::string> run_server_from_environment() {
  return run_server_from_environment(builtin_application_service_openers(), HttpServerOptions{});
}

}  // namespace marnivole
