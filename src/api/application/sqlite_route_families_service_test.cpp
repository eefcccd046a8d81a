/*
 * Exercises the SQLite service from the outside, over stores made in a temporary directory. The
 * tests open a service, push requests through it and compare status, body and audit log with fixed
 * values. Some requests go through execute_call; the HEAD test looks the route up itself and hands
 * the match to the service, so that routing and answering are checked apart. Failed opens are told
 * apart by the prefix of their error text.
 */
#include "api/application/sqlite_route_families_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/design/designer_capabilities.h"
#include "api/routes/router.h"
#include "json/json_reader.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_run_application_service_test {

class SqliteRouteFamiliesServiceTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  // Initialised from temp_, which therefore has to be declared first: members are set up in
  // declaration order.
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(SqliteRouteFamiliesServiceTest, OpensUnderAMissingDirectoryAndDispatches) {
  // Neither "a" nor "b" exists yet, so the open has to make two directory levels before it can
  // make the database file.
  const std::filesystem::path path = dir_ / "a" / "b" / "meta.sqlite";
  ::setenv("MARNIVOLE_RUNTIME_MAX_QUEUE", "007", 1);
  // The variable is needed only during this call. It is removed before the first ASSERT, which
  // would leave the test early and let the setting reach later tests in the same process.
  auto service = SqliteRouteFamiliesService::open(path.string());
  ::unsetenv("MARNIVOLE_RUNTIME_MAX_QUEUE");
  ASSERT_TRUE(service.has_value()) << service.error();
  EXPECT_TRUE(std::filesystem::exists(path));
  // Leading zeros are accepted, so "007" gives 7. The variable is already gone here, which shows
  // that the value was taken during the open.
  EXPECT_EQ((*service)->max_queue(), 7u);
  EXPECT_EQ((*service)->store().backend(), DatabaseBackend::kSqlite);
  // Its requests run on the I/O thread that read them, with no hand-off.
  EXPECT_TRUE((*service)->executes_on_io_thread());
  const ApiEffectResponse answer = execute_call(**service, 
      ApiEffectRequest{.method = "POST", .path = "/internal/runtime/results?debug=1", .body = "{}", .principal = JsonValue()});
  EXPECT_EQ(answer.status, 501);
  // The 501 body quotes the path as it was sent, with its query string.
  EXPECT_NE(answer.body.find(R"("path":"/internal/runtime/results?debug=1")"), std::string::npos);
  // Document validation answers over any store.
  const ApiEffectResponse validated = execute_call(**service, ApiEffectRequest{
      .method = "POST", .path = "/api/document.validate_graph?x", .body = R"({"doc_id":"d","nodes":[]})",
      .principal = JsonValue()});
  EXPECT_EQ(validated.status, 200);
  // An empty node list and no edges at all count as a valid document, and both error maps are
  // still present, as empty objects.
  EXPECT_EQ(validated.body, R"({"ok":true,"node_errors":{},"edge_errors":{}})");
}

TEST_F(SqliteRouteFamiliesServiceTest, UnusablePathsAnswerTheStoreText) {
  // The parent is a file: the directory cannot be made.
  std::ofstream(dir_ / "file") << "x";
  auto under_file = SqliteRouteFamiliesService::open((dir_ / "file" / "meta.sqlite").string());
  ASSERT_FALSE(under_file.has_value());
  // Only the prefix is compared, so the test does not depend on how the underlying error is
  // worded.
  EXPECT_TRUE(under_file.error().starts_with("filesystem operation failed: ")) << under_file.error();
  // The path is a directory: the engine refuses it.
  auto directory = SqliteRouteFamiliesService::open(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().starts_with("SQLite operation failed: ")) << directory.error();
}

