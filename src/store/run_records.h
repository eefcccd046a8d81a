// Records of workflow runs and message lanes, shared by the store backends,
// the store request formats, the result encoders and the run services.
//
// A server run is one admitted workflow run; its run events form an
// append-only log. A projected lane message is one message of an inbox lane
// and of a conversation lane, claimed by workers under a lease. The filters
// describe a listing and a claim; the stores apply them.
//
// Plain owned values: copying a ServerRun is a deep, field-for-field copy.
// `namespace_name` holds the field called "namespace" elsewhere.
//
// JSON forms (json_record.h), every key written, an absent value as null:
//   ProjectedLaneMessage  its 25 fields in declaration order ("namespace" for
//                         namespace_name); payload_json and error_json as the
//                         stored texts
//   ServerRunAnswer       run_id conversation_id workflow_id user_id
//                         user_turn_node_id assistant_turn_node_id status
//                         cancel_requested result error created_at_ms
//                         updated_at_ms started_at_ms finished_at_ms terminal
//   ServerRunEventAnswer  seq run_id event_type payload created_at_ms
// The answer forms of a run and a run event carry their stored JSON texts
// parsed (server_run_answer, server_run_event_answer).
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_RUN_RECORDS_H_
#define MARNIVOLE_STORE_RUN_RECORDS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_value.h"
#include "store/store_time.h"

namespace marnivole {

// One workflow run as stored (keyed by run_id).
struct ServerRun {
  std::string run_id;
  std::string conversation_id;
  std::string workflow_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_turn_node_id;
  std::optional<std::string> assistant_turn_node_id;
  std::string status;
  bool cancel_requested = false;
  std::optional<std::string> result_json;
  std::optional<std::string> error_json;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> finished_at_ms;

  friend bool operator==(const ServerRun&, const ServerRun&) = default;
};

// The fields of a run to insert. A store inserts it with cancel_requested
// false, created_at_ms = updated_at_ms = now and the other fields absent.
struct ServerRunCreate {
  std::string run_id;
  std::string conversation_id;
  std::string workflow_id;
  std::optional<std::string> user_id;
  std::string user_turn_node_id;
  std::string status;

  friend bool operator==(const ServerRunCreate&, const ServerRunCreate&) = default;
};

// What one run update sets. Every field replaces the stored value (absent
// clears it) except cancel_requested, which keeps the stored flag when
// absent. The store also sets updated_at_ms.
struct ServerRunUpdate {
  std::string status;
  std::optional<std::string> assistant_turn_node_id;
  std::optional<std::string> result_json;
  std::optional<std::string> error_json;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> finished_at_ms;
  std::optional<bool> cancel_requested;

  friend bool operator==(const ServerRunUpdate&, const ServerRunUpdate&) = default;
};

// The row a store holds after writing `update` to `run` at updated_at_ms.
ServerRun updated_server_run(ServerRun run, const ServerRunUpdate& update, std::int64_t updated_at_ms);

// A run as the stores answer it: `result` and `error` are the stored texts
// parsed (null when absent or empty); terminal is true for the statuses
// "succeeded", "cancelled" and "failed".
struct ServerRunAnswer {
  ServerRun run;
  JsonValue result;
  JsonValue error;
  bool terminal = false;
};

// Takes the run over; fails with the JSON reader's error when a stored text
// is not JSON.
std::expected<ServerRunAnswer, JsonError> server_run_answer(ServerRun run);

// Whether a run status is final: exactly "succeeded", "cancelled" or
// "failed" (byte for byte, so "Succeeded" is not).
bool is_terminal_server_run_status(std::string_view status) noexcept;

// One entry of a run's event log; seq increases over all runs from 1.
struct ServerRunEvent {
  std::int64_t seq = 0;
  std::string run_id;
  std::string event_type;
  std::string payload_json;
  std::int64_t created_at_ms = 0;

  friend bool operator==(const ServerRunEvent&, const ServerRunEvent&) = default;
};

// The measure of a run's events (store_op::MeasureServerRunEvents): how
// many and the last seq; the sizes of the payloads read (of one type for a
// read of fields), and of those the payloads the store holds whole while it
// reads them.
struct ServerRunEventMeasure {
  std::uint64_t events = 0;
  std::int64_t last_seq = 0;  // 0 without events
  std::uint64_t largest_payload_bytes = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t largest_whole_payload_bytes = 0;
  std::uint64_t whole_payload_bytes = 0;

