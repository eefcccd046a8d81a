// The capability routes through the dispatch of both database services: one
// registry per service, the same code over either store (no store work is
// involved, so the PostgreSQL service needs no server here).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/application/postgres_route_families_service.h"
#include "api/application/sqlite_route_families_service.h"
#include "api/capabilities/capability_effect.h"
#include "api/capabilities/capability_testing.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace capability_service_test {

void check_service(RouteFamiliesService& service) {
  constexpr std::string_view kReader = R"({"sub":"r","role":"ro"})";
  // Another method (no route has it; the family's own contract): audited,
  // then 501.
  const std::optional<ApiEffectResponse> other =
      capability_effect(testing::effect_request("DELETE", "/api/workflow/capabilities", kReader), service.capabilities());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 501);
  EXPECT_EQ(execute_call(service, testing::effect_request("DELETE", "/api/workflow/capabilities", kReader)).status,
            501);
  ApiEffectResponse answer = execute_call(service, testing::effect_request("POST", "/api/workflow/capabilities/approve",
                                                   R"({"sub":"a","role":"rw"})",
                                                   R"({"action":"x","subject":"r","capabilities":"service.manage"})"));
  EXPECT_EQ(answer.status, 202);
  answer = execute_call(service, testing::effect_request("GET", "/api/workflow/capabilities", kReader));
  ASSERT_EQ(answer.status, 200);
  const JsonValue body = testing::json(answer.body);
  const JsonArray& log = body.find("audit_log")->as_array();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].find("action")->as_string(), "project_view");
  EXPECT_EQ(log[1].find("action")->as_string(), "approve_action");
  EXPECT_TRUE(service.capabilities().with_state([](CapabilityState& state) { return state.revoked.empty(); }));
  // A gated family elsewhere sees the approval.
  EXPECT_TRUE(capability_allowed(testing::effect_request("GET", "/", kReader), service.capabilities(), "manage",
                                 {"service.manage"}));
  // Syscall reads through the same dispatch.
  answer = execute_call(service, testing::effect_request("GET", "/api/syscall/v1", kReader));
  EXPECT_EQ(answer.status, 200);
  answer = execute_call(service, testing::effect_request("GET", "/api/syscall/v1/audit?limit=1", kReader));
  EXPECT_NE(answer.body.find(R"("op":"list_syscalls")"), std::string::npos) << answer.body;
}

TEST(CapabilityServiceTest, BothServicesServeTheRoutesFromTheirOwnRegistry) {
  const testing::TempDir dir;
  auto sqlite = SqliteRouteFamiliesService::open(dir.file("meta.sqlite"));
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error();
  check_service(**sqlite);
  auto postgres = PostgresRouteFamiliesService::from_dsn("host=127.0.0.1 port=1 dbname=none connect_timeout=2", "s");
  ASSERT_TRUE(postgres.has_value()) << postgres.error();
  check_service(**postgres);  // its own registry: starts empty
}

}  // namespace capability_service_test
}  // namespace marnivole
