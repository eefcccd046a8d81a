// The readers of run history under a memory budget, on a SQLite file and on
// a PostgreSQL schema of their own: they hold the share that covers what
// they measured before reading anything, read only what they measured, and
// answer as without a budget.
#include "api/runs/run_event_batches.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/application/postgres_route_families_service.h"
#include "api/application/sqlite_route_families_service.h"
#include "api/routes/memory_budget.h"
#include "api/routes/router.h"
#include "api/server/http_message.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/test_support.h"
#include "store/store_testing.h"
#include "workflow/runs/run_step_history_testing.h"

namespace marnivole {
namespace run_event_batches_test {

class RunEventBatchesTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == DatabaseBackend::kSqlite) {
      dir_.emplace();
      auto opened = SqliteRouteFamiliesService::open(dir_->file("meta.sqlite"));
      ASSERT_TRUE(opened.has_value()) << opened.error();
      service_ = std::move(*opened);
    } else {
      schema_.emplace();
      ASSERT_TRUE(schema_->connected());
      auto built = PostgresRouteFamiliesService::from_dsn(schema_->dsn(), schema_->name());
      ASSERT_TRUE(built.has_value()) << built.error();
      ASSERT_TRUE((*built)->store().ensure_schema().has_value());
      service_ = std::move(*built);
    }
    auto created = store().run(store_op::CreateServerRun{ServerRunCreate{"r1", "c1", "w1", std::nullopt, "turn", "queued"}});
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
  void TearDown() override {
    service_.reset();
    dir_.reset();
    schema_.reset();
  }

  DatabaseStore& store() { return service_->store(); }
  void append(std::string type, std::string payload) {
    auto event = store().run(store_op::AppendServerRunEvent{"r1", std::move(type), std::move(payload)});
    ASSERT_TRUE(event.has_value()) << event.error().display();
  }
  // A recorded step whose state pads its payload to about `bytes`.
  void append_step(int step, std::size_t bytes) {
    const std::string tid = "\"t" + std::to_string(step) + "\"";
    const std::string state = "{\"pad\":\"" + std::string(bytes, 'p') + "\"}";
    const std::string seq = std::to_string(step);
    append(std::string(step_history_testing::kType),
           step_history_testing::payload_text({.transition_id = tid.c_str(), .step = seq.c_str(), .state = state.c_str()}));
  }
  ApiEffectResponse get(const std::string& path, std::shared_ptr<MemoryShare> share = nullptr) {
    return execute_call(*service_, ApiEffectRequest{.method = "GET", .path = path, .body = "",
                                                    .principal = JsonValue(JsonObject()), .memory = std::move(share)});
  }
  // The route's effect as the frame takes it: its producer called until it
  // ends, each call counted; a call that makes nothing while its share is
  // wanted is a wait (`waits`), which `grant` ends.
  struct Produced {
    std::uint16_t status = 0;
    std::string body;
    int waits = 0;
  };
  Produced produce(const std::string& path, const std::shared_ptr<MemoryShare>& share,
                   const std::function<void()>& grant = {}) {
    const RouteLookup lookup = call_router().find_call("GET", target_path(path));
    EXPECT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << path;
    ApiEffectResponse effect = service_->execute(
        lookup.match,
        ApiEffectRequest{.method = "GET", .path = path, .body = "", .principal = JsonValue(JsonObject()), .memory = share});
    Produced produced{.status = effect.status, .body = effect.body};
    if (!effect.body_producer) return produced;
    for (;;) {
      std::string piece;
      auto more = effect.body_producer(piece);
      if (!more) {
        produced.status = more.error().status;
        produced.body = more.error().body;
        return produced;
      }
      produced.body += piece;
      if (!*more) return produced;
      if (piece.empty() && share->wanted() != 0) {
        ++produced.waits;
        if (!grant) return produced;
        grant();
      }
    }
  }

  std::shared_ptr<RouteFamiliesService> service_;
  std::optional<testing::TempDir> dir_;
  std::optional<pg_testing::TestSchema> schema_;
};

