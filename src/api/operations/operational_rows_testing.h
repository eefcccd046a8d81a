// Test support of the operator view tests: the stored rows their answer
// tables run over, written the same way on both stores, with the times fixed
// so that the answers are the same bytes on both.
//
// Runs r1 (oldest) to r5 (newest), every status spelling the views tell
// apart; usage events whose payloads take every shape the views must read as
// the JSON reader does (not JSON, not an object, members of other types,
// repeated and escaped keys, integers at and past the 64-bit limits,
// fractions, "-0", a "\u0000" escape, deep nesting), written through the
// store where it takes them and as raw rows where it refuses them; parity
// events of the counted and of the uncounted types; "workflow" lane messages
// of several statuses, conversations and runs, and one of another lane.
// Header-only; for tests.
#ifndef MARNIVOLE_API_OPERATIONS_OPERATIONAL_ROWS_TESTING_H_
#define MARNIVOLE_API_OPERATIONS_OPERATIONAL_ROWS_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/operations/operations_store_testing.h"

namespace marnivole::testing {

// The clock of every answer: the pending messages' ages are fixed by it.
inline constexpr std::int64_t kOperationalNow = 1'800'000'000;

struct OperationalEventRow {
  const char* run_id;
  const char* event_type;
  std::string payload;
  bool raw = false;  // a payload the store refuses: written behind it
};

inline std::vector<OperationalEventRow> operational_event_rows() {
  constexpr const char* kUsage = "workflow.usage.v1";
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  return {
      {"r1", "run.created", R"({"initial_state":{"blob":"aaaa"},"kind":"x"})"},
      {"r1", kUsage, R"({"usage":{"total_tokens":7},"effect_id":"e1"})"},
      {"r1", kUsage, R"({"usage":{"input_tokens":2,"output_tokens":3.5}})"},
      {"r1", kUsage, "not json", true},
      {"r1", kUsage, R"({"usage":{"input_tokens":4,"output_tokens":5}})"},
      {"r1", "native.parity_mismatch", "{}"},
      {"r1", kUsage, R"([{"usage":{"total_tokens":1}}])"},
      {"r1", kUsage, R"("usage")"},
      {"r1", kUsage, "42"},
      {"r1", kUsage, "null"},
      {"r2", "run.created", R"({"initial_state":{},"kind":"x"})"},
      {"r2", kUsage, R"({"usage":"7","effect_id":7})"},
      {"r2", kUsage, R"({"usage":[{"total_tokens":7}],"effect_id":[1]})"},
      {"r2", kUsage, R"({"usage":null,"effect_id":null})"},
      {"r2", kUsage, R"({"usage":{"total_tokens":1,"total_tokens":2},"effect_id":"a","effect_id":"b"})"},
      {"r2", kUsage, R"({"usage":{"total_tokens":5},"usage":{"input_tokens":6,"output_tokens":1}})"},
      {"r2", kUsage, R"({"\u0075sage":{"total_tokens":8},"effect_\u0069d":"esc"})"},
      {"r2", "workflow.parity_mismatch.v1", "{}"},
      {"r2", "native.parity_mismatch.v1", "{}"},
      {"r2", "workflow.parity_mismatch", "{}"},
      {"r2", "step", R"({"node":"n1","text":"hello"})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":-0,"input_tokens":1,"output_tokens":2}})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":9223372036854775807}})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":9223372036854775808,"input_tokens":3}})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":18446744073709551616,"output_tokens":4}})"},
      {"r3", kUsage, R"({"usage":{"input_tokens":-9223372036854775808,"output_tokens":-1}})"},
      {"r3", kUsage, R"({"usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":123456789012345678901234,"input_tokens":5}})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":1.0,"input_tokens":1E+2,"output_tokens":2e0}})"},
      {"r3", kUsage, R"({"usage":{"total_tokens":"9","input_tokens":{"n":1},"output_tokens":[2]}})"},
      {"r3", kUsage, R"({"effect_id":"a\u0000b","usage":{"total_tokens":3}})"},
      {"r3", kUsage, R"({"note":"\u0000","usage":{"total_tokens":4},"effect_id":"nul"})"},
      {"r4", kUsage,
       "{ \"usage\" : { \"total_tokens\" : 11 , \"model\" : \"m\\u00e9\\n\" } , \"effect_id\" : "
       "{ \"deep\" : [1, {\"a\": null}] } }"},
      {"r4", kUsage, R"({"usage.total_tokens":5,"usage":{"x":0.30000000000000004441}})"},
      {"r4", kUsage, R"({"usage":{"total_tokens":7})", true},
      {"r4", kUsage, R"({"usage":{"total_tokens":7},"x":NaN})", true},
      {"r4", kUsage, "", true},
      {"r4", kUsage, R"({"usage":{"total_tokens":12,"d":)" + deep + "}}"},
      {"r4", kUsage, "{\"usage\":{\"total_tokens\":13}}\n "},
      {"r4", kUsage, R"({"usage":{"total_tokens":14,"total_tokens":"x"}})"},
      {"r5", kUsage, "{\"usage\":{\"total_tokens\":15},\"effect_id\":\"\xc3\xa9\"}"},
      {"r5", "step", "[]"},
      {"r5", "step", "true"},
  };
}

