#include "api/runs/run_submission.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/capabilities/capability_testing.h"
#include "api/runs/runtime_claim.h"
#include "api/runs/runtime_lane_testing.h"
#include "api/runs/runtime_results.h"
#include "json/unicode_text.h"
#include "store/store_testing.h"

namespace marnivole {
namespace run_submission_test {

using testing::random_letters;

constexpr const char* kAdmissionLockSql = "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";

// What a connection sent while it was traced, from the admission lock on:
// round trips (each ends with a Sync or a simple Query) and statements
// (Execute or simple Query messages). The lock is its statement's Parse, or
// the Bind of a name the connection prepared it under (`lock_names`, which
// gains the names parsed here).
struct LockedTraffic {
  int round_trips = 0;
  int statements = 0;
  bool prepared_before = false;  // the lock ran by a name prepared earlier
};

LockedTraffic traffic_from_admission_lock(const std::string& trace, std::set<std::string>& lock_names) {
  const std::string lock_text = std::string("\"") + kAdmissionLockSql + "\"";
  LockedTraffic traffic;
  bool locked = false;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string_view line(trace.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with("F\t")) continue;
    // The statement name is the first quoted field of a Parse, the second
    // of a Bind.
    auto quoted = [&](int index) -> std::string_view {
      std::size_t at = 0;
      for (int i = 0; i <= index; ++i) {
        at = line.find('"', at);
        if (at == std::string_view::npos) return {};
        const std::size_t close = line.find('"', at + 1);
        if (close == std::string_view::npos) return {};
        if (i == index) return line.substr(at + 1, close - at - 1);
        at = close + 1;
      }
      return {};
    };
    if (line.find("\tParse\t") != std::string_view::npos && line.find(lock_text) != std::string_view::npos) {
      if (!quoted(0).empty()) lock_names.insert(std::string(quoted(0)));
      locked = true;
    }
    if (!locked && line.find("\tBind\t") != std::string_view::npos && lock_names.contains(std::string(quoted(1)))) {
      traffic.prepared_before = true;
      locked = true;
    }
    if (!locked) continue;
    const bool query = line.find("\tQuery\t") != std::string_view::npos;
    if (query || line.find("\tExecute\t") != std::string_view::npos) ++traffic.statements;
    if (query || line.ends_with("\tSync")) ++traffic.round_trips;
  }
  return traffic;
}

class RunSubmissionTest : public testing::RuntimeLaneTest {
 protected:
  // Submission stamps its message with the wall clock: the SQLite clock
  // moves an hour past it, so that every message submitted is due.
  void SetUp() override {
    RuntimeLaneTest::SetUp();
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    set_now(wall.count() + 3600);
  }

  ApiEffectResponse submit(const std::string& run_id, std::string_view fields, std::string_view conversation = "c") {
    std::string body =
        R"({"run_id":")" + run_id + R"(","workflow_id":"wf","conversation_id":")" + std::string(conversation) + "\"";
    if (!fields.empty()) body += "," + std::string(fields);
    body += "}";
    return testing::as_served(testing::effect_request("POST", "/api/workflow/runs", "{}", body),
                              submit_runtime_run(store(), 1000, body));
  }

  // Claims and reports success for every item until the lane hands out
  // nothing more; a report the store refuses leaves its item claimed.
  void drain_lane() {
    for (int round = 0; round < 20; ++round) {
      auto work = store().transaction(
          [&](UnitOfWork& uow) { return claim_runtime_work_in(uow, "w1", 10, 600, std::nullopt, kClaimAnswerBytes); });
      ASSERT_TRUE(work.has_value()) << work.error().display();
      if (work->empty()) return;
      for (const RuntimeClaimedWork& item : *work) {
        RecordedWorkerHandoff handoff{item.message_id, item.claimed_by, item.run_id, item.step_id.value_or(""),
                                      item.correlation_id.value_or("")};
        RecordedWorkerSuccessEffect effect;
        effect.contract_version = 1;
        effect.effect_id = "fx-" + item.message_id;
        effect.status = RuntimeWorkerEffectStatus::kSuccess;
        (void)store().transaction([&](UnitOfWork& uow) {
          return apply_runtime_result_in(uow, handoff, std::nullopt, effect, [this] { return now(); });
        });
      }
    }
    FAIL() << "the lane did not drain";
  }

