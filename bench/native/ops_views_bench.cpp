// Times the operational views' stage for bench/ops_views.py: the loading of
// runs, lane messages and run events, and the view built from them.
//
//   ops_views_bench fill STORE RUNS EVENTS   writes RUNS runs with EVENTS run
//                                            events each (every tenth a
//                                            "workflow.usage.v1" event) and
//                                            RUNS "workflow" lane messages
//                                            (every tenth a dead letter), in
//                                            one transaction
//   ops_views_bench time STORE REPS          on a filled store, REPS times each
//                                            step of the dashboard request
//
// STORE is sqlite:PATH (a database file) or pg:SCHEMA (the schema base on
// the server named by MARNIVOLE_PG_DSN; its tables are created when
// missing). `time` prints one JSON object of nanoseconds per call, each the
// best of REPS: "stage" (loading and view, as the service runs the
// request), "load" (the three reads), "runs", "lanes" and "one_call" (each
// read alone; "one_call" is the events of every listed run in one
// ListFirstServerRunEvents call, as the stage reads them), "events" (the
// same events with one ListServerRunEvents query per run) and
// "first_events" (that loop with the limit 1: the fixed cost of the per-run
// queries), "view" (the dashboard built from loaded lists and written as
// text), and "events_loaded", the number of events one load reads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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

void time_stage(DatabaseStore& store, long reps) {
  const ApiEffectRequest request{.method = "GET", .path = std::string(kDashboard), .body = {}, .principal = {}};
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
  const OperationalLists lists = must(load_operational_lists(store, request.path));
  const double stage = best_ns([&] {
    if (operational_view_effect(store, request, kDashboard).status != 200) fail("dashboard failed");
  });
  const double load = best_ns([&] { must(load_operational_lists(store, request.path)); });
  store_op::ListServerRuns run_query;
  run_query.limit = kOperationalMaxLimit;
  const double runs = best_ns([&] { must(store.run(run_query)); });
  store_op::ListProjectedLaneMessages lane_query;
  lane_query.filter.namespace_name = "workflow";
  lane_query.filter.limit = kOperationalMaxLimit;
  lane_query.filter.newest_first = false;
  const double lanes = best_ns([&] { must(store.run(lane_query)); });
  auto per_run_events = [&](std::uint64_t limit) {
    for (const ServerRun& run : lists.runs) {
      must(store.run(store_op::ListServerRunEvents{.run_id = run.run_id, .after_seq = 0, .limit = limit}));
    }
  };
  const double events = best_ns([&] { per_run_events(kOperationalDefaultLimit); });
  const double first_events = best_ns([&] { per_run_events(1); });
  store_op::ListFirstServerRunEvents one_call{.run_ids = {}, .limit = kOperationalDefaultLimit};
  for (const ServerRun& run : lists.runs) one_call.run_ids.push_back(run.run_id);
  const double one_call_events = best_ns([&] { must(store.run(one_call)); });
  const double view = best_ns([&] {
    if (operational_effect(request, kDashboard, lists, kNowSeconds).body.empty()) fail("empty dashboard");
  });
  std::printf(R"({"stage": %.1f, "load": %.1f, "runs": %.1f, "lanes": %.1f, "events": %.1f, "first_events": %.1f, )"
              R"("one_call": %.1f, "view": %.1f, )"
              R"("events_loaded": %zu})" "\n",
              stage, load, runs, lanes, events, first_events, one_call_events, view, lists.events.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: ops_views_bench fill STORE RUNS EVENTS | time STORE REPS");
  const std::string mode = argv[1];
  std::unique_ptr<DatabaseStore> store = open_store(argv[2]);
  if (mode == "fill" && argc == 5) {
    fill(*store, std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  } else if (mode == "time" && argc == 4) {
    time_stage(*store, std::strtol(argv[3], nullptr, 10));
  } else {
    fail("usage: ops_views_bench fill STORE RUNS EVENTS | time STORE REPS");
  }
  return 0;
}
