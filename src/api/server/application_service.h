// The application layer as the HTTP frame sees it: one operation, `execute`,
// that turns an `ApiEffectRequest` found on a row of the route table
// (route_table.h) into an `ApiEffectResponse`. The frame has matched the
// path already: `route` is the row and its captures, and a service answers
// by calling the row's family handler (route_families.h) with them.
//
// The frame holds exactly one service per server, chosen at start-up, and
// shares it between all requests. `execute` is called on the server's pool
// of blocking threads, so an implementation may block (store calls,
// network), unless `executes_on_io_thread` says otherwise; it is called
// from many threads at once and provides its own synchronisation. It has no
// failure of its own: every refusal is an effect. An exception that escapes
// it is answered with 500 by the frame.
//
// `ApplicationServiceOpeners` are how the server start-up opens the service
// of a database backend; the built-in ones are in
// application/application_service_openers.h.
#ifndef MARNIVOLE_API_SERVER_APPLICATION_SERVICE_H_
#define MARNIVOLE_API_SERVER_APPLICATION_SERVICE_H_

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/routes/api_effect.h"
#include "api/routes/route_families.h"

namespace marnivole {

class ApplicationService {
 public:
  virtual ~ApplicationService() = default;
  virtual ApiEffectResponse execute(const RouteMatch& route, ApiEffectRequest request) = 0;

  // True: the frame calls `execute` on the I/O thread that read the
  // request, in the same step, and writes the answer from there. For a
  // service whose calls are local and short and that serialises them
  // itself (the SQLite store's lock), the hand-off to a blocking thread and
  // back costs two thread wake-ups per request, more than many of its
  // calls. False (the default): the blocking pool.
  virtual bool executes_on_io_thread() const noexcept { return false; }
};

using ServiceOpening = std::expected<std::shared_ptr<ApplicationService>, std::string>;

// How the server start-up opens the service of a database backend.
struct ApplicationServiceOpeners {
  // (database path) → the SQLite service, or the store's display text.
  std::function<ServiceOpening(const std::string& path)> sqlite;
  // (DSN, schema base) → the PostgreSQL service with its schema ensured, or
  // the store's display text.
  std::function<ServiceOpening(const std::string& dsn, const std::string& schema_base)> postgres;
};

// A request made inside the server (an MCP tool call, a test): looked up in
// the call router (router.h) and answered by `service` with its body
// gathered (gathered_effect) and well-formed (well_formed_effect); a
// request no row takes answers `unavailable_effect` (501).
ApiEffectResponse execute_call(ApplicationService& service, ApiEffectRequest request);
// The same but for the gathering: a body producer stays one, wrapped to
// make its pieces well-formed, for the caller to run (an MCP tool call,
// whose answer is streamed).
ApiEffectResponse execute_call_produced(ApplicationService& service, ApiEffectRequest request);

// The service of a server without a configured backend: answers every
// request with `unavailable_effect` (501). Stateless.

class UnavailableApplicationService final : public ApplicationService {
 public:
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    return unavailable_effect(std::move(request));
  }
  bool executes_on_io_thread() const noexcept override { return true; }
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_APPLICATION_SERVICE_H_
