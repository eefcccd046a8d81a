// Narrow records: what a reader shows of runs, lane messages and run events,
// for the reads that must not carry the stored payloads along (the
// operator views read up to 10,000 runs and lane messages per request, whose
// payloads a client may have made megabytes long). Each is answered by one
// operation of the service set (store_operations.h); the stores select only
// these columns, and take what is needed of a payload out of it in SQL
// (payload_fields.h).
//
//   ServerRunStatus  a run's id and status
//   LaneMessageRow   a lane message without namespace, purpose, lease,
//                    payload, error and links: its 16 other fields
//   LaneStatusCount  the messages of one status in a listing: how many, and
//                    the smallest available_at among them
//   RunEventFields   a run event's seq, run, type and time, with fields of
//                    its payload (one value per PayloadField asked for, in
//                    that order; none where the payload holds no such
//                    field; no values at all for an event of a type whose
//                    fields were not asked for)
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_NARROW_RECORDS_H_
#define MARNIVOLE_STORE_NARROW_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace marnivole {

struct ServerRunStatus {
  std::string run_id;
  std::string status;

  friend bool operator==(const ServerRunStatus&, const ServerRunStatus&) = default;
};

struct LaneMessageRow {
  std::string message_id;
  std::string conversation_id;
  std::string inbox_id;
  std::string recipient_id;
  std::string sender_id;
  std::string status;
  std::string msg_type;
  std::int64_t seq = 0;
  std::int64_t conversation_seq = 0;
  std::optional<std::string> claimed_by;
  std::int64_t retry_count = 0;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> correlation_id;
  std::int64_t created_at = 0;
  std::int64_t available_at = 0;

  friend bool operator==(const LaneMessageRow&, const LaneMessageRow&) = default;
};

struct LaneStatusCount {
  std::string status;
  std::int64_t count = 0;
  std::int64_t oldest_available_at = 0;

  friend bool operator==(const LaneStatusCount&, const LaneStatusCount&) = default;
};

struct RunEventFields {
  std::int64_t seq = 0;
  std::string run_id;
  std::string event_type;
  std::int64_t created_at_ms = 0;
  std::vector<std::optional<JsonValue>> values;

  friend bool operator==(const RunEventFields&, const RunEventFields&) = default;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_NARROW_RECORDS_H_
