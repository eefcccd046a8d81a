/*
 * Reads, appends, restores and prunes the entity event log, whose rows are ordered by seq within a
 * namespace. Plain appends go through the shared append_raw_event, which reaches the tables
 * through SqliteEventLogRows; a restore instead brings its own seq and time and does its checks
 * here before its first write. The inserts of both share one statement. Each function works on the
 * caller's connection and transaction, so after an error the caller must roll back.
 */
#include "store-sqlite/events/event_log.h"

#include <limits>

#include "json/error_text.h"
#include "json/json_reader.h"
#include "store-sqlite/events/event_sequence.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store/event_append.h"
#include "store/raw_event_row.h"

namespace marnivole {
namespace {

// The lookup has no namespace condition, so it also finds an event recorded under another
// namespace. The column order is the one raw_event_from_row reads, and kReplay must keep the same
// order.
constexpr const char* kSelectById =
    "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at FROM entity_events "
    "WHERE event_id = ?1";
constexpr const char* kReplay =
    "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at FROM entity_events "
    "WHERE namespace = ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3";
// MAX over no rows is NULL; COALESCE makes that 0, so the first event restored into an empty
// namespace must have seq 1.
constexpr const char* kLatest = "SELECT COALESCE(MAX(seq), 0) FROM entity_events WHERE namespace = ?1";
constexpr const char* kInsert =
    "INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

}  // namespace

DatabaseResult<RawEntityEvent> raw_event_from_row(const SqliteStatement& row) { return read_raw_event(row); }

DatabaseResult<std::optional<RawEntityEvent>> event_by_id(SqliteConnection& conn, std::string_view event_id) {
  auto stmt = conn.prepare(kSelectById);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(event_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, raw_event_from_row);
}

DatabaseResult<std::vector<RawEntityEvent>> replay_raw_events(SqliteConnection& conn, std::string_view namespace_name,
                                                              std::int64_t after_seq, std::uint64_t limit) {
  // SQLite integers are signed 64-bit, and a negative LIMIT means no limit. A larger unsigned
  // limit is therefore cut to the int64 maximum instead of wrapping to a negative number.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto bound_limit = static_cast<std::int64_t>(limit > kMax ? kMax : limit);
  auto stmt = conn.prepare(kReplay);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name, after_seq, bound_limit); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return collect_rows(*stmt, raw_event_from_row);
}

// Looks at the rows still stored, not at the namespace_seq counter, so the answer drops when the
// newest events are pruned.
DatabaseResult<std::int64_t> latest_retained_event_seq(SqliteConnection& conn, std::string_view namespace_name) {
  return conn.query_required_int64(kLatest, namespace_name);
}

namespace {

// The event log rows of one connection. The store lock already makes each
// writer one step, so appends take no lock of their own; created_at is now
// in Unix seconds, read after the sequence and before the insert.
class SqliteEventLogRows final : public EventLogRows {
 public:
  SqliteEventLogRows(SqliteConnection& conn, const StoreClock& clock) noexcept : conn_(conn), clock_(clock) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }
  DatabaseResult<void> lock_event_id(std::string_view) override { return {}; }
  DatabaseResult<std::optional<RawEntityEvent>> event_by_id(std::string_view event_id) override {
    return marnivole::event_by_id(conn_, event_id);
  }
  // Runs on the same connection as the insert, so the allocated number and the event row belong to
  // one transaction.
  DatabaseResult<std::int64_t> allocate_seq(std::string_view namespace_name) override {
    return alloc_event_seq(conn_, namespace_name);
  }
  DatabaseResult<RawEntityEvent> insert_event(std::string_view namespace_name, std::int64_t seq,
                                              const NewRawEntityEvent& event) override {
    auto created_at = clock_.unix_epoch_seconds();
    if (!created_at) return std::unexpected(std::move(created_at.error()));
    auto inserted = conn_.execute(kInsert, namespace_name, seq, event.event_id, event.entity_kind, event.entity_id,
                                  event.op, event.payload_json, *created_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Built from the values just bound instead of reading the row back; created_at has to be the
    // same clock reading that was inserted.
    return RawEntityEvent{std::string(namespace_name), seq,
                          std::string(event.event_id), std::string(event.entity_kind),
                          std::string(event.entity_id), std::string(event.op),
                          std::string(event.payload_json), StoreTime::seconds(*created_at)};
  }

 private:
  SqliteConnection& conn_;
  const StoreClock& clock_;
};

}  // namespace

