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
// application/application_service_openers.h. The PostgreSQL opener, which
// waits on the network, is handed an `OpeningWatch`: the start's stop
// signal, which ends the wait at once, and the start's announcement.
#ifndef MARNIVOLE_API_SERVER_APPLICATION_SERVICE_H_
#define MARNIVOLE_API_SERVER_APPLICATION_SERVICE_H_

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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

// What the start-up hands the opener of a service that waits on the
// network (the PostgreSQL one): what may end the wait, and whom to tell
// when it takes long.
struct OpeningWatch {
  // Readable once the start is to end (a stop signal came); -1 for none.
  int stop_fd = -1;
  // Says what the opening is waiting on, once, when it takes more than a
  // moment: one line of the start's (no secret in it), on the starting
  // thread. Empty: nobody is told.
  std::function<void(std::string_view)> waiting;
};

// The opener of the PostgreSQL service: (DSN, schema base, watch) → the
// service with its schema ensured, or the store's display text. A stand-in
// that waits on nothing may take the DSN and the schema base alone.
class PostgresServiceOpener {
 public:
  using Open = std::function<ServiceOpening(const std::string& dsn, const std::string& schema_base,
                                            const OpeningWatch& watch)>;

  PostgresServiceOpener() = default;
  template <class F>
    requires std::is_invocable_r_v<ServiceOpening, F&, const std::string&, const std::string&, const OpeningWatch&>
  PostgresServiceOpener(F open) : open_(std::move(open)) {}  // NOLINT: implicit by design
  template <class F>
    requires(std::is_invocable_r_v<ServiceOpening, F&, const std::string&, const std::string&> &&
             !std::is_invocable_v<F&, const std::string&, const std::string&, const OpeningWatch&>)
  PostgresServiceOpener(F open)  // NOLINT: implicit by design
      : open_([open = std::move(open)](const std::string& dsn, const std::string& schema_base,
                                       const OpeningWatch&) mutable { return open(dsn, schema_base); }) {}

  explicit operator bool() const noexcept { return static_cast<bool>(open_); }
  ServiceOpening operator()(const std::string& dsn, const std::string& schema_base,
                            const OpeningWatch& watch) const {
    return open_(dsn, schema_base, watch);
  }

 private:
  Open open_;
};

// How the server start-up opens the service of a database backend.
struct ApplicationServiceOpeners {
  // (database path) → the SQLite service, or the store's display text.
  std::function<ServiceOpening(const std::string& path)> sqlite;
  PostgresServiceOpener postgres;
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
