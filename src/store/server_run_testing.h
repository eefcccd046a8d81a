// The server-run rows and run events every database store answers alike -
// create and read, updates, texts that are not JSON, the listing's filters,
// order and limit, appends and their listings - as tables each backend's test
// executable runs on its own store through its ServerRunBench. Each runner
// starts from empty run tables. Header-only; for tests.
#ifndef MARNIVOLE_STORE_SERVER_RUN_TESTING_H_
#define MARNIVOLE_STORE_SERVER_RUN_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/recorded_runtime_rules.h"
#include "store/store_operations.h"

namespace marnivole::testing {

class ServerRunBench {
 public:
  virtual ~ServerRunBench() = default;
  virtual DatabaseStore& store() = 0;
  // Runs one statement; "{name}" stands for the store's table `name`.
  virtual void sql(std::string_view statement) = 0;
  // The store's clock now, in milliseconds since the Unix epoch.
  virtual std::int64_t clock_ms() = 0;
  // The run's latest event seq as a recording reads it (0 without events).
  virtual std::int64_t latest_event_seq(std::string_view run_id) = 0;
  // The text every engine error of this store's display starts with.
  virtual std::string engine_error_prefix() = 0;
};

inline void clear_server_run_tables(ServerRunBench& bench) {
  bench.sql("DELETE FROM {server_runs}");
  bench.sql("DELETE FROM {server_run_events}");
}

// One create, then the run read back. Absent `expected`: the create fails
// with an engine error and the row read before stays.
struct RunCreateCase {
  std::string name{};
  ServerRunCreate create{};
  std::optional<ServerRun> expected{};  // its times are the create's clock
};

inline const std::vector<RunCreateCase>& run_create_cases() {
  static const std::vector<RunCreateCase> cases = {
      {"every field given", {"r1", "c1", "w1", "u1", "turn-1", "queued"},
       ServerRun{"r1", "c1", "w1", "u1", "turn-1", std::nullopt, "queued", false, std::nullopt, std::nullopt, 0, 0,
                 std::nullopt, std::nullopt}},
      {"no user", {"r2", "c1", "w1", std::nullopt, "turn-1", "queued"},
       ServerRun{"r2", "c1", "w1", std::nullopt, "turn-1", std::nullopt, "queued", false, std::nullopt,
                 std::nullopt, 0, 0, std::nullopt, std::nullopt}},
      {"quotes, non-ASCII and empty texts", {"q'\"é", "c'1", "w\\1", "", "", ""},
       ServerRun{"q'\"é", "c'1", "w\\1", "", "", std::nullopt, "", false, std::nullopt, std::nullopt, 0, 0,
                 std::nullopt, std::nullopt}},
      {"a taken run id", {"r1", "other", "w1", "u1", "turn-1", "queued"}, std::nullopt},
  };
  return cases;
}

inline void run_run_create_cases(ServerRunBench& bench) {
  clear_server_run_tables(bench);
  DatabaseStore& store = bench.store();
  EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value(), std::nullopt);
  for (const RunCreateCase& c : run_create_cases()) {
    SCOPED_TRACE(c.name);
    const std::optional<ServerRun> before = store.run(store_op::GetServerRun{c.create.run_id}).value();
    const std::int64_t from = bench.clock_ms();
    auto created = store.run(store_op::CreateServerRun{c.create});
    const std::int64_t to = bench.clock_ms();
    const std::optional<ServerRun> row = store.run(store_op::GetServerRun{c.create.run_id}).value();
    if (!c.expected) {
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(created.error().is<DatabaseError::Engine>()) << created.error().display();
      EXPECT_TRUE(created.error().display().starts_with(bench.engine_error_prefix())) << created.error().display();
      EXPECT_EQ(row, before);
      continue;
    }
    ASSERT_TRUE(created.has_value()) << created.error().display();
    ASSERT_TRUE(row.has_value());
    EXPECT_GE(row->created_at_ms, from);
    EXPECT_LE(row->created_at_ms, to);
    ServerRun expected = *c.expected;
    expected.created_at_ms = expected.updated_at_ms = row->created_at_ms;
    EXPECT_EQ(row, expected);
  }
}

