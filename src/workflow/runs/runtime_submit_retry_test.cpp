/*
 * Checks the answer to a repeated run submission over a table of stored lane messages, and the
 * text of the conflict message. The rows share one run record, and outcome and body are flattened
 * to one string, so a single comparison covers both. After the table the run loses its turn node
 * for one further check; that must come last, as the rows expect the node to be there.
 */
#include "workflow/runs/runtime_submit_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace runtime_submit_retry_test {

// It has no time_budget_ms, so an answer built from it gives null for that key.
const std::string kComparison =
    R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"r1","token_budget":1,"priority_class":"p",)"
    R"("initial_state":{"a":[1,2.5]}})";

// Sets the fields that the lookup, the comparison and the answer read; the others keep their
// defaults.
ProjectedLaneMessage message(std::string id, std::optional<std::string> run_id, std::string type,
                             std::optional<std::string> payload) {
  ProjectedLaneMessage m;
  m.message_id = std::move(id);
  m.run_id = std::move(run_id);
  m.msg_type = std::move(type);
  m.payload_json = std::move(payload);
  return m;
}

std::string outcome(const RuntimeSubmitRetry& retry) {
  // There is no default label, so a compiler can warn about an outcome without a case; the last
  // return serves a value outside the enumerators.
  switch (retry.outcome) {
    case RuntimeSubmitRetry::Outcome::kNoAdmissionMessage:
      return "none";
    case RuntimeSubmitRetry::Outcome::kRefused:
      return "refused";
    case RuntimeSubmitRetry::Outcome::kIdempotent:
      return "idempotent " + compact_json(retry.body);
  }
  return "?";
}

TEST(RuntimeSubmitRetryResponse, Table) {
  ServerRun run;
  run.run_id = "r1";
  run.conversation_id = "c";
  run.workflow_id = "w";
  run.user_turn_node_id = "t";
  run.status = "running";
  const std::string idem_m1 =
      R"(idempotent {"run_id":"r1","conversation_id":"c","workflow_id":"w","turn_node_id":"t","status":"running",)"
      R"("priority_class":"p","token_budget":1,"time_budget_ms":null,"admission":"accepted","idempotent":true,)"
      R"("lane_message_id":"m1"})";
  // The members of kComparison in another order, plus the two that are removed before comparing.
  // It matches only if both are dropped and key order is ignored.
  const std::string stamped =
      R"({"initial_state":{"a":[1,2.5]},"expected_event_seq":7,"contract_version":1,"kind":"workflow.run.execute",)"
      R"("run_id":"r1","token_budget":1,"priority_class":"p","runtime_started":true})";
  struct Row {
    std::string name;
    std::vector<ProjectedLaneMessage> messages;
    std::string comparison;
    std::string outcome;
  };
  // In the first row m0 belongs to the run but has another type, so the search must pass it and
  // answer with m1. In the row with two admission messages m2 would match, yet m1 is taken and
  // refused. The rows on 1.0, the extra key and the array order each differ from kComparison in
  // one place, so the refusal must come from that difference.
  const std::vector<Row> rows{
      {"stamped by the admission and the claim, keys in another order",
       {message("m0", "r1", "workflow.step.execute", "{}"), message("m1", "r1", "workflow.run.execute", stamped)},
       kComparison, idem_m1},
      {"no messages", {}, kComparison, "none"},
      {"no message of the run",
       {message("m1", std::nullopt, "workflow.run.execute", kComparison),
        message("m2", "r2", "workflow.run.execute", kComparison)},
       kComparison, "none"},
      {"type compared exactly", {message("m1", "r1", "Workflow.run.execute", kComparison)}, kComparison, "none"},
      {"the first admission message decides",
       {message("m1", "r1", "workflow.run.execute", "{}"), message("m2", "r1", "workflow.run.execute", kComparison)},
       kComparison, "refused"},
      {"an absent payload reads as {}", {message("m1", "r1", "workflow.run.execute", std::nullopt)}, "{}",
       R"(idempotent {"run_id":"r1","conversation_id":"c","workflow_id":"w","turn_node_id":"t","status":"running",)"
       R"("priority_class":null,"token_budget":null,"time_budget_ms":null,"admission":"accepted","idempotent":true,)"
       R"("lane_message_id":"m1"})"},
      {"unparsable payload", {message("m1", "r1", "workflow.run.execute", "{")}, kComparison, "refused"},
      {"1 is not 1.0",
       {message("m1", "r1", "workflow.run.execute",
                R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"r1","token_budget":1.0,)"
                R"("priority_class":"p","initial_state":{"a":[1,2.5]}})")},
       kComparison, "refused"},
      {"a key more",
       {message("m1", "r1", "workflow.run.execute",
                R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"r1","token_budget":1,)"
                R"("priority_class":"p","initial_state":{"a":[1,2.5]},"user_id":null})")},
       kComparison, "refused"},
      {"array order matters",
       {message("m1", "r1", "workflow.run.execute",
                R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"r1","token_budget":1,)"
                R"("priority_class":"p","initial_state":{"a":[2.5,1]}})")},
       kComparison, "refused"},
      {"a payload that is no object", {message("m1", "r1", "workflow.run.execute", "[1]")}, kComparison, "refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // value() throws when a row's comparison text doesn't parse, so a typo there fails the test
    // instead of passing for a refusal.
    EXPECT_EQ(outcome(runtime_submit_retry_response(run, row.messages, parse_json(row.comparison).value())),
              row.outcome);
  }
  // A run without a turn node answers null for it.
  run.user_turn_node_id.reset();
  const RuntimeSubmitRetry retry = runtime_submit_retry_response(
      run, {message("m1", "r1", "workflow.run.execute", kComparison)}, parse_json(kComparison).value());
  // The other outcomes have a null body, so the test stops here before the result of find is
  // dereferenced.
  ASSERT_EQ(retry.outcome, RuntimeSubmitRetry::Outcome::kIdempotent);
  EXPECT_TRUE(retry.body.find("turn_node_id")->is_null());
}

TEST(RuntimeAdmissionConflictMessage, QuotesTheRunId) {
  EXPECT_EQ(runtime_admission_conflict_message("r1"), R"(run_id "r1" already exists with different admission state)");
  // The hex escape stands last because C++ would take further hex digits into it. Tab and newline
  // get short escapes, byte 1 the braced form.
  EXPECT_EQ(runtime_admission_conflict_message("a\"b\\c\nd\te\x01"),
            R"(run_id "a\"b\\c\nd\te\u{1}" already exists with different admission state)");
}

}  // namespace runtime_submit_retry_test
}  // namespace marnivole
