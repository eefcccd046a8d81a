// RunApplicationService: the application service over a database store, one
// implementation for both backends. `execute` runs the dispatcher
// (application_dispatch.h) over the route families of this class, each
// written once against the store operation set (store_operations.h); the two
// backends differ only in the store they hold, which words its own error
// texts. A family this class does not override answers 501.
//
// SqliteRunApplicationService and PostgresRunApplicationService hold their
// store; each is built by its opener, which reports a failure as the store
// error's display text:
//   SqliteRunApplicationService::open(path)    opens the store (creating the
//       parent directory and the schema where missing)
//   PostgresRunApplicationService::from_dsn(dsn, schema_base)  rewrites the
//       driver prefix (postgres_driver_dsn), parses the DSN and builds the
//       pool; no connection is made (the start-up then ensures the schema)
// Both read MARNIVOLE_RUNTIME_MAX_QUEUE once, after the store was prepared.
//
// Thread-safety: `execute` is called from the server's pool of blocking
// threads, many requests at once; it blocks on the store. The service keeps
// no per-request state; the stores synchronise themselves.
#ifndef MARNIVOLE_API_APPLICATION_RUN_APPLICATION_SERVICE_H_
#define MARNIVOLE_API_APPLICATION_RUN_APPLICATION_SERVICE_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/application/application_dispatch.h"
#include "api/application_service.h"
#include "store-postgres/postgres_store.h"
#include "store/store_operations.h"

namespace marnivole {

class RunApplicationService : public ApplicationService, protected ApplicationRoutes {
 public:
  ApiEffectResponse execute(ApiEffectRequest request) final;

  virtual DatabaseStore& store() noexcept = 0;
  // The run-queue bound, read when the service was built.
  std::uint64_t max_queue() const noexcept { return max_queue_; }

 protected:
  RunApplicationService();

 private:
  std::uint64_t max_queue_;
};

class PostgresRunApplicationService final : public RunApplicationService {
 public:
  static std::expected<std::shared_ptr<PostgresRunApplicationService>, std::string> from_dsn(
      std::string_view dsn, std::string_view schema_base);

  PostgresStore& store() noexcept override { return store_; }

 private:
  explicit PostgresRunApplicationService(PostgresStore store) : store_(std::move(store)) {}

  PostgresStore store_;
};

// The DSN with a leading "postgresql+psycopg://" or "postgresql+psycopg2://"
// (compared case-sensitively) replaced by "postgresql://"; any other DSN
// unchanged.
std::string postgres_driver_dsn(std::string_view dsn);

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_RUN_APPLICATION_SERVICE_H_
