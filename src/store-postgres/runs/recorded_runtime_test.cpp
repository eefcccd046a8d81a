/*
 * Checks what the PostgreSQL store does when a transition is recorded again under an id it already
 * holds, and how a run's transition events are read back. The recording tests write through the
 * store, either by its operation or by record_transition inside one of its transactions, and then
 * look at the rows over the admin connection. The reading tests go the other way: admin() inserts
 * events as plain SQL, and each_transition_event must hand them back in order, inside a
 * transaction of the store. Both sides meet in the server_run_events table, so rows inserted by
 * hand must have the shape the reader expects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store-postgres/runs/run_rows.h"
#include "store-postgres/runs/test_support.h"
#include "store/recorded_transition_steps.h"

namespace marnivole {
namespace recorded_runtime_test {

using K = RecordedTransitionKind;
using pg_testing::must;
using pg_testing::scalar;
using pg_testing::frontier_token;
using pg_testing::transition_of;

// start (one pending token plan/tok-1).
RecordedRuntimeTransition start_of(std::string run = "r1") {
  // The id takes `run` before the next line moves it away; after the move the string's content is
  // unspecified. With the default run the id is start-r1, which the conflict texts below quote.
  RecordedRuntimeTransition t = transition_of(K::kStart, "start-" + run, 0, 0);
  t.run_id = std::move(run);
  t.frontier = RuntimeFrontier{};
  t.frontier->pending.push_back(frontier_token("plan", "tok-1"));
  return t;
}

class RecordedRuntimeTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<RecordedTransitionResult> apply(const RecordedRuntimeTransition& t, bool abort = false) {
    return store().run(store_op::ApplyRecordedRuntimeTransition{t, abort});
  }
  // A refusal is reported but does not stop the test: the caller gets a default result and can go
  // on without touching a missing value. The streamed error() is evaluated only when the
  // expectation fails, so it is not called on a success.
  RecordedTransitionResult applied(const RecordedRuntimeTransition& t) {
    auto result = apply(t);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? *result : RecordedTransitionResult{};
  }
  // Calls record_transition directly on the rows of one transaction, because the operation as
  // apply() uses it carries no handoff and no effect digest.
  DatabaseResult<RecordedTransitionResult> apply_with(const RecordedRuntimeTransition& t,
                                                      const RecordedTransitionWrite& write) {
    return store().transaction([&](PostgresUnitOfWork& uow) {
      PostgresRunRows rows(uow.tx(), uow.tables());
      return record_transition(rows, t, write);
    });
  }
  DatabaseResult<std::optional<RecordedRuntimeState>> read(std::string run = "r1", std::string workflow = "w1",
                                                           std::string conversation = "c1") {
    return store().run(store_op::ReadRecordedRuntimeState{run, workflow, conversation});
  }
  std::int64_t count(std::string_view table_name) {
    return scalar(admin(), "SELECT count(*) FROM " + table(table_name));
  }
  // MAX over no rows is NULL, so a run without events answers 0.
  std::int64_t latest(std::string run = "r1") {
    return scalar(admin(), "SELECT COALESCE(MAX(seq),0) FROM " + table("server_run_events") + " WHERE run_id=$1",
                  {PgParam::text(run)});
  }
  // Checks the kind of the error besides its text. A failed ASSERT returns from this helper only;
  // the calling test goes on.
  void expect_conflict(const DatabaseResult<RecordedTransitionResult>& result, std::string_view text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().get<DatabaseError::RecordedRuntimeConflict>(), nullptr);
    EXPECT_EQ(result.error().display(), "recorded runtime conflict: " + std::string(text));
  }
};

// The recordings' success paths (start, steps, terminal transitions, the
// pending cancel flag, an admitted run's first transition, repeats) are the
// shared table (store/run_recording_testing.h, run in run_control_test.cpp).

// The refusals before any write are the shared table
// (store/recorded_transition_refusal_testing.h, run in run_control_test.cpp).
TEST_F(RecordedRuntimeTest, ConflictsAndWhatTheyLeave) {
  const RecordedTransitionResult started = applied(start_of());

  // The changed start recorded with a handoff.
  RecordedTransitionWrite with_handoff;
  // The transition is the one already stored. The handoff alone makes the payload a different one,
  // and the refusal must leave one event and the latest seq as the first recording returned it.
  with_handoff.handoff = RecordedWorkerHandoff{"m", "w", "r1", "s", "c"};
  expect_conflict(apply_with(start_of(), with_handoff), R"(transition_id "start-r1" reused with different payload)");
  EXPECT_EQ(count("server_run_events"), 1);
  EXPECT_EQ(latest(), started.event_seq);
}

TEST_F(RecordedRuntimeTest, ReplaysAndEffectDigests) {
  RecordedTransitionWrite first;
  first.handoff = RecordedWorkerHandoff{"m", "w", "r1", "s", "c"};
  first.worker_effect_digest = "effect-1";
  auto started = apply_with(start_of(), first);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  RecordedTransitionWrite other_effect = first;
  // The effect digest does not count when a repeat is compared with the record: effect-2 in place
  // of effect-1 is still answered as a repeat, with the first recording's seq.
  other_effect.worker_effect_digest = "effect-2";
  auto again = apply_with(start_of(), other_effect);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(again->event_seq, started->event_seq);
  RecordedTransitionWrite other_worker = first;
  // The handoff does count: the same transition from another worker is a conflict, and so is the
  // same transition with no handoff at all.
  other_worker.handoff->claimed_by = "w2";
  expect_conflict(apply_with(start_of(), other_worker), R"(transition_id "start-r1" reused with different payload)");
  expect_conflict(apply(start_of()), R"(transition_id "start-r1" reused with different payload)");

  // A stored payload under that id that does not read fails the recording
  // with the lookup's error, before the run is looked at.
  must(admin(), "UPDATE " + table("server_run_events") +
                    R"( SET payload_json='{"transition_id":"start-r1","extra":1}')");
  // The stored text is well-formed JSON with the id being looked for, so the lookup finds the
  // event and then fails on its contents. The caller must see InvalidPayload here, not a conflict
  // and not a repeat.
  auto unreadable = apply(start_of());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().get<DatabaseError::InvalidPayload>(), nullptr) << unreadable.error().display();
}

// The state read's cases are the shared table
// (store/recorded_state_read_testing.h, run in run_control_test.cpp).

// A run's transition events are read by its run: among many other runs'
// events, the prepared read settles on one plan (through the run's index)
// instead of being planned again at every execution.
TEST_F(RecordedRuntimeTest, ARunsTransitionEventsAreReadWithAPlanForEveryRun) {
  const std::string events = table("server_run_events");
  // 20000 events over 5000 runs make four for each run: g = 1, 5001, 10001 and 15001 all go to
  // other-1. A single run is thus a tiny share of the table.
  must(admin(), "INSERT INTO " + events +
                    "(run_id,event_type,payload_json,created_at_ms) SELECT 'other-'||(g % 5000),"
                    "'workflow.recorded_transition.v1','{\"transition_id\":\"other-'||g||'\"}',0 "
                    "FROM generate_series(1, 20000) g");
  // The run.created event lies between the two transitions to show that the read filters by event
  // type as well as by run.
  must(admin(), "INSERT INTO " + events +
                    "(run_id,event_type,payload_json,created_at_ms) VALUES "
                    "('r1','workflow.recorded_transition.v1','{\"transition_id\":\"a\"}',0),"
                    "('r1','run.created','{}',0),"
                    "('r1','workflow.recorded_transition.v1','{\"transition_id\":\"b\"}',0)");
  // Gives the planner statistics on the rows just inserted, as its choice of plan rests on them.
  must(admin(), "ANALYZE " + events);
  auto read = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    PostgresRunRows rows(uow.tx(), uow.tables());
    // By default PostgreSQL plans a prepared statement anew for its first five executions and only
    // then weighs a generic plan, so fewer than six rounds could not show one. All rounds stay in
    // one transaction, hence on one session, because prepared statements belong to a session.
    for (int i = 0; i < 8; ++i) {
      std::vector<std::string> seen;
      if (auto each = rows.each_transition_event(
              "r1", [&](std::int64_t, std::string_view payload) { seen.emplace_back(payload); });
          !each) {
        return std::unexpected(std::move(each.error()));
      }
      EXPECT_EQ(seen, (std::vector<std::string>{R"({"transition_id":"a"})", R"({"transition_id":"b"})"}));
    }
    // The view lists this session's statements. The query's own text would match the first
    // pattern, so the second leaves it out. The sum of a bigint column is numeric, hence the cast,
    // and COALESCE turns no match into 0, which fails the check below.
    auto plans = uow.tx().query_one(
        "SELECT COALESCE(sum(generic_plans),0)::int8 FROM pg_prepared_statements "
        "WHERE statement LIKE 'SELECT % FROM %server_run_events% WHERE event_type=$1 AND %' "
        "AND statement NOT LIKE '%pg_prepared_statements%'");
    if (!plans) return std::unexpected(std::move(plans.error()));
    return plans->row(0).int8(0);
  });
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_GT(*read, 0);
}

TEST_F(RecordedRuntimeTest, TheIdentityConflictQuotesTheRunId) {
  // The run id is a"b\c, and the error must show its quote and backslash escaped. Only the
  // workflow differs in the read that follows (w2 against w1).
  ASSERT_TRUE(
      store().run(store_op::CreateServerRun{ServerRunCreate{"a\"b\\c", "c1", "w1", std::nullopt, "t", "queued"}}));
  auto other = read("a\"b\\c", "w2", "c1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().display(), R"(recorded runtime conflict: run identity differs for "a\"b\\c")");
}

// A transition payload above the bound of a row (payload_slices.h), between
// small ones: read in slices when its turn comes, the payload stored.
TEST_F(RecordedRuntimeTest, ALargeTransitionPayloadIsReadInItsTurn) {
  const std::string events = table("server_run_events");
  // The repeated piece is 8 bytes in UTF-8 (2 + 3 + 1, then a backslash and an n), so 600000 of
  // them make 4800000 bytes, above the bound of 4194304. The text before them is 28 bytes long, so
  // a slice of 524288 bytes ends 4 bytes into a piece, inside the three-byte character: joining
  // the slices must not depend on whole characters.
  must(admin(), "INSERT INTO " + events +
                    "(run_id,event_type,payload_json,created_at_ms) VALUES "
                    "('r1','workflow.recorded_transition.v1','{\"transition_id\":\"a\"}',0),"
                    "('r1','workflow.recorded_transition.v1','{\"transition_id\":\"big\",\"s\":\"'||"
                    "repeat('\u00e9\u20acx\\n', 600000)||'\"}',0),"
                    "('r1','workflow.recorded_transition.v1','{\"transition_id\":\"b\"}',0)");
  auto stored = admin().query_one("SELECT payload_json FROM " + events + " WHERE payload_json LIKE '%big%'");
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  const std::string big(stored->row(0).text(0).value());
  // Without this the test would still pass if the bound were raised above the payload, while
  // reading nothing in slices.
  ASSERT_GT(big.size(), static_cast<std::size_t>(kWholePayloadBytes));
  std::vector<std::string> seen;
  auto read = store().transaction([&](PostgresUnitOfWork& uow) {
    PostgresRunRows rows(uow.tx(), uow.tables());
    return rows.each_transition_event("r1",
                                      [&](std::int64_t, std::string_view payload) { seen.emplace_back(payload); });
  });
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"transition_id":"a"})", big, R"({"transition_id":"b"})"}));
}

}  // namespace recorded_runtime_test
}  // namespace marnivole