// One update of a run, then the run read back: everything but the flag and
// the identity is replaced (an absent optional clears), an absent flag keeps
// the stored one. A run that does not exist is no error and gets no row.
struct RunUpdateCase {
  std::string name{};
  std::string run_id = "r1";
  ServerRunUpdate update{};
  std::optional<ServerRun> expected{};  // its created_at is the create's, updated_at the update's clock
};

// An update of the status and the flag alone.
inline ServerRunUpdate status_test_update(std::string status, std::optional<bool> cancel_requested = std::nullopt) {
  ServerRunUpdate update;
  update.status = std::move(status);
  update.cancel_requested = cancel_requested;
  return update;
}

inline ServerRun update_test_row(std::optional<std::string> assistant, std::string status, bool cancel,
                                 std::optional<std::string> result, std::optional<std::string> error,
                                 std::optional<std::int64_t> started, std::optional<std::int64_t> finished) {
  return ServerRun{"r1",   "c1",   "w1", "u1", "turn-1", std::move(assistant), std::move(status), cancel,
                   std::move(result), std::move(error), 0, 0, started, finished};
}

inline const std::vector<RunUpdateCase>& run_update_cases() {
  static const std::vector<RunUpdateCase> cases = {
      {"every field", "r1", {"running", "a1", R"({"ok":1})", R"(["e"])", 10, 20, true},
       update_test_row("a1", "running", true, R"({"ok":1})", R"(["e"])", 10, 20)},
      {"everything absent: cleared, the flag kept", "r1", status_test_update("x"),
       update_test_row(std::nullopt, "x", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"the flag cleared", "r1", status_test_update("x", false),
       update_test_row(std::nullopt, "x", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"the flag set, texts kept as given", "r1",
       [] {
         ServerRunUpdate update = status_test_update("y", true);
         update.result_json = R"({ "é" : [1, 2] })";
         update.error_json = "[]";
         return update;
       }(),
       update_test_row(std::nullopt, "y", true, R"({ "é" : [1, 2] })", "[]", std::nullopt, std::nullopt)},
      {"a run that does not exist", "nobody", status_test_update("x"), std::nullopt},
  };
  return cases;
}

inline void run_run_update_cases(ServerRunBench& bench) {
  clear_server_run_tables(bench);
  DatabaseStore& store = bench.store();
  ASSERT_TRUE(store.run(store_op::CreateServerRun{{"r1", "c1", "w1", "u1", "turn-1", "queued"}}));
  const std::int64_t created_at = store.run(store_op::GetServerRun{"r1"}).value()->created_at_ms;
  for (const RunUpdateCase& c : run_update_cases()) {
    SCOPED_TRACE(c.name);
    const std::int64_t from = bench.clock_ms();
    auto updated = store.run(store_op::UpdateServerRun{c.run_id, c.update});
    const std::int64_t to = bench.clock_ms();
    ASSERT_TRUE(updated.has_value()) << updated.error().display();
    const std::optional<ServerRun> row = store.run(store_op::GetServerRun{c.run_id}).value();
    if (!c.expected) {
      EXPECT_EQ(row, std::nullopt);
      continue;
    }
    ASSERT_TRUE(row.has_value());
    EXPECT_GE(row->updated_at_ms, from);
    EXPECT_LE(row->updated_at_ms, to);
    ServerRun expected = *c.expected;
    expected.created_at_ms = created_at;
    expected.updated_at_ms = row->updated_at_ms;
    EXPECT_EQ(row, expected);
  }
  // Any flag stored other than 0 reads as set.
  for (const char* flag : {"2", "-1", "0"}) {
    bench.sql(std::string("UPDATE {server_runs} SET cancel_requested=") + flag);
    EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value()->cancel_requested, std::string(flag) != "0") << flag;
  }
}

// A text that is not JSON, refused as an invalid payload before anything is
// written: a run event's payload, a run's result or errors.
struct NotJsonCase {
  std::string name{};
  std::string text{};
  enum class Field { kEventPayload, kResult, kErrors } field = Field::kEventPayload;
};

inline const std::vector<NotJsonCase>& not_json_cases() {
  using F = NotJsonCase::Field;
  static const std::vector<NotJsonCase> cases = {
      {"event payload: a word", "not json", F::kEventPayload},
      {"event payload: empty", "", F::kEventPayload},
      {"event payload: two documents", "{} {}", F::kEventPayload},
      {"event payload: cut short", "{\"a\":", F::kEventPayload},
      {"result: an open object", "{", F::kResult},
      {"result: empty", "", F::kResult},
      {"errors: an open array", "[1,", F::kErrors},
      {"errors: two documents", "1 2", F::kErrors},
  };
  return cases;
}

inline void run_not_json_cases(ServerRunBench& bench) {
  clear_server_run_tables(bench);
  DatabaseStore& store = bench.store();
  ASSERT_TRUE(store.run(store_op::CreateServerRun{{"r1", "c1", "w1", "u1", "turn-1", "queued"}}));
  const std::optional<ServerRun> row = store.run(store_op::GetServerRun{"r1"}).value();
  for (const NotJsonCase& c : not_json_cases()) {
    SCOPED_TRACE(c.name);
    DatabaseResult<void> refused;
    if (c.field == NotJsonCase::Field::kEventPayload) {
      auto appended = store.run(store_op::AppendServerRunEvent{"r1", "note", c.text});
      if (!appended) refused = std::unexpected(std::move(appended.error()));
    } else {
      ServerRunUpdate update = status_test_update("s");
      (c.field == NotJsonCase::Field::kResult ? update.result_json : update.error_json) = c.text;
      refused = store.run(store_op::UpdateServerRun{"r1", update});
    }
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<DatabaseError::InvalidPayload>()) << refused.error().display();
    EXPECT_EQ(store.run(store_op::GetServerRun{"r1"}).value(), row);
    EXPECT_EQ(bench.latest_event_seq("r1"), 0);
  }
}