const char* const kViews[] = {"/api/runs/r1/events", "/api/runs/r1/steps", "/api/runs/r1/checkpoints",
                              "/api/runs/r1/checkpoints/2", "/api/runs/r1/replay?target_step_seq=3",
                              "/api/runs/r1/checkpoints/9"};

// With room in the budget, every view answers the bytes it answers without
// one, holding the share of what it measured while it reads and nothing
// once its answer is made.
TEST_P(RunEventBatchesTest, AReaderHoldsTheShareOfWhatItMeasuredAndAnswersAsWithoutABudget) {
  append("run.created", R"({"run_id":"r1"})");
  for (int step = 1; step <= 4; ++step) append_step(step, 1000 * static_cast<std::size_t>(step));
  auto measure = store().run(store_op::MeasureServerRunEvents{.run_id = "r1", .after_seq = 0, .limit = 10000});
  ASSERT_TRUE(measure.has_value()) << measure.error().display();
  EXPECT_EQ(measure->events, 5u);
  auto budget = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
  for (const char* view : kViews) {
    const ApiEffectResponse plain = get(view);
    auto share = request_share(budget);
    const Produced produced = produce(view, share);
    EXPECT_EQ(produced.status, plain.status) << view;
    EXPECT_EQ(produced.body, plain.body) << view;
    EXPECT_EQ(produced.waits, 0) << view;
    EXPECT_GE(share->held(), run_event_read_share(*measure, false)) << view;
    share.reset();
    EXPECT_EQ(budget->taken(), 0u) << view;
  }
}

// Without room, the first call reads nothing but the measure and makes
// nothing; once the share is granted, the answer is the same. A gathering
// share (an MCP tool, a syscall) is answered 503 at once.
TEST_P(RunEventBatchesTest, AReaderWithoutRoomWaitsBeforeReadingOrIsRefusedWhenItCannotWait) {
  for (int step = 1; step <= 4; ++step) append_step(step, 2000);
  auto budget = std::make_shared<MemoryBudget>(1000);
  auto other = request_share(budget);
  ASSERT_TRUE(other->hold(1000));
  for (const char* view : kViews) {
    const ApiEffectResponse plain = get(view);
    auto share = request_share(budget);
    bool granted = false;
    const Produced produced = produce(view, share, [&] {
      budget->wait(*share, [&] { granted = true; });
      EXPECT_FALSE(granted) << view;
      other.reset();  // the other answer written
      EXPECT_TRUE(granted) << view;
    });
    EXPECT_EQ(produced.waits, 1) << view;
    EXPECT_EQ(produced.status, plain.status) << view;
    EXPECT_EQ(produced.body, plain.body) << view;
    share.reset();
    other = request_share(budget);
    ASSERT_TRUE(other->hold(1000));

    const ApiEffectResponse busy = get(view, other->gathering());
    EXPECT_EQ(busy.status, 503) << view;
    EXPECT_EQ(busy.body, busy_effect().body) << view;
  }
}

// What a reader reads is what it measured before its first batch: events
// appended after that are left to the next request.
TEST_P(RunEventBatchesTest, AReaderReadsOnlyWhatItMeasured) {
  for (int step = 1; step <= 2; ++step) append_step(step, 10);
  auto budget = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
  auto share = request_share(budget);
  const std::string before = get("/api/runs/r1/events").body;
  RunEventBatches batches("r1", 0, 10000, share);
  EXPECT_FALSE(batches.admit(store()).has_value());
  append_step(3, 100000);
  std::size_t read = 0;
  for (;;) {
    auto batch = batches.next(store());
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    if (batch->empty()) break;
    read += batch->size();
  }
  EXPECT_EQ(read, 2u);
  EXPECT_NE(get("/api/runs/r1/events").body, before);
}

INSTANTIATE_TEST_SUITE_P(Backends, RunEventBatchesTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace run_event_batches_test
}  // namespace marnivole
