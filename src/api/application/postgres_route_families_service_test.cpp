/*
 * Tests the PostgreSQL service from DSN text up to answered requests. The first tests need no
 * server: they check the prefix rewrite, the two construction errors, and a service built on a
 * closed port whose store calls then fail. The last two connect to a test server through a
 * TestSchema and run ensure_schema on the service's store. Requests go through execute_call, so
 * the NUL cases cover routing, the store and the final rewriting of the answer together.
 */
#include "api/application/postgres_route_families_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_testing.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace postgres_run_application_service_test {

TEST(PostgresDriverDsn, RewritesOnlyTheTwoExactPrefixes) {
  EXPECT_EQ(postgres_driver_dsn("postgresql+psycopg://u@h/db"), "postgresql://u@h/db");
  // Only the leading prefix may change: the same text in the query value has to survive, which a
  // replace-all would break.
  EXPECT_EQ(postgres_driver_dsn("postgresql+psycopg2://u@h/db?x=postgresql+psycopg2://"),
            "postgresql://u@h/db?x=postgresql+psycopg2://");
  // Upper-case letters do not match, so this DSN comes back as it was.
  EXPECT_EQ(postgres_driver_dsn("POSTGRESQL+psycopg2://u@h/db"), "POSTGRESQL+psycopg2://u@h/db");
  EXPECT_EQ(postgres_driver_dsn("postgresql+asyncpg://u@h/db"), "postgresql+asyncpg://u@h/db");
  EXPECT_EQ(postgres_driver_dsn("host=h dbname=db"), "host=h dbname=db");
  EXPECT_EQ(postgres_driver_dsn(""), "");
}

TEST(PostgresRouteFamiliesService, FromDsnRefusals) {
  // The DSN is well formed here and the schema base starts with a digit, so the error can only
  // come from the schema check.
  auto bad_schema = PostgresRouteFamiliesService::from_dsn("host=127.0.0.1 dbname=x", "1abc");
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_EQ(bad_schema.error(), "invalid PostgreSQL schema identifier \"1abc\"");
  auto bad_dsn = PostgresRouteFamiliesService::from_dsn("postgresql+psycopg://u:secret@h/db?bogus=1", "s");
  ASSERT_FALSE(bad_dsn.has_value());
  // The rewritten DSN reached the parser: a URI parameter it does not know.
  EXPECT_EQ(bad_dsn.error(), "PostgreSQL operation failed: invalid URI query parameter: \"bogus\"");
  // The password stands in the DSN that failed to parse, and error texts end up in front of
  // people, so it must not be echoed.
  EXPECT_EQ(bad_dsn.error().find("secret"), std::string::npos) << bad_dsn.error();
}

