// Entity-projection recovery and rebuild on PostgreSQL
// (store/entity_recovery.h): the checkpoint's reads and writes in the
// caller's transaction.
//
// The unit-of-work forms are the transaction bodies; the store forms check
// the request before taking a connection (core/early_checks.h) and run the body
// in a transaction of their own. Locks: class 2 on the cursor key, then
// class 3 on the projection key (then class 1 through the strict advance of
// a recovery), so recoveries and rebuilds of one cursor or one projection
// run one after the other.
#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/event_log.h"
#include "store-postgres/events/named_projections.h"
#include "store-postgres/events/replay_cursors.h"
#include "store/entity_recovery.h"

namespace marnivole {
namespace {

class PostgresCheckpointRows final : public CheckpointRows {
 public:
  explicit PostgresCheckpointRows(PostgresUnitOfWork& uow) noexcept : uow_(uow) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kPostgres; }
  DatabaseResult<void> lock_checkpoint(std::string_view namespace_name, std::string_view consumer,
                                       std::string_view projection_namespace,
                                       std::string_view projection_key) override {
    if (auto locked =
            advisory_lock(uow_.tx(), cursor_lock_key(namespace_name, consumer), lock_class::kRecoveryCursor);
        !locked) {
      return locked;
    }
    return advisory_lock(uow_.tx(), cursor_lock_key(projection_namespace, projection_key),
                         lock_class::kRecoveryProjection);
  }
  DatabaseResult<std::int64_t> cursor_seq(std::string_view namespace_name, std::string_view consumer) override {
    auto cursor = replay_cursor(uow_.tx(), uow_.tables(), namespace_name, consumer);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    return cursor->last_seq;
  }
  DatabaseResult<std::vector<RawEntityEvent>> raw_events_after(std::string_view namespace_name,
                                                               std::int64_t after_seq, std::uint64_t limit) override {
    return replay_raw_events(uow_.tx(), uow_.tables(), namespace_name, after_seq, limit);
  }
  DatabaseResult<std::int64_t> latest_retained_seq(std::string_view namespace_name) override {
    return latest_retained_event_seq(uow_.tx(), uow_.tables(), namespace_name);
  }
  DatabaseResult<std::optional<NamedProjection>> checkpoint(std::string_view projection_namespace,
                                                            std::string_view projection_key) override {
    return named_projection(uow_.tx(), uow_.tables(), projection_namespace, projection_key);
  }
  DatabaseResult<void> write_checkpoint(std::string_view projection_namespace, std::string_view projection_key,
                                        const NamedProjectionWrite& write) override {
    return replace_named_projection(uow_.tx(), uow_.tables(), projection_namespace, projection_key, write);
  }
  DatabaseResult<void> advance_cursor(std::string_view namespace_name, std::string_view consumer,
                                      std::int64_t last_seq) override {
    auto advanced = uow_.run(
        store_op::StrictCursorAdvance{std::string(namespace_name), std::string(consumer), last_seq});
    if (!advanced) return std::unexpected(std::move(advanced.error()));
    return {};
  }
  DatabaseResult<void> set_cursor(std::string_view namespace_name, std::string_view consumer,
                                  std::int64_t last_seq) override {
    auto set = set_replay_cursor_legacy(uow_.tx(), uow_.tables(), namespace_name, consumer, last_seq);
    if (!set) return std::unexpected(std::move(set.error()));
    return {};
  }

 private:
  PostgresUnitOfWork& uow_;
};

}  // namespace

DatabaseResult<EntityRecoveryReport> PostgresUnitOfWork::run(const store_op::RecoverEntityProjection& op) {
  PostgresCheckpointRows rows(*this);
  return recover_entity_projection(rows, op.request);
}

DatabaseResult<EntityRecoveryReport> PostgresUnitOfWork::run(const store_op::RebuildEntityProjection& op) {
  PostgresCheckpointRows rows(*this);
  return rebuild_entity_projection(rows, op.request);
}

}  // namespace marnivole
