// The steps of the runtime endpoints that only each store's own unit of work
// offers (they are not in the shared operation set): the payload write of a
// claimed lane message and the claimed worker effect. The endpoints are
// written once over UnitOfWork; these pick the backend's unit of work.
//
//   update_runtime_lane_payload   the message's payload_json replaced;
//                                 exactly one row must change ("lane message
//                                 {:?} payload update matched {} rows")
//   apply_claimed_worker_effect   SqliteUnitOfWork / PostgresUnitOfWork
//                                 apply_claimed_recorded_worker_effect
//   count_lane_messages           the messages of one namespace, inbox and
//                                 status, at most `limit`, counted by one
//                                 statement without reading them
//
// A unit of work of neither store is refused with an Engine error, except
// by count_lane_messages, which there lists the messages and counts them.
//
// Thread-safety: as the unit of work.
#ifndef MARNIVOLE_API_RUNS_RUNTIME_BACKEND_STEPS_H_
#define MARNIVOLE_API_RUNS_RUNTIME_BACKEND_STEPS_H_

#include <cstdint>
#include <string_view>

#include "runtime/persisted_transition.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_result.h"
#include "store/store_operations.h"

namespace marnivole {

DatabaseResult<void> update_runtime_lane_payload(UnitOfWork& uow, std::string_view message_id,
                                                 std::string_view payload_json);

DatabaseResult<RecordedTransitionResult> apply_claimed_worker_effect(UnitOfWork& uow,
                                                                     const RecordedWorkerHandoff& handoff,
                                                                     const RecordedWorkerSuccessEffect& effect);

DatabaseResult<std::uint64_t> count_lane_messages(UnitOfWork& uow, std::string_view namespace_name,
                                                  std::string_view inbox_id, std::string_view status,
                                                  std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUNTIME_BACKEND_STEPS_H_