  friend bool operator==(const ServerRunEventMeasure&, const ServerRunEventMeasure&) = default;
};

// A run event as the stores answer it: `payload` is the stored text parsed,
// a value Python reads as false (null, false, 0, "", [], {}) becoming {}.
struct ServerRunEventAnswer {
  ServerRunEvent event;
  JsonValue payload;
};

// Takes the event over; fails with the JSON reader's error when the stored
// payload is not JSON.
std::expected<ServerRunEventAnswer, JsonError> server_run_event_answer(ServerRunEvent event);

// One lane message as stored (keyed by message_id), 25 fields.
struct ProjectedLaneMessage {
  std::string message_id;
  std::string namespace_name;
  std::string purpose;
  std::string inbox_id;
  std::string conversation_id;
  std::string recipient_id;
  std::string sender_id;
  std::string msg_type;
  std::string status;
  std::int64_t seq = 0;
  std::int64_t conversation_seq = 0;
  std::optional<std::string> claimed_by;
  // Integer Unix seconds from the SQLite store, timestamp text from the
  // PostgreSQL store.
  std::optional<StoreTime> lease_until;
  std::int64_t retry_count = 0;
  std::int64_t created_at = 0;
  std::int64_t available_at = 0;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> payload_json;
  std::optional<std::string> error_json;
  std::optional<std::string> prev_message_id;
  std::optional<std::string> next_message_id;
  std::optional<std::string> inbox_tail_message_id;
  std::optional<std::string> conversation_tail_message_id;

  friend bool operator==(const ProjectedLaneMessage&, const ProjectedLaneMessage&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<ProjectedLaneMessage>);
const JsonRecordDescription& json_description(std::type_identity<ServerRunAnswer>);
const JsonRecordDescription& json_description(std::type_identity<ServerRunEventAnswer>);

// The fields of a message to project, 16 fields; the store sets the rest.
struct NewProjectedLaneMessage {
  std::string message_id;
  std::string namespace_name;
  std::string purpose;  // empty is stored as "user_visible"
  std::string inbox_id;
  std::string conversation_id;
  std::string recipient_id;
  std::string sender_id;
  std::string msg_type;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t available_at = 0;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> payload_json;
  std::optional<std::string> error_json;

  friend bool operator==(const NewProjectedLaneMessage&, const NewProjectedLaneMessage&) = default;
};

// The filter of a lane message listing. An absent condition does not
// restrict, so the default filter lists every message of every namespace,
// at most 1000, oldest first. reply_to_message_id is carried, not applied.
struct LaneMessageFilter {
  std::optional<std::string> namespace_name;
  std::optional<std::string> purpose;
  std::optional<std::string> inbox_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> status;
  std::optional<std::string> msg_type;
  std::optional<std::string> sender_id;
  std::optional<std::string> recipient_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to_message_id;
  std::optional<std::int64_t> created_at_gte;
  std::optional<std::int64_t> created_at_lte;
  std::optional<std::int64_t> available_at_gte;
  std::optional<std::int64_t> available_at_lte;
  std::uint64_t limit = 1000;
  bool newest_first = false;

  friend bool operator==(const LaneMessageFilter&, const LaneMessageFilter&) = default;
};

// A bound on what a claim takes, in bytes. Each message counts
// lane_claim_bytes (its payload and the four ids a claim answers with, the
// bytes of each text, none for NULL) plus per_message. A claim takes a
// message only while the messages it took before it count less than
// `bytes`: it stops after the message that reaches the bound (the first is
// taken however large, unless `bytes` is 0) and does not touch the ones
// after it.
struct LaneClaimByteBudget {
  std::uint64_t bytes = 0;
  std::uint64_t per_message = 0;

  friend bool operator==(const LaneClaimByteBudget&, const LaneClaimByteBudget&) = default;
};

// Which messages of one inbox lane a claim takes and for how long.
struct LaneMessageClaimFilter {
  std::string namespace_name;
  std::string inbox_id;
  std::string claimed_by;
  std::uint64_t limit = 0;
  std::int64_t lease_seconds = 0;
  std::optional<std::vector<std::string>> message_ids;
  std::optional<std::string> run_id;
  std::optional<std::string> msg_type;
  std::optional<std::string> recipient_id;
  // Not a request field: the run service's bound on a claim answer.
  std::optional<LaneClaimByteBudget> byte_budget;

  friend bool operator==(const LaneMessageClaimFilter&, const LaneMessageClaimFilter&) = default;
};

// The bytes of the message's payload_json, message_id, run_id, step_id and
// correlation_id together (LaneClaimByteBudget).
std::uint64_t lane_claim_bytes(const ProjectedLaneMessage& message) noexcept;

// A lane message's place in the lane order of its inbox (seq, then
// created_at, then message_id in byte order): where a page of a listing in
// that order ends.
struct LaneMessagePlace {
  std::int64_t seq = 0;
  std::int64_t created_at = 0;
  std::string message_id;

  friend bool operator==(const LaneMessagePlace&, const LaneMessagePlace&) = default;
};

// A claim of one inbox with no further condition.
LaneMessageClaimFilter inbox_claim_filter(std::string_view namespace_name, std::string_view inbox_id,
                                          std::string_view claimed_by, std::uint64_t limit,
                                          std::int64_t lease_seconds);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RUN_RECORDS_H_
