// Compare-and-swap of named projections on the SQLite store: one item, or
// several in one all-or-nothing batch (see named_projections.h for the
// rules).
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/events/projection_rows.h"
#include "store/projection_payload.h"

namespace marnivole {
namespace {

// Comparing in the WHERE clause makes check and write one step: a missing row or a different
// stored sequence changes 0 rows and is no error.
constexpr const char* kCasUpdate =
    "UPDATE named_projections SET payload_json = ?1, last_authoritative_seq = ?2, last_materialized_seq = ?3, "
    "projection_schema_version = ?4, materialization_status = ?5, updated_at_ms = ?6 WHERE namespace = ?7 AND key = "
    "?8 AND last_authoritative_seq = ?9 AND last_materialized_seq = ?10";
// DO NOTHING turns an existing row into 0 rows changed, so a single swap answers false where a
// plain insert would fail on the constraint.
constexpr const char* kCasInsert =
    "INSERT INTO named_projections(" MARNIVOLE_PROJECTION_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(namespace, key) DO NOTHING";
constexpr const char* kBatchRead =
    "SELECT last_authoritative_seq,last_materialized_seq FROM named_projections WHERE namespace=?1 AND key=?2";
// Repeats the comparison already made after kBatchRead, so a row that no longer matches shows up
// in the changed count.
constexpr const char* kBatchUpdate =
    "UPDATE named_projections SET payload_json=?1,last_authoritative_seq=?2,last_materialized_seq=?3,"
    "projection_schema_version=?4,materialization_status=?5,updated_at_ms=?6 WHERE namespace=?7 AND key=?8 AND "
    "last_authoritative_seq=?9 AND last_materialized_seq=?10";
// Has no conflict clause: the batch has already seen that the row is missing, so one that exists
// here is a constraint error and not a quiet false.
constexpr const char* kBatchInsert =
    "INSERT INTO named_projections(namespace,key,payload_json,last_authoritative_seq,last_materialized_seq,"
    "projection_schema_version,materialization_status,updated_at_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";

// One item's write: the conditional update when expectations are given,
// else the insert; answers the rows changed.
DatabaseResult<std::int64_t> write_item(SqliteConnection& conn, const StoreClock& clock, const NamedProjectionCas& item,
                                        const char* update, const char* insert) {
  const std::string payload = projection_payload_json(item.write.payload);
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  const NamedProjectionWrite& w = item.write;
  // An item with only one expectation would fall through to the insert, so both callers must turn
  // it away first.
  if (item.expected_last_authoritative_seq && item.expected_last_materialized_seq) {
    // The two statements number their parameters differently: the update takes the six values
    // first, then namespace and key, then the expectations, while the insert starts with namespace
    // and key. Any statement passed in must keep that layout.
    return conn.execute(update, payload, w.last_authoritative_seq, w.last_materialized_seq,
                        w.projection_schema_version, w.materialization_status, *now, item.namespace_name, item.key,
                        *item.expected_last_authoritative_seq, *item.expected_last_materialized_seq);
  }
  return conn.execute(insert, item.namespace_name, item.key, payload, w.last_authoritative_seq,
                      w.last_materialized_seq, w.projection_schema_version, w.materialization_status, *now);
}

DatabaseResult<bool> compare_and_swap_one(SqliteConnection& conn, const StoreClock& clock,
                                          const NamedProjectionCas& item) {
  const bool authoritative = item.expected_last_authoritative_seq.has_value();
  const bool materialized = item.expected_last_materialized_seq.has_value();
  if (authoritative != materialized) {
    // The payload text and the clock come before the expectations.
    (void)projection_payload_json(item.write.payload);
    auto now = clock.unix_epoch_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    return false;
  }
  auto changed = write_item(conn, clock, item, kCasUpdate, kCasInsert);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The pair is unique, so the count is 0 or 1, and 0 means the stored state was not the expected
  // one.
  return *changed == 1;
}

// Works in two passes: the first checks every item without writing, so false leaves the table as
// it was; the second writes. An error in the second pass can follow earlier writes, and undoing
// those is left to the surrounding transaction. An empty list passes both loops and answers true.
DatabaseResult<bool> compare_and_swap_many(SqliteConnection& conn, const StoreClock& clock,
                                           const std::vector<NamedProjectionCas>& updates) {
  // The entries point into updates. Sorting puts equal pairs side by side, which the comparison
  // with the previous item needs.
  const std::vector<const NamedProjectionCas*> order = cas_batch_order(updates);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const NamedProjectionCas& item = *order[i];
    // Two items for one pair would both pass the check against the same stored row, but the first
    // write would change it under the second.
    if (i > 0 && same_cas_pair(*order[i - 1], item)) {
      return std::unexpected(sqlite_aborted_error("duplicate named projection key"));
    }
    auto stmt = conn.prepare(kBatchRead);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(item.namespace_name, item.key); !bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    const bool expects = item.expected_last_authoritative_seq.has_value();
    if (expects != item.expected_last_materialized_seq.has_value()) return false;
    if (!expects) {
      // No expectations means the row must not exist yet.
      if (*row) return false;
      continue;
    }
    if (!*row) return false;
    std::int64_t authoritative = 0;
    std::int64_t materialized = 0;
    // Values are read by position, in the column order of kBatchRead; one check after both reads
    // covers either failing.
    RowReader read(*stmt);
    read.int64(authoritative);
    read.int64(materialized);
    if (read.failed()) return std::unexpected(read.take_error());
    if (authoritative != *item.expected_last_authoritative_seq ||
        materialized != *item.expected_last_materialized_seq) {
      return false;
    }
  }
  // write_item reads the clock for each item, so updated_at_ms can differ within a batch.
  for (const NamedProjectionCas* item : order) {
    auto changed = write_item(conn, clock, *item, kBatchUpdate, kBatchInsert);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // This must be an error and not false, since earlier items may already be written and false
    // stands for an untouched table.
    if (*changed != 1) return std::unexpected(sqlite_aborted_error("named projection CAS changed during batch"));
  }
  return true;
}

}  // namespace

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::CompareAndSwapNamedProjection& op) {
  return compare_and_swap_one(conn_, clock_, op.update);
}

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::CompareAndSwapNamedProjections& op) {
  return compare_and_swap_many(conn_, clock_, op.updates);
}

}  // namespace marnivole
