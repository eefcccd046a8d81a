// Times the operational views for bench/ops_views.py: the views as the
// service answers them, and the narrow reads of the dashboard one by one.
//
//   ops_views_bench fill STORE RUNS EVENTS   writes RUNS runs with EVENTS run
//                                            events each (every tenth a
//                                            "workflow.usage.v1" event) and
//                                            RUNS "workflow" lane messages
//                                            (every tenth a dead letter), in
//                                            one transaction
//   ops_views_bench time STORE REPS          on a filled store, REPS times each
//                                            view and read
//
// STORE is sqlite:PATH (a database file) or pg:SCHEMA (the schema base on
// the server named by MARNIVOLE_PG_DSN; its tables are created when
// missing). `time` prints one JSON object of nanoseconds per call, each the
// best of REPS: "dashboard", "resources" and "timeline" (the whole view,
// reads and answer, at the default limit), and the dashboard's reads alone:
// "run_statuses" (the newest runs' ids and statuses), "lane_counts" (the
// lane messages counted by status), "parity_count" (the parity-mismatch
// events among the first events of every run), "usage_amounts" (the kept
// usage events with their token counts), "process_table" (the first runs
// whole); and "runs", the number of runs the views read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/operations/operational_views.h"
#include "store-postgres/core/store.h"
#include "store-sqlite/core/store.h"

namespace {

using namespace marnivole;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDashboard = "/api/workflow/operator/dashboard";
constexpr std::int64_t kNowSeconds = 1'800'000'000;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "ops_views_bench: %s\n", message.c_str());
  std::exit(1);
}

template <class T>
T must(DatabaseResult<T> result) {
  if (!result) fail(result.error().display());
  return std::move(*result);
}

std::unique_ptr<DatabaseStore> open_store(std::string_view location) {
  if (location.starts_with("sqlite:")) {
    return std::make_unique<SqliteStore>(must(SqliteStore::open(std::string(location.substr(7)))));
  }
  if (location.starts_with("pg:")) {
    const char* dsn = std::getenv("MARNIVOLE_PG_DSN");
    if (dsn == nullptr) fail("MARNIVOLE_PG_DSN is not set");
    auto store = std::make_unique<PostgresStore>(must(PostgresStore::from_dsn(dsn, location.substr(3))));
    if (auto ready = store->ensure_schema(); !ready) fail(ready.error().display());
    return store;
  }
  fail("STORE must be sqlite:PATH or pg:SCHEMA");
}

void fill(DatabaseStore& store, long runs, long events) {
  static constexpr std::string_view kStatuses[] = {"succeeded", "running", "suspended", "failed"};
  static constexpr std::string_view kLaneStatuses[] = {"pending", "claimed", "acked"};
  auto filled = store.write_transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
    for (long r = 0; r < runs; ++r) {
      const std::string run_id = "run-" + std::to_string(100000 + r);
      ServerRunCreate run{.run_id = run_id,
                          .conversation_id = "conv-" + std::to_string(r % 50),
                          .workflow_id = "wf-" + std::to_string(r % 7),
                          .user_id = "alice",
                          .user_turn_node_id = "turn-" + std::to_string(r),
                          .status = std::string(kStatuses[r % 4])};
      if (auto done = uow.run(store_op::CreateServerRun{.run = std::move(run)}); !done) return done;
      for (long e = 0; e < events; ++e) {
        const bool usage = e % 10 == 9;
        std::string payload =
            usage ? R"({"effect_id":"eff-)" + std::to_string(e) + R"(","usage":{"input_tokens":)" +
                        std::to_string(100 + e) + R"(,"output_tokens":)" + std::to_string(20 + r % 100) + "}}"
                  : R"({"node_id":"n)" + std::to_string(e % 7) + R"(","step_seq":)" + std::to_string(e) +
                        R"(,"text":"partial answer partial answer partial answer"})";
        auto appended = uow.run(store_op::AppendServerRunEvent{
            .run_id = run_id,
            .event_type = usage ? "workflow.usage.v1" : "workflow.step.progress",
            .payload_json = std::move(payload)});
        if (!appended) return std::unexpected(std::move(appended.error()));
      }
      NewProjectedLaneMessage message = store_op::ProjectLaneMessage::request_defaults();
      message.message_id = "msg-" + std::to_string(100000 + r);
      message.namespace_name = "workflow";
      message.inbox_id = "inbox-" + std::to_string(r % 4);
      message.conversation_id = "conv-" + std::to_string(r % 50);
      message.recipient_id = "worker";
      message.sender_id = "scheduler";
      message.msg_type = "run.step";
      message.status = r % 10 == 0 ? "dead-letter" : std::string(kLaneStatuses[r % 3]);
      message.created_at = kNowSeconds - runs + r;
      message.available_at = kNowSeconds - runs + r;
      message.run_id = run_id;
      message.payload_json = R"({"step":1})";
      if (auto done = uow.run(store_op::ProjectLaneMessage{.message = std::move(message)}); !done) return done;
    }
    return {};
  });
  if (!filled) fail(filled.error().display());
}