// The listing over runs a (c1, w1, queued, created at 100), b (c2, w1,
// queued, 100), c (c1, w2, done, 200) and d (c1, w2, "", 50): newest first,
// equal times by run_id descending.
struct RunListingCase {
  std::optional<std::string> status{};
  std::optional<std::string> workflow{};
  std::optional<std::string> conversation{};
  std::uint64_t limit = 100;
  std::vector<std::string> ids{};
};

inline const std::vector<RunListingCase>& run_listing_cases() {
  static const std::vector<RunListingCase> cases = {
      {.ids = {"c", "b", "a", "d"}},
      {.limit = 2, .ids = {"c", "b"}},
      {.limit = 0, .ids = {}},
      {.limit = std::numeric_limits<std::uint64_t>::max(), .ids = {"c", "b", "a", "d"}},
      {.status = "queued", .conversation = "c1", .ids = {"a"}},
      {.workflow = "w2", .ids = {"c", "d"}},
      {.status = "done", .workflow = "w2", .conversation = "c1", .ids = {"c"}},
      {.status = "", .ids = {"d"}},
      {.status = "Queued", .ids = {}},
      {.workflow = "w2", .limit = 1, .ids = {"c"}},
      {.conversation = "nowhere", .ids = {}},
  };
  return cases;
}

inline void run_run_listing_cases(ServerRunBench& bench) {
  clear_server_run_tables(bench);
  DatabaseStore& store = bench.store();
  EXPECT_TRUE(store.run(store_op::ListServerRuns{}).value().empty());
  const struct {
    const char* id;
    const char* conversation;
    const char* workflow;
    const char* status;
    int created_at;
  } runs[] = {{"a", "c1", "w1", "queued", 100},
              {"b", "c2", "w1", "queued", 100},
              {"c", "c1", "w2", "done", 200},
              {"d", "c1", "w2", "", 50}};
  for (const auto& r : runs) {
    ASSERT_TRUE(store.run(store_op::CreateServerRun{{r.id, r.conversation, r.workflow, "u1", "turn-1", "queued"}}));
    ASSERT_TRUE(store.run(store_op::UpdateServerRun{r.id, status_test_update(r.status)}));
    bench.sql("UPDATE {server_runs} SET created_at_ms=" + std::to_string(r.created_at) + " WHERE run_id='" + r.id +
              "'");
  }
  for (const RunListingCase& c : run_listing_cases()) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status.value_or("-") << ", workflow "
                                      << c.workflow.value_or("-") << ", conversation "
                                      << c.conversation.value_or("-") << ", limit " << c.limit);
    auto listed = store.run(store_op::ListServerRuns{c.status, c.workflow, c.conversation, c.limit});
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    std::vector<std::string> ids;
    for (const ServerRun& run : *listed) ids.push_back(run.run_id);
    EXPECT_EQ(ids, c.ids);
  }
}

