/*
 * Tests the runtime request bodies in two stages. Tables of raw JSON text go through
 * read_runtime_request, and each result is compared with the record written back or with the exact
 * refusal and its position. Later tests build records in memory and hand them to the checks that
 * follow a read. Reading settles shape and type, not sense: a claim with limit 0 reads well in its
 * table and is refused by claim_request_refusal further down. Expected texts are spelled out, so a
 * changed key, key order, default or message shows up as a failure.
 */
#include "workflow/runs/runtime_requests.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json_record_testing.h"

namespace marnivole {
namespace runtime_requests_test {

using testing::at;

// One table row: a body and the single string its reading must come to. The leading = marks a
// record, so success and refusal share one comparison without being mistaken for each other.
struct BodyRow {
  std::string body;
  std::string outcome;  // "=<record written back>" or the reader's message
};

// Reads each body as a T the way the endpoints do and compares the outcome.
template <class T>
void check_bodies(const std::vector<BodyRow>& rows) {
  for (const BodyRow& row : rows) {
    // Rows share the assertion below, so a failure would point at the same line for whichever row
    // broke; the trace adds the body that caused it.
    SCOPED_TRACE(row.body);
    auto read = read_runtime_request<T>(row.body);
    // The error is taken when there is no value, since error() on an expected that holds a value
    // is undefined.
    EXPECT_EQ(read ? testing::written(*read) : read.error(), row.outcome);
  }
}

// The tail of the unknown-key refusal. It lists the keys in declaration order, so adding, renaming
// or moving a key of RuntimeSubmitRun means changing this text and the written records below.
const std::string kSubmitKeys =
    "expected one of `run_id`, `workflow_id`, `conversation_id`, `turn_node_id`, `user_id`, `initial_state`, "
    "`priority_class`, `token_budget`, `time_budget_ms`, `runtime_kind`, `join_node_ids`, `start_join_mask`, "
    "`runtime_routes`, `start_node_id`, `node_ops`";

// The record that results when workflow_id "w" and conversation_id "c" are the sole values given.
// Absent optionals are written as null, and the other keys show their defaults.
const std::string kSubmitDefaults =
    R"(={"run_id":null,"workflow_id":"w","conversation_id":"c","turn_node_id":null,"user_id":null,)"
    R"("initial_state":{},"priority_class":"foreground","token_budget":null,"time_budget_ms":null,)"
    R"("runtime_kind":"sync","join_node_ids":[],"start_join_mask":0,"runtime_routes":[],"start_node_id":null,)"
    R"("node_ops":{}})";

// The first three bodies must give the same record: keys left out, optional keys given as null in
// another order with white space around, and a short array whose missing tail takes the defaults.
// The later rows show that empty strings and negative numbers are kept as given, that
// initial_state keeps its key order ("z" before "a") where node_ops sorts, and that a route naming
// just its two nodes is filled with the route's own defaults.
TEST(RuntimeSubmitRunReading, DefaultsNullsAndShapes) {
  check_bodies<RuntimeSubmitRun>({
      {R"({"workflow_id":"w","conversation_id":"c"})", kSubmitDefaults},
      {" \n{\"conversation_id\":\"c\",\"workflow_id\":\"w\",\"run_id\":null,\"token_budget\":null}\t", kSubmitDefaults},
      {R"([null,"w","c"])", kSubmitDefaults},
      {R"({"workflow_id":"w","conversation_id":"c","initial_state":{"z":1,"a":{"b":[]}},"priority_class":"",)"
       R"("runtime_kind":"","run_id":" r ","token_budget":-5,"time_budget_ms":9223372036854775807})",
       R"(={"run_id":" r ","workflow_id":"w","conversation_id":"c","turn_node_id":null,"user_id":null,)"
       R"("initial_state":{"z":1,"a":{"b":[]}},"priority_class":"","token_budget":-5,)"
       R"("time_budget_ms":9223372036854775807,"runtime_kind":"","join_node_ids":[],"start_join_mask":0,)"
       R"("runtime_routes":[],"start_node_id":null,"node_ops":{}})"},
      // node_ops: held in byte order, a repeated id keeping its later op.
      {R"({"workflow_id":"w","conversation_id":"c","node_ops":{"b":"x","a":"y","b":"z"}})",
       R"(={"run_id":null,"workflow_id":"w","conversation_id":"c","turn_node_id":null,"user_id":null,)"
       R"("initial_state":{},"priority_class":"foreground","token_budget":null,"time_budget_ms":null,)"
       R"("runtime_kind":"sync","join_node_ids":[],"start_join_mask":0,"runtime_routes":[],"start_node_id":null,)"
       R"("node_ops":{"a":"y","b":"z"}})"},
      {R"({"workflow_id":"w","conversation_id":"c","runtime_routes":[{"source_node_id":"a","target_node_id":"b"}],)"
       R"("join_node_ids":["j"],"start_join_mask":-1,"start_node_id":"s"})",
       R"(={"run_id":null,"workflow_id":"w","conversation_id":"c","turn_node_id":null,"user_id":null,)"
       R"("initial_state":{},"priority_class":"foreground","token_budget":null,"time_budget_ms":null,)"
       R"("runtime_kind":"sync","join_node_ids":["j"],"start_join_mask":-1,"runtime_routes":[{"edge_id":"",)"
       R"("source_node_id":"a","target_node_id":"b","aliases":[],"join_mask":0,"predicate":null,)"
       R"("multiplicity":"one","is_default":false,"priority":100,"source_fanout":true}],"start_node_id":"s",)"
       R"("node_ops":{}})"},
  });
}

// The number given to at() is the column where reading stopped. A missing key is reported at the
// closing brace: {"conversation_id":"c"} has 23 characters, hence 23. A repeated or unknown key is
// reported at the end of the key, before its value is read: the second "workflow_id" ends at 32. A
// short array names the index of the first required element it lacks, so [] gives length 1,
// because run_id at index 0 may be absent.
TEST(RuntimeSubmitRunReading, Refusals) {
  check_bodies<RuntimeSubmitRun>({
      {"", at("EOF while parsing a value", 0)},
      {"[]", at("invalid length 1, expected struct RuntimeSubmitRun with 15 elements", 2)},
      {R"(["r"])", at("invalid length 1, expected struct RuntimeSubmitRun with 15 elements", 5)},
      {R"(["r","w"])", at("invalid length 2, expected struct RuntimeSubmitRun with 15 elements", 9)},
      {R"([null,"w","c",null,null,{},"f",null,null,"sync",[],0,[],null,{},1])", at("trailing characters", 65)},
      {R"("x")", at("invalid type: string \"x\", expected struct RuntimeSubmitRun", 3)},
      {"5", at("invalid type: integer `5`, expected struct RuntimeSubmitRun", 1)},
      {"{}", at("missing field `workflow_id`", 2)},
      {R"({"conversation_id":"c"})", at("missing field `workflow_id`", 23)},
      {R"({"workflow_id":"w"})", at("missing field `conversation_id`", 19)},
      {R"({"workflow_id":"w","conversation_id":"c","priority":1})", at("unknown field `priority`, " + kSubmitKeys, 51)},
      {R"({"workflow_id":"w","workflow_id":"w"})", at("duplicate field `workflow_id`", 32)},
      {R"({"workflow_id":"w","conversation_id":"c","priority_class":null})",
       at("invalid type: null, expected a string", 62)},
      {R"({"workflow_id":"w","conversation_id":"c","token_budget":1.5})",
       at("invalid type: floating point `1.5`, expected i64", 59)},
      {R"({"workflow_id":"w","conversation_id":"c","token_budget":"5"})",
       at("invalid type: string \"5\", expected i64", 59)},
      {R"({"workflow_id":"w","conversation_id":"c","token_budget":9223372036854775808})",
       at("invalid value: integer `9223372036854775808`, expected i64", 75)},
      {R"({"workflow_id":"w","conversation_id":"c","start_join_mask":null})",
       at("invalid type: null, expected i64", 63)},
      {R"({"workflow_id":"w","conversation_id":"c","user_id":5})", at("invalid type: integer `5`, expected a string", 52)},
      {R"({"workflow_id":"w","conversation_id":"c","initial_state":[]})",
       at("invalid type: sequence, expected a map", 57)},
      {R"({"workflow_id":"w","conversation_id":"c","node_ops":{"a":1}})",
       at("invalid type: integer `1`, expected a string", 58)},
      {R"({"workflow_id":"w","conversation_id":"c","runtime_routes":[{"source_node_id":"a"}]})",
       at("missing field `target_node_id`", 81)},
      {R"({"workflow_id":"w","conversation_id":"c"} {})", at("trailing characters", 43)},
  });
}

// Tail of the claim's unknown-key refusal, in declaration order like kSubmitKeys.
const std::string kClaimKeys = "expected one of `claimed_by`, `limit`, `lease_seconds`, `run_id`";

// Zero and negative numbers pass here as long as the type can hold them: limit takes 0 up to
// 18446744073709551615, the largest 64-bit unsigned value, while -1 is an invalid value for it. An
// absent lease_seconds is written back as null although null is refused on input, so a written
// claim is not necessarily a body that can be read again.
TEST(RuntimeClaimRequestReading, Table) {
  check_bodies<RuntimeClaimRequest>({
      {R"({"claimed_by":"w"})", R"(={"claimed_by":"w","limit":1,"lease_seconds":null,"run_id":null})"},
      {R"(["w"])", R"(={"claimed_by":"w","limit":1,"lease_seconds":null,"run_id":null})"},
      {R"({"claimed_by":"w","limit":0,"lease_seconds":-1,"run_id":"r"})",
       R"(={"claimed_by":"w","limit":0,"lease_seconds":-1,"run_id":"r"})"},
      {R"({"claimed_by":"w","limit":18446744073709551615})",
       R"(={"claimed_by":"w","limit":18446744073709551615,"lease_seconds":null,"run_id":null})"},
      {R"({"claimed_by":"w","limit":-1})", at("invalid value: integer `-1`, expected usize", 28)},
      {R"({"claimed_by":"w","limit":1.0})", at("invalid type: floating point `1.0`, expected usize", 29)},
      {R"({"claimed_by":"w","lease_seconds":1.5})", at("invalid type: floating point `1.5`, expected i64", 37)},
      // Left out, the claim's default lease; given, a number.
      {R"({"claimed_by":"w","lease_seconds":null})", at("invalid type: null, expected i64", 38)},
      {R"(["w",1,null])", at("invalid type: null, expected i64", 11)},
      {R"({"claimed_by":"w","limit":null})", at("invalid type: null, expected usize", 30)},
      {R"({"limit":1})", at("missing field `claimed_by`", 11)},
      {R"({"claimed_by":"w","lease":1})", at("unknown field `lease`, " + kClaimKeys, 25)},
      {R"("w")", at("invalid type: string \"w\", expected struct RuntimeClaimRequest", 3)},
      {"[]", at("invalid length 0, expected struct RuntimeClaimRequest with 4 elements", 2)},
      {R"(["w",1,60,null,1])", at("trailing characters", 16)},
  });
}

// Serves both as input and as part of the expected output in handoff_only, so its keys must stand
// in the order the record is written in. Its 83 characters also count towards the column 121
// expected below.
const std::string kHandoff =
    R"({"message_id":"m","claimed_by":"w","run_id":"r","step_id":"s","correlation_id":"r"})";
// A transition with enough keys to be read. It is 146 characters long; with 14 before it and the
// closing brace after it, that gives the column 161 of the missing handoff.
const std::string kTransition =
    R"({"contract_version":1,"transition_id":"t","expected_event_seq":0,"kind":"start","run_id":"r",)"
    R"("workflow_id":"w","conversation_id":"c","step_seq":0})";
// A short effect that can be read. Its 38 characters, 10 before it and one brace after it make the
// column 49 expected below.
const std::string kEffect = R"({"contract_version":1,"effect_id":"e"})";

// Handoff is the one required key, and a body with neither transition nor effect still reads: the
// choice between the two belongs to worker_result_refusal. Errors inside a nested record are
// reported for that record, so the unknown x lists the handoff's keys and a bare effect_id lacks
// the effect's contract_version.
TEST(RuntimeWorkerResultRequestReading, Table) {
  const std::string handoff_only = "={\"handoff\":" + kHandoff + ",\"transition\":null,\"effect\":null}";
  check_bodies<RuntimeWorkerResultRequest>({
      {"{\"handoff\":" + kHandoff + "}", handoff_only},
      {"{\"handoff\":" + kHandoff + ",\"transition\":null,\"effect\":null}", handoff_only},
      {"[" + kHandoff + "]", handoff_only},
      {"{\"transition\":" + kTransition + "}", at("missing field `handoff`", 161)},
      {"{\"effect\":" + kEffect + "}", at("missing field `handoff`", 49)},
      {R"({"handoff":{"message_id":"m","claimed_by":"w","run_id":"r","step_id":"s","correlation_id":"r","x":1}})",
       at("unknown field `x`, expected one of `message_id`, `claimed_by`, `run_id`, `step_id`, `correlation_id`", 97)},
      {R"({"handoff":{"message_id":"m"}})", at("missing field `claimed_by`", 29)},
      {"{\"handoff\":" + kHandoff + ",\"effect\":{\"effect_id\":\"e\"}}", at("missing field `contract_version`", 121)},
      {"[]", at("invalid length 0, expected struct RuntimeWorkerResultRequest with 3 elements", 2)},
      {"null", at("invalid type: null, expected struct RuntimeWorkerResultRequest", 4)},
  });
  // A read transition or effect is carried whole.
  auto both = read_runtime_request<RuntimeWorkerResultRequest>("{\"handoff\":" + kHandoff + ",\"transition\":" +
                                                               kTransition + ",\"effect\":" + kEffect + "}");
  // Stops the test here on a refusal, since the lines below dereference the result; the reader's
  // message is printed with the failure.
  ASSERT_TRUE(both) << both.error();
  // Both present is fine for reading, though worker_result_refusal would refuse it. The test must
  // stop if either is absent, because both are dereferenced next.
  ASSERT_TRUE(both->transition && both->effect);
  EXPECT_EQ(both->transition->transition_id, "t");
  EXPECT_EQ(both->effect->effect_id, "e");
}

// client_result takes JSON of differing kinds and defaults to null. That default moves the length
// in the short-array refusal: ["n","t"] lacks index 2, which may be absent, so the first required
// gap is workflow_id at index 3. The padded " u " comes back unchanged, as reading does not trim.
TEST(RuntimeResumeRequestReading, Table) {
  check_bodies<RuntimeResumeRequest>({
      {R"({"suspended_node_id":"n","suspended_token_id":"t","workflow_id":"w","conversation_id":"c"})",
       R"(={"suspended_node_id":"n","suspended_token_id":"t","client_result":null,"workflow_id":"w",)"
       R"("conversation_id":"c","turn_node_id":null})"},
      {R"(["n","t",{"a":[1,2.5]},"w","c"," u "])",
       R"(={"suspended_node_id":"n","suspended_token_id":"t","client_result":{"a":[1,2.5]},"workflow_id":"w",)"
       R"("conversation_id":"c","turn_node_id":" u "})"},
      {R"(["n","t"])", at("invalid length 3, expected struct RuntimeResumeRequest with 6 elements", 9)},
      {"[]", at("invalid length 0, expected struct RuntimeResumeRequest with 6 elements", 2)},
      {R"({"suspended_node_id":"n","suspended_token_id":"t","workflow_id":"w"})",
       at("missing field `conversation_id`", 68)},
      {R"({"suspended_node_id":"n","suspended_node_id":"n"})", at("duplicate field `suspended_node_id`", 44)},
  });
}

// Trimming decides the refusal alone: " w " passes because something is left after it. The row
// with an ideographic space and a no-break space must be refused, which a trim limited to ASCII
// white space would miss.
TEST(RuntimeRequestChecks, Submission) {
  struct Row {
    std::string workflow_id, conversation_id;
    bool refused;
  };
  for (const Row& row : std::vector<Row>{{"w", "c", false},
                                         {" w ", "\tc\n", false},
                                         {"", "c", true},
                                         {"   ", "c", true},
                                         {"w", "\u3000\u00a0", true},
                                         {"w", "", true}}) {
    // The bar between the two ids keeps an empty or blank one visible in a failure's trace.
    SCOPED_TRACE(row.workflow_id + "|" + row.conversation_id);
    RuntimeSubmitRun request;
    request.workflow_id = row.workflow_id;
    request.conversation_id = row.conversation_id;
    EXPECT_EQ(submit_run_refusal(request),
              row.refused ? std::optional<std::string_view>(kSubmitRunRequiredMessage) : std::nullopt);
  }
  // The loop compares against the constant, so a reworded message would pass there; this line pins
  // the text that clients receive.
  EXPECT_EQ(kSubmitRunRequiredMessage, "workflow_id and conversation_id are required");
}

// With a longest lease of 90, a lease of 90 passes and 91 is refused, so the limit is inclusive.
// The last row breaks two rules, a blank claimed_by and a lease of 91, and must give the required
// message: that check comes before the one on the longest lease.
TEST(RuntimeRequestChecks, Claim) {
  // Carries the 90 that the loop passes as max_lease_seconds; change both together.
  const std::string too_long = "lease_seconds must be at most 90 (the longest lease this server grants)";
  const std::string required(kClaimRequestRequiredMessage);
  struct Row {
    std::string claimed_by;
    std::uint64_t limit;
    std::optional<std::int64_t> lease_seconds;  // nullopt: left out
    std::optional<std::string> refusal;
  };
  // The row with the largest limit shows that this check sets no upper bound on limit. Rows
  // without a lease show that absence is accepted, unlike 0 or -1.
  for (const Row& row : std::vector<Row>{{"w", 1, 60, std::nullopt},
                                         {"w", 1, std::nullopt, std::nullopt},
                                         {" w", 18446744073709551615u, 1, std::nullopt},
                                         {"w", 1, 90, std::nullopt},
                                         {"w", 1, 91, too_long},
                                         {"w", 1, 9223372036854775807, too_long},
                                         {" ", 1, 60, required},
                                         {" ", 1, std::nullopt, required},
                                         {"w", 0, 60, required},
                                         {"w", 1, 0, required},
                                         {"w", 1, -1, required},
                                         {" ", 1, 91, required}}) {
    SCOPED_TRACE(row.claimed_by + " " + (row.lease_seconds ? std::to_string(*row.lease_seconds) : "absent"));
    RuntimeClaimRequest request{
        .claimed_by = row.claimed_by, .limit = row.limit, .lease_seconds = row.lease_seconds, .run_id = std::nullopt};
    EXPECT_EQ(claim_request_refusal(request, 90), row.refusal);
  }
  EXPECT_EQ(kClaimRequestRequiredMessage, "claimed_by, positive limit, and positive lease_seconds are required");
}

// The lease a claim takes: the one it asks for, else 60 s, or the server's
// longest when that is shorter (so that leaving it out is never refused).
TEST(RuntimeRequestChecks, ClaimLease) {
  struct Row {
    std::optional<std::int64_t> asked;
    std::int64_t longest;
    std::int64_t lease;
  };
  // Absent with a longest lease of 3600 gives 60, and with 30 gives 30, the smaller of the two.
  // The default is no ceiling: an asked 600 stays 600 under 3600.
  for (const Row& row : std::vector<Row>{{std::nullopt, 3600, 60},
                                         {std::nullopt, 60, 60},
                                         {std::nullopt, 30, 30},
                                         {std::nullopt, 1, 1},
                                         {5, 30, 5},
                                         {600, 3600, 600}}) {
    RuntimeClaimRequest request{.claimed_by = "w", .limit = 1, .lease_seconds = row.asked, .run_id = std::nullopt};
    EXPECT_EQ(claim_lease_seconds(request, row.longest), row.lease) << row.longest;
    // The same claim must also pass the refusal check, so that the lease computed above belongs to
    // a claim that gets through.
    EXPECT_EQ(claim_request_refusal(request, row.longest), std::nullopt) << row.longest;
  }
}

// Takes one request through the four combinations in turn: neither, transition, both, effect. Each
// step builds on the state the previous one left, so their order matters.
TEST(RuntimeRequestChecks, WorkerResultNeedsExactlyOneOfTransitionAndEffect) {
  RuntimeWorkerResultRequest request;
  EXPECT_EQ(worker_result_refusal(request), kWorkerResultChoiceMessage);
  // A default-built transition is enough here, as its transition_id does not have a form the store
  // builds.
  request.transition.emplace();
  EXPECT_EQ(worker_result_refusal(request), std::nullopt);
  request.effect.emplace();
  EXPECT_EQ(worker_result_refusal(request), kWorkerResultChoiceMessage);
  request.transition.reset();
  EXPECT_EQ(worker_result_refusal(request), std::nullopt);
  EXPECT_EQ(kWorkerResultChoiceMessage, "exactly one of transition or effect is required");
}

// The id a step is recorded under is checked in either form of the report;
// the message names the field, not the id.
TEST(RuntimeRequestChecks, WorkerResultNamesNoIdTheStoreBuilds) {
  RuntimeWorkerResultRequest with_effect;
  // "start-victim" fits start-{run}. The near miss "started-victim" below has no hyphen straight
  // after "start" and must pass, so the match has to include the hyphen.
  with_effect.effect.emplace().effect_id = "start-victim";
  EXPECT_EQ(worker_result_refusal(with_effect), kBuiltEffectIdMessage);
  with_effect.effect->effect_id = "started-victim";
  EXPECT_EQ(worker_result_refusal(with_effect), std::nullopt);
  RuntimeWorkerResultRequest with_transition;
  // "complete-e1" fits complete-{id}, while the bare "e1" below is an ordinary id and passes.
  with_transition.transition.emplace().transition_id = "complete-e1";
  EXPECT_EQ(worker_result_refusal(with_transition), kBuiltTransitionIdMessage);
  with_transition.transition->transition_id = "e1";
  EXPECT_EQ(worker_result_refusal(with_transition), std::nullopt);
  EXPECT_EQ(kBuiltEffectIdMessage,
            "effect.effect_id must not take the form of a transition id the store builds itself (start-{run}, "
            "cancel-{run}-{seq}, resume-{run}-{token}-{seq}, complete-{id})");
}

// Pins the defaults that RuntimeSubmitRun takes for absent keys; kSubmitDefaults repeats the same
// two words.
TEST(RuntimeRequestDefaults, FreshTexts) {
  EXPECT_EQ(default_runtime_kind(), "sync");
  EXPECT_EQ(default_runtime_priority_class(), "foreground");
}

}  // namespace runtime_requests_test
}  // namespace marnivole