void time_views(DatabaseStore& store, long reps) {
  // Best of reps: each call takes long enough to be timed alone, and the
  // least disturbed one is the figure (a shared machine adds only delays).
  auto best_ns = [&](auto&& operation) {
    double best = 0;
    for (long i = 0; i < reps; ++i) {
      const auto start = Clock::now();
      operation();
      const double took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (i == 0 || took < best) best = took;
    }
    return best;
  };
  auto view = [&](std::string_view path) {
    const ApiEffectRequest request{.method = "GET", .path = std::string(path), .body = {}, .principal = {}};
    return best_ns([&] {
      if (operational_view_effect_at(store, request, path, kNowSeconds).status != 200) fail("view failed");
    });
  };
  const double dashboard = view(kDashboard);
  const double resources = view("/api/workflow/resources");
  const double timeline = view("/api/workflow/scheduler/timeline");

  const store_op::ListServerRunStatuses newest{.limit = kOperationalMaxLimit};
  const std::vector<ServerRunStatus> runs = must(store.run(newest));
  std::vector<std::string> ids;
  for (const ServerRunStatus& run : runs) ids.push_back(run.run_id);
  const double run_statuses = best_ns([&] { must(store.run(newest)); });
  LaneMessageFilter lane;
  lane.namespace_name = "workflow";
  lane.limit = kOperationalMaxLimit;
  const double lane_counts = best_ns([&] { must(store.run(store_op::CountLaneMessagesByStatus{.listing = lane})); });
  const store_op::CountFirstServerRunEvents parity{.run_ids = ids,
                                                   .limit = kOperationalDefaultLimit,
                                                   .event_types = {"workflow.parity_mismatch.v1",
                                                                   "native.parity_mismatch"}};
  const double parity_count = best_ns([&] { must(store.run(parity)); });
  const store_op::ListFirstServerRunEventFields usage{
      .run_ids = ids,
      .limit = kOperationalDefaultLimit,
      .event_type = "workflow.usage.v1",
      .last = kOperationalDefaultLimit,
      .fields = {{.path = {"usage", "total_tokens"}, .kind = PayloadFieldKind::kInteger},
                 {.path = {"usage", "input_tokens"}, .kind = PayloadFieldKind::kInteger},
                 {.path = {"usage", "output_tokens"}, .kind = PayloadFieldKind::kInteger}}};
  const double usage_amounts = best_ns([&] { must(store.run(usage)); });
  store_op::ListServerRuns first_runs;
  first_runs.limit = kOperationalDefaultLimit;
  const double process_table = best_ns([&] { must(store.run(first_runs)); });
  std::printf(R"({"dashboard": %.1f, "resources": %.1f, "timeline": %.1f, "run_statuses": %.1f, )"
              R"("lane_counts": %.1f, "parity_count": %.1f, "usage_amounts": %.1f, "process_table": %.1f, )"
              R"("runs": %zu})" "\n",
              dashboard, resources, timeline, run_statuses, lane_counts, parity_count, usage_amounts, process_table,
              runs.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: ops_views_bench fill STORE RUNS EVENTS | time STORE REPS");
  const std::string mode = argv[1];
  std::unique_ptr<DatabaseStore> store = open_store(argv[2]);
  if (mode == "fill" && argc == 5) {
    fill(*store, std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  } else if (mode == "time" && argc == 4) {
    time_views(*store, std::strtol(argv[3], nullptr, 10));
  } else {
    fail("usage: ops_views_bench fill STORE RUNS EVENTS | time STORE REPS");
  }
  return 0;
}
