// Entity projection recovery and rebuild on the SQLite store
// (store/entity_recovery.h): the checkpoint's reads and writes on the
// caller's connection inside its write transaction. The store lock makes
// each writer one step, so the checkpoint takes no lock of its own.
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/events/event_log.h"
#include "store-sqlite/events/named_projections.h"
#include "store-sqlite/events/replay_cursors.h"
#include "store/entity_recovery.h"

namespace marnivole {
namespace {

class SqliteCheckpointRows final : public CheckpointRows {
 public:
  SqliteCheckpointRows(SqliteConnection& conn, const StoreClock& clock) noexcept : conn_(conn), clock_(clock) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }
  DatabaseResult<void> lock_checkpoint(std::string_view, std::string_view, std::string_view,
                                       std::string_view) override {
    return {};
  }
  DatabaseResult<std::int64_t> cursor_seq(std::string_view namespace_name, std::string_view consumer) override {
    auto cursor = replay_cursor(conn_, namespace_name, consumer);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    return cursor->last_seq;
  }
  DatabaseResult<std::vector<RawEntityEvent>> raw_events_after(std::string_view namespace_name,
                                                               std::int64_t after_seq, std::uint64_t limit) override {
    return replay_raw_events(conn_, namespace_name, after_seq, limit);
  }
  DatabaseResult<std::int64_t> latest_retained_seq(std::string_view namespace_name) override {
    return latest_retained_event_seq(conn_, namespace_name);
  }
  DatabaseResult<std::optional<NamedProjection>> checkpoint(std::string_view projection_namespace,
                                                            std::string_view projection_key) override {
    return named_projection(conn_, projection_namespace, projection_key);
  }
  DatabaseResult<void> write_checkpoint(std::string_view projection_namespace, std::string_view projection_key,
                                        const NamedProjectionWrite& write) override {
    return replace_named_projection(conn_, clock_, projection_namespace, projection_key, write);
  }
  DatabaseResult<void> advance_cursor(std::string_view namespace_name, std::string_view consumer,
                                      std::int64_t last_seq) override {
    auto advanced = strict_advance_replay_cursor(conn_, clock_, namespace_name, consumer, last_seq);
    if (!advanced) return std::unexpected(std::move(advanced.error()));
    return {};
  }
  DatabaseResult<void> set_cursor(std::string_view namespace_name, std::string_view consumer,
                                  std::int64_t last_seq) override {
    auto set = set_replay_cursor_legacy(conn_, clock_, namespace_name, consumer, last_seq);
    if (!set) return std::unexpected(std::move(set.error()));
    return {};
  }

 private:
  SqliteConnection& conn_;
  const StoreClock& clock_;
};

}  // namespace

DatabaseResult<EntityRecoveryReport> SqliteUnitOfWork::run(const store_op::RecoverEntityProjection& op) {
  SqliteCheckpointRows rows(conn_, clock_);
  return recover_entity_projection(rows, op.request);
}

DatabaseResult<EntityRecoveryReport> SqliteUnitOfWork::run(const store_op::RebuildEntityProjection& op) {
  SqliteCheckpointRows rows(conn_, clock_);
  return rebuild_entity_projection(rows, op.request);
}

}  // namespace marnivole
