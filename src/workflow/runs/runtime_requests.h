// The request bodies of the runtime endpoints and their checks.
//
//   RuntimeSubmitRun            POST /api/workflow/runs
//   RuntimeClaimRequest         POST /internal/runtime/claim
//   RuntimeWorkerResultRequest  POST /internal/runtime/results
//   RuntimeResumeRequest        POST .../runs/{run_id}/resume
//
// Each is a typed record (json_record.h) read strictly from the raw body by
// read_runtime_request<T>: keys in the order below (also the array form's
// order), an undeclared or repeated key, a wrong JSON type or a missing
// required key refuses the whole body. null is accepted only where a key is
// optional. The refusal is the reader's message with its position
// (" at line L column C"), which the endpoints answer as 422
// MARNIVOLE_INVALID_REQUEST before any store work.
//
// RuntimeSubmitRun, "struct RuntimeSubmitRun", 15 keys:
//    0 run_id           string or null             optional
//    1 workflow_id      string                     required
//    2 conversation_id  string                     required
//    3 turn_node_id     string or null             optional
//    4 user_id          string or null             optional
//    5 initial_state    object (key order kept)    defaulted {}
//    6 priority_class   string                     defaulted "foreground"
//    7 token_budget     i64 or null                optional
//    8 time_budget_ms   i64 or null                optional
//    9 runtime_kind     string                     defaulted "sync"
//   10 join_node_ids    list of string             defaulted []
//   11 start_join_mask  i64                        defaulted 0
//   12 runtime_routes   list of RuntimeStaticRoute defaulted []
//   13 start_node_id    string or null             optional
//   14 node_ops         object of strings          defaulted {} (held in byte
//                                                  order of the node ids; a
//                                                  repeated id keeps its later op)
// The last five are the submission's frozen graph (runtime_graph_plan.h).
// An empty array is refused with "invalid length 1" (run_id is optional).
//
// RuntimeClaimRequest, "struct RuntimeClaimRequest", 4 keys:
//    0 claimed_by     string          required
//    1 limit          usize           defaulted 1 (a negative number is an
//                                     invalid value)
//    2 lease_seconds  i64             defaulted: absent (nullopt), the
//                                     claim's default lease
//                                     (claim_lease_seconds); null is
//                                     refused as for any i64
//    3 run_id         string or null  optional
//
// RuntimeWorkerResultRequest, "struct RuntimeWorkerResultRequest", 3 keys:
//    0 handoff     RecordedWorkerHandoff               required
//    1 transition  RecordedRuntimeTransition or null   optional
//    2 effect      RecordedWorkerSuccessEffect or null optional
//
// RuntimeResumeRequest, "struct RuntimeResumeRequest", 6 keys:
//    0 suspended_node_id   string          required
//    1 suspended_token_id  string          required
//    2 client_result       any JSON        defaulted null
//    3 workflow_id         string          required
//    4 conversation_id     string          required
//    5 turn_node_id        string or null  optional
//
// The checks after a read (a message means a 422 MARNIVOLE_INVALID_REQUEST
// with that fixed text; nullopt passes): submit_run_refusal,
// claim_request_refusal, worker_result_refusal. A resume has none.
//
// Thread-safety: plain values; pure functions.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUNTIME_REQUESTS_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUNTIME_REQUESTS_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/recorded_transition.h"
#include "runtime/static_route.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_result.h"

namespace marnivole {

// New texts "sync" and "foreground": the defaults of an absent key.
std::string default_runtime_kind();
std::string default_runtime_priority_class();

struct RuntimeSubmitRun {
  std::optional<std::string> run_id;
  std::string workflow_id;
  std::string conversation_id;
  std::optional<std::string> turn_node_id;
  std::optional<std::string> user_id;
  JsonObject initial_state;
  std::string priority_class = default_runtime_priority_class();
  std::optional<std::int64_t> token_budget;
  std::optional<std::int64_t> time_budget_ms;
  std::string runtime_kind = default_runtime_kind();
  std::vector<std::string> join_node_ids;
  std::int64_t start_join_mask = 0;
  std::vector<RuntimeStaticRoute> runtime_routes;
  std::optional<std::string> start_node_id;
  std::map<std::string, std::string> node_ops;