// Writes the rows into the test's store (which must be empty).
inline void write_operational_rows(OperationsStoreTest& test) {
  struct Run {
    const char* run_id;
    const char* status;
    std::optional<std::string> result_json, error_json;
    std::optional<std::int64_t> started_at_ms, finished_at_ms;
  };
  const Run runs[] = {
      {"r1", "succeeded", R"({"answer":"done"})", std::nullopt, 1500, 1700},
      {"r2", "running", std::nullopt, std::nullopt, 2500, std::nullopt},
      {"r3", "suspended", std::nullopt, R"("halted")", std::nullopt, std::nullopt},
      {"r4", "Suspended", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"r5", "queued", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Run& run : runs) {
    test.create_run(run.run_id, "queued");
    ServerRunUpdate update;
    update.status = run.status;
    update.result_json = run.result_json;
    update.error_json = run.error_json;
    update.started_at_ms = run.started_at_ms;
    update.finished_at_ms = run.finished_at_ms;
    ASSERT_TRUE(test.store().run(store_op::UpdateServerRun{run.run_id, update}));
  }
  for (const OperationalEventRow& row : operational_event_rows()) {
    if (!row.raw) {
      test.append(row.run_id, row.event_type, row.payload);
      continue;
    }
    test.sql("INSERT INTO {server_run_events}(run_id,event_type,payload_json,created_at_ms) VALUES ('" +
             std::string(row.run_id) + "','" + row.event_type + "','" + row.payload + "',0)");
  }
  // The times the stores stamp (the store clock, the process clock) made
  // the same on both.
  test.sql("UPDATE {server_run_events} SET created_at_ms = seq * 10");
  for (int run = 1; run <= 5; ++run) {
    test.sql("UPDATE {server_runs} SET created_at_ms = " + std::to_string(1000 * run) +
             ", updated_at_ms = " + std::to_string(1000 * run + 1) + " WHERE run_id = 'r" + std::to_string(run) +
             "'");
  }

  struct Lane {
    const char* id;
    const char* status;
    const char* conversation;
    std::optional<std::string> run_id;
    std::int64_t created_at;
    std::int64_t available_at;
    const char* inbox = "i1";
    const char* namespace_name = "workflow";
  };
  const Lane lanes[] = {
      {"m1", "pending", "c1", "r1", 100, kOperationalNow + 30},
      {"m2", "dead-letter", "c1", "r3", 101, 100},
      {"m3", "claimed", "c2", "r2", 102, 100},
      {"m4", "dead-letter", "c1", std::nullopt, 103, 100},
      {"m5", "dead_letter", "c2", "r3", 104, 100},
      {"m6", "pending", "c2", "r3", 105, kOperationalNow - 50},
      {"m7", "dead-letter", "c2", "r3", 106, 100, "i2"},
      {"m8", "pending", "c1", "r5", 100, kOperationalNow},
      {"x1", "dead-letter", "c1", "r3", 100, 100, "i1", "other"},
  };
  for (const Lane& lane : lanes) {
    NewProjectedLaneMessage message;
    message.message_id = lane.id;
    message.namespace_name = lane.namespace_name;
    message.purpose = "system";
    message.inbox_id = lane.inbox;
    message.conversation_id = lane.conversation;
    message.recipient_id = "worker";
    message.sender_id = "runtime";
    message.msg_type = "task";
    message.status = lane.status;
    message.created_at = lane.created_at;
    message.available_at = lane.available_at;
    message.run_id = lane.run_id;
    message.payload_json = R"({"initial_state":{"blob":"bbbb"}})";
    message.error_json = R"({"error":"e"})";
    test.project_message(std::move(message));
  }
  test.sql("UPDATE {projected_lane_messages} SET claimed_by = 'w1', retry_count = 2 WHERE message_id = 'm3'");
  test.sql(
      "UPDATE {projected_lane_messages} SET step_id = 's7', correlation_id = 'k7', retry_count = 1 "
      "WHERE message_id = 'm7'");
}

// The requests whose answers over the rows above the tests spell out.
inline const std::vector<std::string>& operational_answer_paths() {
  static const std::vector<std::string> paths = {
      "/api/workflow/resources",
      "/api/workflow/resources?limit=1",
      "/api/workflow/resources?limit=3",
      "/api/workflow/resources?limit=20000",
      "/api/workflow/budget",
      "/api/workflow/budget?limit=0",
      "/api/workflow/budget?limit=-4",
      "/api/workflow/budget/history",
      "/api/workflow/budget/history?limit=0",
      "/api/workflow/budget/history?limit=5",
      "/api/workflow/budget/history?limit=abc",
      "/api/workflow/dead-letters",
      "/api/workflow/dead-letters?limit=1",
      "/api/workflow/dead-letters?limit=0",
      "/api/workflow/lane/progress",
      "/api/workflow/lane/progress?conversation_id=c1",
      "/api/workflow/lane/progress?run_id=r1",
      "/api/workflow/lane/progress?run_id=r3&conversation_id=c2",
      "/api/workflow/lane/progress?run_id=r3&conversation_id=c2&limit=12",
      "/api/workflow/lane/progress?run_id=r3&conversation_id=c2&limit=2",
      "/api/workflow/lane/progress?run_id=nobody&conversation_id=c1",
      "/api/workflow/lane/progress?conversation_id=c%201",
      "/api/workflow/scheduler/timeline",
      "/api/workflow/scheduler/timeline?limit=5",
      "/api/workflow/scheduler/timeline?run_id=r2&limit=3",
      "/api/workflow/scheduler/timeline?run_id=x",
      "/api/workflow/scheduler/timeline?limit=0",
      "/api/workflow/operator/dashboard",
      "/api/workflow/operator/dashboard?limit=2",
      "/api/workflow/operator/dashboard?limit=0",
      "/api/workflow/catalog/ops",
  };
  return paths;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_OPERATIONS_OPERATIONAL_ROWS_TESTING_H_