// Stages 6 and 7 over the service's store and registry: one audited
// decision per check, named by the capability it asks for.
TEST_F(SqliteRouteFamiliesServiceTest, DesignRoutesCheckTheServicesRegistry) {
  auto service = SqliteRouteFamiliesService::open((dir_ / "meta.sqlite").string());
  ASSERT_TRUE(service.has_value()) << service.error();
  // Hands out the size of the log, not the log itself, so nothing refers to the state once the
  // callback has returned.
  auto audited = [&] {
    return (*service)->capabilities().with_state([](CapabilityState& state) { return state.audit_log.size(); });
  };
  // Holds the write capability but not the inspect one: adding a node succeeds below, while
  // reading the graph is refused.
  const JsonValue writer = parse_json(R"({"sub":"alice","ns":"workflow","caps":"workflow.design.write"})").value();
  const ApiEffectResponse added = execute_call(**service, ApiEffectRequest{
      .method = "POST", .path = "/api/workflow/design/wf1/nodes", .body = R"({"designer_id":"alice","label":"A"})",
      .principal = writer});
  EXPECT_EQ(added.status, 200) << added.body;
  // A granted check is logged too, so the 200 here and the 403 below each add one record.
  EXPECT_EQ(audited(), 1u);
  const ApiEffectResponse read = execute_call(**service, ApiEffectRequest{
      .method = "GET", .path = "/api/workflow/design/wf1/graph", .body = "", .principal = writer});
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(audited(), 2u);
  (*service)->capabilities().with_state([](CapabilityState& state) {
    EXPECT_EQ(state.audit_log.back().action, "workflow.design.inspect");
    EXPECT_EQ(state.audit_log.back().reason, "missing=workflow.design.inspect");
  });

  const JsonValue reader = parse_json(R"({"sub":"bob","ns":"workflow","caps":"workflow.design.inspect"})").value();
  const ApiEffectResponse descriptor = execute_call(**service, 
      ApiEffectRequest{.method = "GET", .path = "/designer/capabilities", .body = "", .principal = reader});
  EXPECT_EQ(descriptor.status, 200);
  EXPECT_EQ(descriptor.body, kDesignerCapabilitiesBody);
  // Third record: the write, the refused read and this granted read.
  EXPECT_EQ(audited(), 3u);
  // Refused on the principal's own lists: no audit record.
  const ApiEffectResponse refused = execute_call(**service, ApiEffectRequest{
      .method = "GET", .path = "/designer/capabilities", .body = "", .principal = writer});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(audited(), 3u);
}

// The frame lets HEAD through to a GET row; the families that answer GET
// alone answer it 501, the run family reads any method.
TEST_F(SqliteRouteFamiliesServiceTest, HeadOnGetRowsAsTheFrameFindsThem) {
  auto service = SqliteRouteFamiliesService::open((dir_ / "meta.sqlite").string());
  ASSERT_TRUE(service.has_value()) << service.error();
  const Router router = *frame_router();
  // The route check is an EXPECT because an ASSERT can only be used in a function that returns
  // void, and this lambda returns the answer.
  auto head = [&](const std::string& path) {
    const RouteLookup lookup = router.find("HEAD", path);
    EXPECT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << path;
    return (*service)->execute(lookup.match,
                               ApiEffectRequest{.method = "HEAD", .path = path, .body = "", .principal = JsonValue()});
  };
  for (const char* path : {"/viz/d3", "/api/syscall/v1", "/designer/capabilities", "/api/workflow/services",
                           "/api/workflow/services/s1/events", "/api/workflow/budget", "/api/conversations"}) {
    const ApiEffectResponse answer = head(path);
    EXPECT_EQ(answer.status, 501) << path;
    EXPECT_NE(answer.body.find(std::string(R"("method":"HEAD","path":")") + path + "\""), std::string::npos)
        << answer.body;
  }
  // A 404 instead of a 501 shows that the run family took the HEAD request and went on to look for
  // the run.
  EXPECT_EQ(head("/api/runs/missing").status, 404);
}

}  // namespace sqlite_run_application_service_test
}  // namespace marnivole