  friend bool operator==(const RuntimeSubmitRun&, const RuntimeSubmitRun&) = default;
};

struct RuntimeClaimRequest {
  std::string claimed_by;
  std::uint64_t limit = 1;
  std::optional<std::int64_t> lease_seconds;
  std::optional<std::string> run_id;

  friend bool operator==(const RuntimeClaimRequest&, const RuntimeClaimRequest&) = default;
};

struct RuntimeWorkerResultRequest {
  RecordedWorkerHandoff handoff;
  std::optional<RecordedRuntimeTransition> transition;
  std::optional<RecordedWorkerSuccessEffect> effect;

  friend bool operator==(const RuntimeWorkerResultRequest&, const RuntimeWorkerResultRequest&) = default;
};

struct RuntimeResumeRequest {
  std::string suspended_node_id;
  std::string suspended_token_id;
  JsonValue client_result;
  std::string workflow_id;
  std::string conversation_id;
  std::optional<std::string> turn_node_id;

  friend bool operator==(const RuntimeResumeRequest&, const RuntimeResumeRequest&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeSubmitRun>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeClaimRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeWorkerResultRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeResumeRequest>);

// The body (UTF-8 bytes, exactly one JSON value with white space around it)
// as a T, or the reader's message with its position.
template <class T>
std::expected<T, std::string> read_runtime_request(std::string_view body) {
  auto record = record_from_text<T>(body);
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(*record);
}

inline constexpr std::string_view kSubmitRunRequiredMessage = "workflow_id and conversation_id are required";
inline constexpr std::string_view kClaimRequestRequiredMessage =
    "claimed_by, positive limit, and positive lease_seconds are required";
inline constexpr std::string_view kWorkerResultChoiceMessage = "exactly one of transition or effect is required";
inline constexpr std::string_view kBuiltEffectIdMessage =
    "effect.effect_id must not take the form of a transition id the store builds itself (start-{run}, "
    "cancel-{run}-{seq}, resume-{run}-{token}-{seq}, complete-{id})";
inline constexpr std::string_view kBuiltTransitionIdMessage =
    "transition.transition_id must not take the form of a transition id the store builds itself (start-{run}, "
    "cancel-{run}-{seq}, resume-{run}-{token}-{seq}, complete-{id})";
// A report whose step id another step (of any run) recorded already: the
// results endpoint's 409, the same on both stores, naming the field and
// never the id's holder nor a text of the database.
inline constexpr std::string_view kTakenEffectIdMessage =
    "effect.effect_id is recorded already for another step (ids are unique over all runs); nothing of this result "
    "was written: report it again under an id of its own";
inline constexpr std::string_view kTakenTransitionIdMessage =
    "transition.transition_id is recorded already for another step (ids are unique over all runs); nothing of this "
    "result was written: report it again under an id of its own";

// workflow_id and conversation_id each non-empty once trimmed of Unicode
// white space.
std::optional<std::string_view> submit_run_refusal(const RuntimeSubmitRun& request);
// claimed_by non-empty once trimmed, limit not 0, a lease_seconds given
// above 0 (kClaimRequestRequiredMessage); then a lease_seconds given at most
// max_lease_seconds, the longest lease the server grants
// (claim_lease_refusal_message: a longer one would hold its messages out of
// every other worker's reach). A claim that gives none is never refused for
// its lease.
std::optional<std::string> claim_request_refusal(const RuntimeClaimRequest& request, std::int64_t max_lease_seconds);
// The lease a claim takes: its lease_seconds when given, else the smaller of
// kDefaultClaimLeaseSeconds and max_lease_seconds.
inline constexpr std::int64_t kDefaultClaimLeaseSeconds = 60;
std::int64_t claim_lease_seconds(const RuntimeClaimRequest& request, std::int64_t max_lease_seconds);
// "lease_seconds must be at most {max} (the longest lease this server
// grants)".
std::string claim_lease_refusal_message(std::int64_t max_lease_seconds);
// Exactly one of transition and effect present; then the id that the step
// is recorded under (the effect's effect_id, the transition's transition_id)
// must not have a form the store builds itself (is_built_transition_id,
// runtime/built_transition_ids.h), which would take that id from the run
// it belongs to: the message names the field, never the id.
std::optional<std::string_view> worker_result_refusal(const RuntimeWorkerResultRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_REQUESTS_H_
