// CheckpointRows: the reads and writes a database store offers the entity
// projection recovery and rebuild steps (store/entity_recovery.h): the
// replay cursor (as ReplayCursorRows, store/replay_cursor_advance.h, so that
// a recovery advances it with the strict advance), the retained events of a
// namespace and the named projection that holds the checkpoint. Each backend
// implements it with its own statements; the steps decide the order, the
// checks and the answers.
//
// Every call runs inside the caller's transaction. lock_checkpoint is the
// backend's way of making recoveries and rebuilds of one cursor or one
// projection run one after the other (PostgreSQL: advisory lock class 2 on
// the cursor key, then class 3 on the projection key); SQLite, whose store
// lock already makes each writer one step, does nothing.
//
// Thread-safety: one CheckpointRows belongs to the unit of work that made it.
#ifndef MARNIVOLE_STORE_CHECKPOINT_ROWS_H_
#define MARNIVOLE_STORE_CHECKPOINT_ROWS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/database_error.h"
#include "store/event_records.h"
#include "store/replay_cursor_advance.h"

namespace marnivole {

class CheckpointRows : public ReplayCursorRows {
 public:
  virtual DatabaseResult<void> lock_checkpoint(std::string_view namespace_name, std::string_view consumer,
                                               std::string_view projection_namespace,
                                               std::string_view projection_key) = 0;
  // At most `limit` retained events of the namespace after `after_seq`, in
  // ascending seq.
  virtual DatabaseResult<std::vector<RawEntityEvent>> raw_events_after(std::string_view namespace_name,
                                                                       std::int64_t after_seq,
                                                                       std::uint64_t limit) = 0;
  virtual DatabaseResult<std::optional<NamedProjection>> checkpoint(std::string_view projection_namespace,
                                                                    std::string_view projection_key) = 0;
  virtual DatabaseResult<void> write_checkpoint(std::string_view projection_namespace,
                                                std::string_view projection_key,
                                                const NamedProjectionWrite& write) = 0;
};

// The declarations of a backend's CheckpointRows, inside its class.
#define MARNIVOLE_CHECKPOINT_ROWS_OVERRIDES                                                                       \
  DatabaseBackend backend() const noexcept override;                                                             \
  DatabaseResult<void> lock_cursor(std::string_view namespace_name, std::string_view consumer) override;         \
  DatabaseResult<std::int64_t> latest_retained_seq(std::string_view namespace_name) override;                    \
  DatabaseResult<ReplayCursor> cursor(std::string_view namespace_name, std::string_view consumer) override;      \
  DatabaseResult<ReplayCursor> set_cursor(std::string_view namespace_name, std::string_view consumer,            \
                                          std::int64_t last_seq) override;                                       \
  DatabaseResult<void> lock_checkpoint(std::string_view namespace_name, std::string_view consumer,               \
                                       std::string_view projection_namespace, std::string_view projection_key)   \
      override;                                                                                                  \
  DatabaseResult<std::vector<RawEntityEvent>> raw_events_after(std::string_view namespace_name,                  \
                                                               std::int64_t after_seq, std::uint64_t limit)      \
      override;                                                                                                  \
  DatabaseResult<std::optional<NamedProjection>> checkpoint(std::string_view projection_namespace,               \
                                                            std::string_view projection_key) override;           \
  DatabaseResult<void> write_checkpoint(std::string_view projection_namespace, std::string_view projection_key,  \
                                        const NamedProjectionWrite& write) override;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_CHECKPOINT_ROWS_H_