DatabaseResult<AppendedRawEvent> SqliteUnitOfWork::run(const store_op::RawAppend& op) {
  SqliteEventLogRows rows(conn_, clock_);
  return append_raw_event(rows, op.namespace_name,
                          NewRawEntityEvent{op.event_id, op.entity_kind, op.entity_id, op.op, op.payload_json});
}

// Puts back an event with its original seq and time. Repeating a restore is harmless: an identical
// stored event is answered with false and nothing is written. A new event must directly follow the
// last retained one.
DatabaseResult<AppendedRawEvent> SqliteUnitOfWork::run(const store_op::RawRestore& op) {
  if (op.namespace_name.empty()) return std::unexpected(sqlite_store_error_value(DatabaseError::EmptyNamespace{}));
  if (op.seq < 1) return std::unexpected(sqlite_store_error_value(DatabaseError::NegativeSequence{op.seq}));
  // Parsed only to reject invalid JSON; the parsed value is dropped and the text is stored as
  // given.
  if (auto payload = parse_json(op.payload_json); !payload) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{payload.error().to_string()}));
  }
  // Serves both as the value compared with a stored event and as the answer after the insert.
  RawEntityEvent event{op.namespace_name, op.seq,          op.event_id,
                       op.entity_kind,    op.entity_id,    op.op,
                       op.payload_json,   StoreTime::seconds(op.created_at)};
  SqliteEventLogRows rows(conn_, clock_);
  // This check comes before the sequence check, since a repeated event usually lies below the
  // tail. With events 1 to 7 stored, restoring event 3 again succeeds although only 8 could be
  // inserted.
  auto stored = recorded_event_in_namespace(rows, op.namespace_name, op.event_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    // Compares whole events, so the same event_id with another seq, payload or time aborts.
    if (**stored != event) {
      return std::unexpected(
          sqlite_aborted_error(error_text("restored event_id {} conflicts with stored event", {Quoted{op.event_id}})));
    }
    return AppendedRawEvent{std::move(**stored), false};
  }
  auto latest = latest_retained_event_seq(conn_, op.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // latest < seq here, so latest + 1 cannot overflow.
  if (op.seq != *latest + 1) {
    return std::unexpected(sqlite_aborted_error(error_text("restored event sequence for {} must be {}, got {}",
                                              {Quoted{op.namespace_name}, *latest + 1, op.seq})));
  }
  // The counter below stores seq + 1, which would overflow for the largest seq.
  if (op.seq == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(sqlite_engine_error(std::string(kIntegerOverflow)));
  }
  // Uses the caller's created_at, not the clock, so the restored row keeps its original time.
  auto inserted = conn_.execute(kInsert, op.namespace_name, op.seq, op.event_id, op.entity_kind, op.entity_id, op.op,
                                op.payload_json, op.created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Moves the counter past the restored event in the same transaction: after restoring seq 8,
  // next_seq is 9. The row is created when the namespace has none yet.
  auto counter = conn_.execute(
      "INSERT INTO namespace_seq(namespace, next_seq) VALUES (?1, ?2) ON CONFLICT(namespace) DO UPDATE SET next_seq "
      "= excluded.next_seq",
      op.namespace_name, op.seq + 1);
  if (!counter) return std::unexpected(std::move(counter.error()));
  return AppendedRawEvent{std::move(event), true};
}

DatabaseResult<std::vector<RawEntityEvent>> SqliteUnitOfWork::run(const store_op::ExclusiveRawReplay& op) {
  return replay_raw_events(conn_, op.namespace_name, op.after_seq, op.limit);
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::LatestRetainedEventSeq& op) {
  return latest_retained_event_seq(conn_, op.namespace_name);
}

// Keeps the event at to_seq itself: with events 1 to 5 and to_seq 3, events 4 and 5 go and the
// answer is 2. The namespace_seq row isn't changed here.
DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::PruneEntityEventsAfter& op) {
  auto deleted = conn_.execute("DELETE FROM entity_events WHERE namespace = ?1 AND seq > ?2", op.namespace_name,
                               op.to_seq);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace marnivole