  std::optional<ServerRun> run_row(const std::string& run_id) {
    return store().run(store_op::GetServerRun{run_id}).value();
  }
};

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A run's runtime fields, the runtime keys of its initial state and the
// texts it records: each body is refused at the door when its start could
// never be recorded (by the reducer on both stores; on PostgreSQL also a
// text the database cannot hold, which SQLite admits), and otherwise runs
// and leaves the lane to the run submitted after it, which succeeds.
TEST_P(RunSubmissionTest, ARunTheLaneCouldNeverStartIsRefusedAndNoneBlocksTheNext) {
  const bool postgres = GetParam() == DatabaseBackend::kPostgres;
  const auto on_postgres = [postgres](std::string refusal) -> std::optional<std::string> {
    return postgres ? std::optional(std::move(refusal)) : std::nullopt;
  };
  const auto nul = [&](std::string_view field) {
    return on_postgres(std::string(field) + " must not contain U+0000 (a PostgreSQL text cannot hold it)");
  };
  const auto too_long = [&](std::string_view field, std::size_t size) {
    return on_postgres(std::string(field) + " is too long for the PostgreSQL store (" + std::to_string(size) +
                       " bytes, at most 1024)");
  };
  struct Case {
    std::string fields;
    std::optional<std::string> refusal;  // none: admitted
    std::string run_id = {};             // "": bad{i}
    std::string conversation = "c";
    // Once the lane is drained: the admitted run's status (unread when empty).
    std::string admitted_status = {};
  };
  const Case cases[] = {
      {R"("initial_state":{"_rt_routes":"zz"})",
       R"(run cannot be started: cannot encode recorded runtime JSON: invalid type: string "zz", expected a sequence)"},
      {R"("initial_state":{"_rt_routes":[{"bogus":1}]})",
       "run cannot be started: cannot encode recorded runtime JSON: unknown field `bogus`, expected one of "
       "`edge_id`, `source_node_id`, `target_node_id`, `aliases`, `join_mask`, `predicate`, `multiplicity`, "
       "`is_default`, `priority`, `source_fanout`"},
      {R"("initial_state":{"_rt_routes":{}})",
       "run cannot be started: cannot encode recorded runtime JSON: invalid type: map, expected a sequence"},
      {R"("join_node_ids":["x","x"])",
       R"(run cannot be started: recorded runtime frontier join_node_ids is invalid: duplicate join node "x")"},
      {R"("join_node_ids":[""])", "run cannot be started: recorded runtime frontier.join_node_ids must not be empty"},
      {R"("start_join_mask":-1)",
       "run cannot be started: recorded runtime frontier pending/suspended is invalid: mask must be non-negative"},
      {R"("start_join_mask":-9223372036854775808,"join_node_ids":["j"])",
       "run cannot be started: recorded runtime frontier pending/suspended is invalid: mask must be non-negative"},
      // The graph's routes replace a state's table; other runtime keys are
      // written by the admission or not read by a start.
      {R"("initial_state":{"_rt_routes":"zz"},"runtime_routes":[{"source_node_id":"start","target_node_id":"end"}])",
       std::nullopt},
      {R"("initial_state":{"_rt_routes":[]})", std::nullopt},
      {R"("initial_state":{"_rt_routes":[{"source_node_id":"start","target_node_id":"end"}]})", std::nullopt},
      {R"("initial_state":{"_rt_join":"zz","_rt_node_ops":7,"_rt_worker_protocol":[1],"_deps":null})", std::nullopt},
      {R"("join_node_ids":["x","y"],"start_join_mask":9223372036854775807)", std::nullopt, "", "c", "running"},
      {R"("start_node_id":"  ")", std::nullopt},
      // Texts the run records: U+0000 in any of them, at any depth, and ids
      // an index of the run's rows could not hold.
      {R"("initial_state":{"x":"a\u0000b"})", nul("initial_state.x")},
      {R"("initial_state":{"k\u0000":1})", nul("a key of initial_state")},
      {R"("runtime_routes":[{"source_node_id":"start","target_node_id":"e\u0000"}])",
       nul("runtime_routes[0].target_node_id")},
      {R"("node_ops":{"start":"o\u0000"})", nul("node_ops.start")},
      {R"("join_node_ids":["j\u0000"])", nul("join_node_ids[0]")},
      {R"("user_id":"u\u0000")", nul("user_id")},
      {R"("priority_class":"p\u0000")", nul("priority_class")},
      {"", too_long("run_id", 3000), random_letters(3000, 1)},
      {"", too_long("conversation_id", 3000), "", random_letters(3000, 2)},
      {"", too_long("run_id", 1025), " " + random_letters(1025, 3) + " "},
      // The longest ids, together (they share the key of the run's
      // projections), and multi-byte: admitted and run on both stores.
      {"", std::nullopt, random_letters(1024, 4), random_letters(1024, 5), "succeeded"},
      {"", std::nullopt, repeated("\u00e9", 512), "c", "succeeded"},
      {"", too_long("run_id", 1026), repeated("\u00e9", 513)},  // 513 characters, 1026 bytes
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string bad = c.run_id.empty() ? "bad" + std::to_string(i) : c.run_id;
    const std::string good = "good" + std::to_string(i);
    const ApiEffectResponse answer = submit(bad, c.fields, c.conversation);
    if (c.refusal) {
      EXPECT_EQ(answer.status, 422) << c.fields;
      EXPECT_EQ(answer.body, effect_error(422, "MARNIVOLE_INVALID_REQUEST", *c.refusal).body) << c.fields;
      EXPECT_FALSE(run_row(bad).has_value()) << c.fields;
    } else {
      EXPECT_EQ(answer.status, 202) << c.fields << ": " << answer.body;
    }
    ASSERT_EQ(submit(good, "").status, 202);
    drain_lane();
    EXPECT_EQ(run_row(good)->status, "succeeded") << c.fields;
    if (!c.admitted_status.empty()) {
      EXPECT_EQ(run_row(std::string(trim_unicode_white_space(bad)))->status, c.admitted_status) << c.fields;
    }
  }
}