TEST(PostgresRouteFamiliesService, BuildsWithoutConnectingAndDispatches) {
  // A closed port: building makes no connection, so it succeeds.
  ::setenv("MARNIVOLE_RUNTIME_MAX_QUEUE", "07", 1);
  // The variable has to be set before this call, because the base constructor reads the bound
  // while the service is being built. It can be unset straight afterwards, since the service keeps
  // the number.
  auto service = PostgresRouteFamiliesService::from_dsn("host=127.0.0.1 port=1 dbname=none connect_timeout=2", "s");
  ::unsetenv("MARNIVOLE_RUNTIME_MAX_QUEUE");
  ASSERT_TRUE(service.has_value()) << service.error();
  // The leading zero is accepted and read as decimal: "07" gives 7.
  EXPECT_EQ((*service)->max_queue(), 7u);
  EXPECT_EQ((*service)->store().backend(), DatabaseBackend::kPostgres);
  // Its store calls wait on the server: they run on the blocking pool.
  EXPECT_FALSE((*service)->executes_on_io_thread());
  // A path no family serves answers 501 with its own echo, without a store call.
  const ApiEffectResponse answer =
      execute_call(**service, ApiEffectRequest{.method = "DELETE", .path = "/admin/doc/d1", .body = "", .principal = JsonValue()});
  EXPECT_EQ(answer.status, 501);
  EXPECT_NE(answer.body.find(R"("method":"DELETE","path":"/admin/doc/d1")"), std::string::npos);
  // The run routes look the run up first: the closed port is a store error.
  const ApiEffectResponse run =
      execute_call(**service, ApiEffectRequest{.method = "GET", .path = "/api/workflow/runs/r1", .body = "", .principal = JsonValue()});
  // Unlike the 501 above, this request reaches the store, so the failed connection shows as a 500
  // carrying the store's own error text.
  EXPECT_EQ(run.status, 500);
  EXPECT_NE(run.body.find(R"({"code":"MARNIVOLE_STORE_ERROR","message":"PostgreSQL operation failed: )"), std::string::npos);
  // ensure_schema is what meets the closed port.
  auto schema = (*service)->store().ensure_schema();
  ASSERT_FALSE(schema.has_value());
  EXPECT_TRUE(schema.error().display().starts_with("PostgreSQL operation failed: ")) << schema.error().display();
}

TEST(PostgresRouteFamiliesService, DefaultQueueBoundAndTheTestServer) {
  // Declared before the service, so it is destroyed after it and the service's store is gone by
  // then.
  pg_testing::TestSchema schema;
  ASSERT_TRUE(schema.connected());
  auto service = PostgresRouteFamiliesService::from_dsn(schema.dsn(), schema.name());
  ASSERT_TRUE(service.has_value()) << service.error();
  // 128 is the bound when the variable is unset, which is why the test above removes it again.
  EXPECT_EQ((*service)->max_queue(), 128u);
  ASSERT_TRUE((*service)->store().ensure_schema().has_value());
}

TEST(PostgresRouteFamiliesService, ARequestTextHoldingANulIsTheClientsError) {
  pg_testing::TestSchema schema;
  ASSERT_TRUE(schema.connected());
  auto service = PostgresRouteFamiliesService::from_dsn(schema.dsn(), schema.name());
  ASSERT_TRUE(service.has_value()) << service.error();
  ASSERT_TRUE((*service)->store().ensure_schema().has_value());
  const JsonValue writer = testing::json(R"({"sub":"w","role":"rw","ns":"workflow"})");
  // Path and body are taken by value and moved into the request, while writer is captured by
  // reference and copied into each one.
  const auto post = [&](std::string path, std::string body) {
    return execute_call(
        **service, ApiEffectRequest{.method = "POST", .path = std::move(path), .body = std::move(body), .principal = writer});
  };
  const struct {
    std::string_view path;
    std::string_view body;
    std::string_view field;
  } cases[] = {
      {"/api/workflow/runs", R"({"run_id":"r1","workflow_id":"w\u0000","conversation_id":"c"})", "workflow_id"},
      {"/api/workflow/runs", R"({"run_id":"r1","workflow_id":"wf","conversation_id":"c\u0000"})", "conversation_id"},
      {"/api/workflow/runs", R"({"run_id":"r\u00001","workflow_id":"wf","conversation_id":"c"})", "run_id"},
      {"/api/workflow/runs", R"({"run_id":"r1","workflow_id":"wf","conversation_id":"c","start_node_id":"\u0000"})",
       "start_node_id"},
      {"/api/workflow/services", R"({"service_id":"s\u0000","target_ref":"wf"})", "service_id"},
      {"/api/workflow/design/wf/nodes", R"({"designer_id":"w","node_id":"n\u0000","label":"n"})", "node_id"},
  };
  for (const auto& c : cases) {
    const ApiEffectResponse answer = post(std::string(c.path), std::string(c.body));
    EXPECT_EQ(answer.status, 422) << c.body << " " << answer.body;
    // The delimiter x is needed because the message holds a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(answer.body, R"x({"code":"MARNIVOLE_INVALID_REQUEST","message":")x" + std::string(c.field) +
                               R"x( must not contain U+0000 (a PostgreSQL text cannot hold it)"})x")
        << c.body;
  }
  // Nothing was written: the same run is then admitted as a first one.
  EXPECT_EQ(post("/api/workflow/runs", R"({"run_id":"r1","workflow_id":"wf","conversation_id":"c"})").status, 202);
}

}  // namespace postgres_run_application_service_test
}  // namespace marnivole