// A run's events after a seq, at most `limit`: the seqs by their place among
// A's three events (1 the first; 0 before the first, 4 past the last).
struct RunEventListingCase {
  std::string run_id = "A";
  int after = 0;  // place of the seq listed after; -1: a negative seq
  std::uint64_t limit = 500;
  std::vector<int> places{};
};

inline const std::vector<RunEventListingCase>& run_event_listing_cases() {
  static const std::vector<RunEventListingCase> cases = {
      {.places = {1, 2, 3}},
      {.after = -1, .places = {1, 2, 3}},
      {.after = 1, .places = {2, 3}},
      {.after = 3, .places = {}},
      {.after = 4, .places = {}},
      {.limit = 0, .places = {}},
      {.limit = 1, .places = {1}},
      {.limit = 2, .places = {1, 2}},
      {.limit = std::numeric_limits<std::uint64_t>::max(), .places = {1, 2, 3}},
      {.run_id = "nobody", .places = {}},
  };
  return cases;
}

// Appends to two runs in turn, the listings of one of them, and which
// recorded transitions a transition id admits.
inline void run_run_event_cases(ServerRunBench& bench) {
  clear_server_run_tables(bench);
  DatabaseStore& store = bench.store();
  EXPECT_EQ(bench.latest_event_seq("A"), 0);
  const auto append = [&](std::string run, std::string type, std::string payload) {
    const std::int64_t from = bench.clock_ms();
    auto event = store.run(store_op::AppendServerRunEvent{run, type, payload});
    const std::int64_t to = bench.clock_ms();
    EXPECT_TRUE(event.has_value()) << event.error().display();
    if (!event) return ServerRunEvent{};
    // What it stored, the payload as given.
    EXPECT_EQ(event->run_id, run);
    EXPECT_EQ(event->event_type, type);
    EXPECT_EQ(event->payload_json, payload);
    EXPECT_GE(event->created_at_ms, from);
    EXPECT_LE(event->created_at_ms, to);
    EXPECT_EQ(bench.latest_event_seq(run), event->seq);
    return *event;
  };
  const ServerRunEvent a1 = append("A", "run.created", "{}");
  const ServerRunEvent b1 = append("B", "run.created", "{}");
  const ServerRunEvent a2 = append("A", "workflow.usage.v1", R"({ "kept" : "as is", "é": 1 })");
  const ServerRunEvent a3 = append("A", "workflow.trace.v1", "[]");
  EXPECT_LT(a1.seq, b1.seq);
  EXPECT_LT(b1.seq, a2.seq);
  EXPECT_LT(a2.seq, a3.seq);
  EXPECT_EQ(bench.latest_event_seq("B"), b1.seq);
  EXPECT_EQ(bench.latest_event_seq("nobody"), 0);

  const ServerRunEvent* const a[] = {&a1, &a2, &a3};
  for (const RunEventListingCase& c : run_event_listing_cases()) {
    const std::int64_t after = c.after < 0    ? -5
                               : c.after == 0 ? 0
                               : c.after > 3  ? a3.seq + 100
                                              : a[c.after - 1]->seq;
    SCOPED_TRACE(::testing::Message() << c.run_id << " after place " << c.after << ", limit " << c.limit);
    auto listed = store.run(store_op::ListServerRunEvents{c.run_id, after, c.limit});
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    std::vector<ServerRunEvent> expected;
    for (const int place : c.places) expected.push_back(*a[place - 1]);
    EXPECT_EQ(*listed, expected);
  }

  // One recorded transition per transition id, across runs; an event of
  // another type, or one without an id, never collides.
  const std::string type(kRecordedTransitionEventType);
  const std::string t1 = R"({"transition_id":"t1"})";
  append("A", type, t1);
  for (const char* run : {"A", "B"}) {
    SCOPED_TRACE(run);
    auto twice = store.run(store_op::AppendServerRunEvent{run, type, t1});
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().is<DatabaseError::Engine>()) << twice.error().display();
  }
  append("B", "note", t1);
  for (const char* payload : {"{}", "{}", R"({"transition_id":null})", R"({"transition_id":null})", "[]"}) {
    append("A", type, payload);
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_SERVER_RUN_TESTING_H_
