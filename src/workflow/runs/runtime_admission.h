// Admission of a workflow run into the runtime queue: the records that a run
// submission and a service trigger both write, and the steps they share on
// their open transaction.
//
// The runtime lane: namespace "workflow", inbox "workflow-runtime". Its
// queue is every message of that inbox in status "pending" or "claimed",
// whatever its type, run or conversation; one queue per store.
//
// RuntimeAdmissionPayload is the payload of the "workflow.run.execute" lane
// message, a typed record (json_record.h) whose compact JSON holds these keys
// in this order:
//    1 contract_version  1
//    2 kind              "workflow.run.execute"
//    3 run_id, 4 workflow_id, 5 conversation_id, 6 turn_node_id
//    7 user_id           string or null
//    8 initial_state     the workflow state (runtime entries included)
//    9 priority_class
//   10 token_budget, 11 time_budget_ms   any JSON (null when none)
//   12 runtime_kind, 13 worker_protocol
//   14 join_node_ids, 15 start_join_mask, 16 start_node_id
//   17 op                string or null (the start node's op)
//   18 runtime_routes    RuntimeStaticRoute JSON forms (present when empty)
//   19 expected_event_seq  the seq of the run's "run.created" event; left out
//                          while none (keys 1-18 are the payload that a
//                          resubmission is compared with)
//
// write_runtime_admission(uow, payload, lane_message_id, now) writes, on the
// caller's transaction:
//   - the server run: run_id, conversation_id, workflow_id, user_id,
//     user_turn_node_id = turn_node_id, status "queued";
//   - the run event "run.created" with the compact payload {run_id, run_kind
//     "workflow_runtime", conversation_id, workflow_id, status "queued",
//     turn_node_id};
//   - the lane message: message_id lane_message_id, namespace "workflow",
//     purpose "system", inbox "workflow-runtime", the conversation,
//     recipient "python-worker", sender "native-scheduler", msg_type
//     "workflow.run.execute", status "pending", run_id, step_id =
//     start_node_id, correlation_id = run_id, created_at = available_at = now
//     (Unix seconds), the payload with expected_event_seq = the event's seq.
// The first failing store call ends it with its error (the caller rolls
// back). The run and the message may go out with the statement that follows
// them (the event, the commit): their failure is then answered there, the
// same error.
//
// runtime_queue_count(uow, max_queue): the pending and claimed messages of
// the runtime lane together, counted up to max_queue in one statement
// (compared with max_queue it decides as an exact count would). The
// messages are counted, not read (CountProjectedLaneMessages).
//
// runtime_admission_records(payload, lane_message_id, now) builds every
// record of one admission before the transaction, so that the time under
// the admission lock is the store's alone: the run, the event's payload and
// the lane message whose payload_json holds keys 1-18 (the event's seq is
// added by write_runtime_admission once it is known).
//
// lock_runtime_queue_admission(uow): the step that makes the count and the
// writes one atomic admission: the store lock of scope
// kRuntimeQueueAdmission, exclusive (store/store_lock.h; on PostgreSQL the
// transaction-scoped advisory lock of class 73 of the store's schema; on
// SQLite nothing, the store's lock and BEGIN IMMEDIATE already serialise
// every writer).
//
// Thread-safety: plain values; the store steps run on the caller's unit of
// work.
#ifndef MARNIVOLE_API_RUNS_RUNTIME_ADMISSION_H_
#define MARNIVOLE_API_RUNS_RUNTIME_ADMISSION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "runtime/static_route.h"
#include "store/run_control_rules.h"
#include "store/run_records.h"
#include "store/store_operations.h"
#include "workflow/runs/runtime_graph_plan.h"

namespace marnivole {

inline constexpr std::string_view kRuntimeLaneNamespace = "workflow";
inline constexpr std::string_view kRuntimeLaneInbox = "workflow-runtime";
// kRunExecuteMessageType, the admission message's type: store/run_control_rules.h.

struct RuntimeAdmissionPayload {
  std::int64_t contract_version = 1;
  std::string kind = std::string(kRunExecuteMessageType);
  std::string run_id;
  std::string workflow_id;
  std::string conversation_id;
  std::string turn_node_id;
  std::optional<std::string> user_id;
  JsonObject initial_state;
  std::string priority_class;
  JsonValue token_budget;
  JsonValue time_budget_ms;
  std::string runtime_kind;
  std::string worker_protocol;
  std::vector<std::string> join_node_ids;
  std::int64_t start_join_mask = 0;
  std::string start_node_id;
  std::optional<std::string> op;
  std::vector<RuntimeStaticRoute> runtime_routes;
  std::optional<std::int64_t> expected_event_seq;

  friend bool operator==(const RuntimeAdmissionPayload&, const RuntimeAdmissionPayload&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeAdmissionPayload>);

// "async-v2" for the runtime kind exactly "async", else "sync-v1".
std::string runtime_worker_protocol(std::string_view runtime_kind);

// Sets the runtime entries of a workflow state, in this order (a key already
// present keeps its place and takes the new value, a new key goes last):
// "_rt_routes" (the routes' JSON forms) when there is a route, "_rt_node_ops"
// (node id -> op, in node-id order) when there is an op, and always
// "_rt_worker_protocol".
void set_runtime_state_entries(JsonObject& state, const std::vector<RuntimeStaticRoute>& routes,
                               const std::map<std::string, std::string>& node_ops, std::string_view worker_protocol);

// The plan's graph in the payload: join node ids, start join mask, start
// node id and runtime routes.
void set_admission_graph(RuntimeAdmissionPayload& payload, const RuntimeGraphPlan& plan);

// The records of one admission, as written (see the file comment).
ServerRunCreate runtime_admission_run(const RuntimeAdmissionPayload& payload);
std::string run_created_payload_text(const RuntimeAdmissionPayload& payload);
NewProjectedLaneMessage runtime_admission_message(const RuntimeAdmissionPayload& payload,
                                                  std::string_view lane_message_id, std::int64_t now_seconds);

// The records of one admission, built before its transaction.
struct RuntimeAdmissionRecords {
  ServerRunCreate run;
  std::string created_payload;      // the "run.created" event's payload
  NewProjectedLaneMessage message;  // payload_json: keys 1-18, without the seq
};

RuntimeAdmissionRecords runtime_admission_records(const RuntimeAdmissionPayload& payload,
                                                  std::string_view lane_message_id, std::int64_t now_seconds);

// The payload text of keys 1-18 (an object's compact text) with key 19,
// expected_event_seq = seq, added last: the text record_to_text gives for
// the payload with that seq.
std::string with_expected_event_seq(std::string_view payload_text, std::int64_t seq);

DatabaseResult<void> lock_runtime_queue_admission(UnitOfWork& uow);
DatabaseResult<std::uint64_t> runtime_queue_count(UnitOfWork& uow, std::uint64_t max_queue);
// Both answer the seq of the "run.created" event.
DatabaseResult<std::int64_t> write_runtime_admission(UnitOfWork& uow, RuntimeAdmissionRecords records);
DatabaseResult<std::int64_t> write_runtime_admission(UnitOfWork& uow, RuntimeAdmissionPayload payload,
                                                     std::string_view lane_message_id, std::int64_t now_seconds);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUNTIME_ADMISSION_H_
