// Test helper: the route-families service on each store, as the tests of the
// routes and of the served server open it: on a SQLite file in a temporary
// directory, or on a PostgreSQL schema of its own (its tables made).
//
// Thread-safety: call from the test's thread; the service is shared as the
// server shares it.
#ifndef MARNIVOLE_API_APPLICATION_ROUTE_FAMILIES_SERVICE_TESTING_H_
#define MARNIVOLE_API_APPLICATION_ROUTE_FAMILIES_SERVICE_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "api/application/postgres_route_families_service.h"
#include "api/application/sqlite_route_families_service.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/test_support.h"
#include "store/store_testing.h"

namespace marnivole::testing {

// The service on `backend`; `dir` or `schema` is made for it (and must
// outlive it). Null, with a failure recorded, when it cannot be opened.
inline std::shared_ptr<RouteFamiliesService> open_route_families_service(
    DatabaseBackend backend, std::optional<TempDir>& dir, std::optional<pg_testing::TestSchema>& schema) {
  if (backend == DatabaseBackend::kSqlite) {
    dir.emplace();
    auto opened = SqliteRouteFamiliesService::open(dir->file("meta.sqlite"));
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }
  schema.emplace();
  EXPECT_TRUE(schema->connected());
  auto built = PostgresRouteFamiliesService::from_dsn(schema->dsn(), schema->name());
  EXPECT_TRUE(built.has_value()) << built.error();
  if (!built) return nullptr;
  auto ensured = (*built)->store().ensure_schema();
  EXPECT_TRUE(ensured.has_value()) << ensured.error().display();
  return ensured ? std::move(*built) : nullptr;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_APPLICATION_ROUTE_FAMILIES_SERVICE_TESTING_H_
