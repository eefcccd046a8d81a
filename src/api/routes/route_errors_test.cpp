#include "api/routes/route_errors.h"

#include <gtest/gtest.h>

namespace marnivole {
namespace route_errors_test {

TEST(RouteErrors, ServiceNotFoundIsFoundInTheDisplayText) {
  const DatabaseError aborted(DatabaseBackend::kPostgres,
                              DatabaseError::TransactionAborted{"MARNIVOLE_SERVICE_NOT_FOUND: no row for x"});
  ApiEffectResponse answer = service_error_effect(aborted, "s/1", "MARNIVOLE_SERVICE_MUTATION_CONFLICT");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_SERVICE_NOT_FOUND","message":"Unknown service_id: s/1"})");

  const DatabaseError engine(DatabaseBackend::kSqlite, DatabaseError::Engine{"disk I/O error"});
  answer = service_error_effect(engine, "s1", "MARNIVOLE_SERVICE_MUTATION_CONFLICT");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body,
            R"({"code":"MARNIVOLE_SERVICE_MUTATION_CONFLICT","message":"SQLite operation failed: disk I/O error"})");
  answer = store_error_effect(engine);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_STORE_ERROR","message":"SQLite operation failed: disk I/O error"})");
  answer = conflict_effect("MARNIVOLE_RUNTIME_CLAIM_CONFLICT", aborted);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_RUNTIME_CLAIM_CONFLICT","message":"transaction aborted: )"
                         R"(MARNIVOLE_SERVICE_NOT_FOUND: no row for x"})");
  answer = invalid_request_effect("missing field `x` at line 1 column 2");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"missing field `x` at line 1 column 2"})");
}

}  // namespace route_errors_test
}  // namespace marnivole
