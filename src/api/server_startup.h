// The whole life of the in-process HTTP server: `run_server_from_environment`
// reads its settings from the environment, binds the listener
// (MARNIVOLE_SERVER_HOST, MARNIVOLE_SERVER_PORT: api/config/number_setting.h's
// listening_port), opens the one application service, serves until SIGINT
// or SIGTERM, drains and returns.
// Either signal stops it at any moment of the start too (when the options
// watch signals): it is recorded (server/stop_signal_latch.h) and the start
// ends once the step under way returns, with success as for a signal while
// serving, whatever that step returned; the start announcement then says
// nothing more. A PostgreSQL connection being made returns at once on the
// signal (the opener watches the latch's descriptor: OpeningWatch); the
// statements that follow it (the schema's) are not cut short.
// A connection that takes more than a moment is announced, once, with its
// host and port (the opener's line, through StartAnnouncement::waiting).
// Every failure ends start-up at once with a display text (the caller turns
// it into a RuntimeError); a failure after the bind closes the listener
// first. The answer files are opened last, once the start will serve, so
// that a start that fails before makes no directory for them; one whose
// serving fails as it starts (before it serves: threads, descriptors)
// removes the directory it made for them again, when empty (one that was
// there before stays, and nothing else is removed: the store's data stays). The frame prints and logs nothing, unless MARNIVOLE_SERVER_ANNOUNCE
// is "1": then it names the address, what it serves and the mode it serves
// in (token or header) on standard output once it serves, or says on
// standard error why it did not start (server/start_announcement.h); the
// error value is the same either way.
// Announcing, it first writes a line on standard error, before anything can
// fail, for each variable of the server's prefixes that is no setting
// (api/config/known_variables.h), for each whole-number setting it does not
// take as given (api/config/number_setting.h), for a connection cap lowered
// to fit the descriptor limit (below), for a MARNIVOLE_BACKEND other than "pg" and
// "in_memory", for each setting set to the empty text, with what that means
// (api/config/empty_settings.h), and for each authentication setting that
// lets no request through or is not taken as given
// (api/auth/auth_setting_notices.h); a port that is not a port number, and
// an empty host or PostgreSQL schema base, are named in the failure line.
//
// The service is chosen by MARNIVOLE_BACKEND: exactly "pg" with a usable
// MARNIVOLE_PG_DSN opens the PostgreSQL service (schema base
// MARNIVOLE_PG_SCHEMA_BASE, default "marnivole"); any other backend with a
// usable MARNIVOLE_META_SQLITE_PATH opens the SQLite service; otherwise the
// unavailable service answers every application request with 501. The
// openers of the two database services are passed in, so that the frame does
// not depend on the stores. The connection limits of the environment
// (with_connection_limits) override those of the options passed in. Before
// the bind, the start raises the process's soft descriptor limit to its
// hard limit and lowers the connection cap to what fits under it beside
// what the server holds open otherwise (server/connection_cap.h).
//
// Thread-safety: runs on the calling thread, which it blocks until serving
// has ended.
#ifndef MARNIVOLE_API_SERVER_STARTUP_H_
#define MARNIVOLE_API_SERVER_STARTUP_H_

#include <expected>
#include <functional>
#include <string>

#include "api/server/application_service.h"
#include "api/server/http_server.h"

namespace marnivole {

// How the start serves once it is ready: serve_http, or a stand-in in tests.
using HttpServing = std::function<std::expected<void, std::string>(
    ListeningSocket, const ServerState&, const HttpServerOptions&, const std::function<void(ServerControl&)>&)>;

// A backend whose opener is missing is served by the unavailable service.
std::expected<void, std::string> run_server_from_environment(
    const ApplicationServiceOpeners& openers, const HttpServerOptions& options,
    const std::function<void(ServerControl&)>& on_serving = {}, const HttpServing& serve = serve_http);

// With the built-in openers and the default options.
std::expected<void, std::string> run_server_from_environment();

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_STARTUP_H_