// The admission lock serialises every admission of a store: on PostgreSQL
// what runs under it is few round trips. An accepted run: the lock with the
// run lookup, the queue count, the run with its event, the message with the
// commit. A full queue: the lock with the lookup, the count, the commit.
// Round trips are a PostgreSQL matter: this runs on that backend alone.
class PostgresRunSubmissionTest : public RunSubmissionTest {};

TEST_P(PostgresRunSubmissionTest, TheAdmissionLockIsHeldForFewRoundTrips) {
  PostgresStore& postgres = *postgres_store();
  struct Case {
    const char* run_id;
    std::uint64_t max_queue;
    int status;
    int round_trips;
    int statements;
  };
  const Case cases[] = {
      {"accepted", 1000, 202, 4, 8},
      {"rejected", 1, 429, 3, 4},
  };
  // Per server session: the names the lock is prepared under.
  std::map<int, std::set<std::string>> lock_names;
  // Rounds until the pool's connections have prepared the statements: the
  // counts are the same whether a prepare rides along or not.
  bool measured_prepared = false;
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      // Every connection the pool may hand out is traced, each on its own.
      struct Traced {
        int pid = 0;
        char* text = nullptr;
        std::size_t size = 0;
        FILE* file = nullptr;
      };
      std::vector<Traced> traced(4);
      {
        std::vector<PooledConnection> held;
        for (Traced& t : traced) {
          auto connection = postgres.client();
          ASSERT_TRUE(connection.has_value()) << connection.error().display();
          t.pid = (*connection)->backend_pid();
          t.file = open_memstream(&t.text, &t.size);
          ASSERT_NE(t.file, nullptr);
          PQtrace((*connection)->native(), t.file);
          PQsetTraceFlags((*connection)->native(), PQTRACE_SUPPRESS_TIMESTAMPS);
          held.push_back(std::move(*connection));
        }
      }
      const std::string run_id = c.run_id + std::to_string(round);
      const std::string body = R"({"run_id":")" + run_id + R"(","workflow_id":"wf","conversation_id":"c"})";
      const ApiEffectResponse answer = submit_runtime_run(store(), c.max_queue, body);
      {
        std::vector<PooledConnection> held;
        for (int i = 0; i < 4; ++i) {
          auto connection = postgres.client();
          ASSERT_TRUE(connection.has_value());
          PQuntrace((*connection)->native());
          held.push_back(std::move(*connection));
        }
      }
      EXPECT_EQ(answer.status, c.status) << answer.body;
      LockedTraffic traffic;
      std::string all;
      for (Traced& t : traced) {
        std::fclose(t.file);
        const std::string text(t.text, t.size);
        std::free(t.text);
        const LockedTraffic one = traffic_from_admission_lock(text, lock_names[t.pid]);
        traffic.round_trips += one.round_trips;
        traffic.statements += one.statements;
        measured_prepared = measured_prepared || one.prepared_before;
        all += text;
      }
      EXPECT_EQ(traffic.round_trips, c.round_trips) << run_id << "\n" << all;
      EXPECT_EQ(traffic.statements, c.statements) << run_id;
    }
  }
  EXPECT_TRUE(measured_prepared);
}

INSTANTIATE_TEST_SUITE_P(Stores, RunSubmissionTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);
INSTANTIATE_TEST_SUITE_P(Stores, PostgresRunSubmissionTest, ::testing::Values(DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace run_submission_test
}  // namespace marnivole
