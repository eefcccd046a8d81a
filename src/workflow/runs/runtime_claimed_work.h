// RuntimeClaimedWork: one leased unit of work as the claim endpoint answers
// it to a worker.
//
// JSON object, keys in this order:
//   message_id          the leased message's id
//   claimed_by          the claimant exactly as the request sent it
//   run_id              the message's run id, "" when it has none
//   step_id             the message's step id, or null
//   correlation_id      the message's correlation id, or null
//   payload             the message's payload as this claim stamped it
//   expected_event_seq  the run event the worker's next transition names
//   lease_until         the lease end as the store reports it (SQLite: Unix
//                       seconds, an integer; PostgreSQL: the database's text
//                       of the timestamp, a string), or null
// The first five are the worker handoff (runtime/worker_handoff.h), echoed
// back with the worker's result.
//
// runtime_claimed_work takes the message's ids and lease, the run id and the
// payload over and copies the claimant; it never fails.
// An item is a described record (its keys in member order, a nullopt as
// null); claimed_work_answer_text: {"work":[items in list order]}, written
// straight from the items.
//
// Thread-safety: plain value type; pure functions.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUNTIME_CLAIMED_WORK_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUNTIME_CLAIMED_WORK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_record.h"
#include "json/json_value.h"
#include "store/run_records.h"
#include "store/store_time.h"

namespace marnivole {

struct RuntimeClaimedWork {
  std::string message_id;
  std::string claimed_by;
  std::string run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> correlation_id;
  JsonValue payload;
  std::int64_t expected_event_seq = 0;
  std::optional<StoreTime> lease_until;

  friend bool operator==(const RuntimeClaimedWork&, const RuntimeClaimedWork&) = default;
};

RuntimeClaimedWork runtime_claimed_work(ProjectedLaneMessage&& message, std::string_view claimed_by,
                                        std::string run_id, JsonValue payload, std::int64_t expected_event_seq);

const JsonRecordDescription& json_description(std::type_identity<RuntimeClaimedWork>);
std::string claimed_work_answer_text(std::span<const RuntimeClaimedWork> work);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUNTIME_CLAIMED_WORK_H_
