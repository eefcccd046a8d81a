/*
 * Each function tests the unit of work's dynamic type, SQLite first and then PostgreSQL, and
 * forwards its arguments to the matching class, whose result or error goes back unchanged. The
 * steps run on the caller's unit of work, and none of them begins or commits one here.
 */
#include "api/runs/runtime_backend_steps.h"

#include "store-postgres/postgres_unit_of_work.h"
#include "store-sqlite/sqlite_unit_of_work.h"

namespace marnivole {
namespace {

// Takes the backend tag from the unit of work itself, so the error still carries what that object
// reports although neither cast matched.
DatabaseError unknown_backend(const UnitOfWork& uow) {
  return DatabaseError(uow.backend(), DatabaseError::Engine{"runtime step on a unit of work of no known store"});
}

}  // namespace

DatabaseResult<void> update_runtime_lane_payload(UnitOfWork& uow, std::string_view message_id,
                                                 std::string_view payload_json) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which lets the
  // next store be tried.
  if (auto* sqlite = dynamic_cast<SqliteUnitOfWork*>(&uow)) {
    return sqlite->update_projected_lane_message_payload(message_id, payload_json);
  }
  if (auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow)) {
    return postgres->update_projected_lane_message_payload(message_id, payload_json);
  }
  return std::unexpected(unknown_backend(uow));
}

DatabaseResult<RecordedTransitionResult> apply_claimed_worker_effect(UnitOfWork& uow,
                                                                     const RecordedWorkerHandoff& handoff,
                                                                     const RecordedWorkerSuccessEffect& effect) {
  if (auto* sqlite = dynamic_cast<SqliteUnitOfWork*>(&uow)) {
    return sqlite->apply_claimed_recorded_worker_effect(handoff, effect);
  }
  if (auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow)) {
    return postgres->apply_claimed_recorded_worker_effect(handoff, effect);
  }
  // Reached only after both casts fail, so no effect has been applied when this error is returned.
  return std::unexpected(unknown_backend(uow));
}

DatabaseResult<std::uint64_t> count_lane_messages(UnitOfWork& uow, std::string_view namespace_name,
                                                  std::string_view inbox_id, std::string_view status,
                                                  std::uint64_t limit) {
  if (auto* sqlite = dynamic_cast<SqliteUnitOfWork*>(&uow)) {
    return sqlite->count_projected_lane_messages(namespace_name, inbox_id, status, limit);
  }
  if (auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow)) {
    return postgres->count_projected_lane_messages(namespace_name, inbox_id, status, limit);
  }
  store_op::ListProjectedLaneMessages list;
  list.filter.namespace_name = std::string(namespace_name);
  list.filter.inbox_id = std::string(inbox_id);
  list.filter.status = std::string(status);
  // The limit caps the rows listed, so the size below is capped too: with 80 matches and a limit
  // of 50 the answer is 50, meaning at least 50.
  list.filter.limit = limit;
  auto messages = uow.run(list);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return messages->size();
}

}  // namespace marnivole
