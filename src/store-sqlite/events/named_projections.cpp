#include "store-sqlite/events/named_projections.h"

#include <algorithm>

#include "json/json_reader.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store/projection_payload.h"

namespace marnivole {

#define MARNIVOLE_PROJECTION_COLUMNS                                                                      \
  "namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, projection_schema_version, " \
  "materialization_status, updated_at_ms"
#define MARNIVOLE_PROJECTION_STATEMENTS(TABLE)                                                                    \
  ProjectionTable {                                                                                               \
    "SELECT " MARNIVOLE_PROJECTION_COLUMNS " FROM " TABLE " WHERE namespace = ?1 AND key = ?2",                   \
        "SELECT " MARNIVOLE_PROJECTION_COLUMNS " FROM " TABLE " WHERE namespace = ?1 ORDER BY key ASC",           \
        "INSERT INTO " TABLE "(" MARNIVOLE_PROJECTION_COLUMNS                                                     \
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(namespace, key) DO UPDATE SET payload_json = "     \
        "excluded.payload_json, last_authoritative_seq = excluded.last_authoritative_seq, last_materialized_seq " \
        "= excluded.last_materialized_seq, projection_schema_version = excluded.projection_schema_version, "     \
        "materialization_status = excluded.materialization_status, updated_at_ms = excluded.updated_at_ms",      \
        "DELETE FROM " TABLE " WHERE namespace = ?1 AND key = ?2"                                                 \
  }

// The stage-1 statements are the named-projection statements with the fixed
// table name in place: no caller supplies a table name.
const ProjectionTable kNamedProjections = MARNIVOLE_PROJECTION_STATEMENTS("named_projections");
const ProjectionTable kStage1NodeProjections = MARNIVOLE_PROJECTION_STATEMENTS("stage1_node_projections");

namespace {

constexpr const char* kCasUpdate =
    "UPDATE named_projections SET payload_json = ?1, last_authoritative_seq = ?2, last_materialized_seq = ?3, "
    "projection_schema_version = ?4, materialization_status = ?5, updated_at_ms = ?6 WHERE namespace = ?7 AND key = "
    "?8 AND last_authoritative_seq = ?9 AND last_materialized_seq = ?10";
constexpr const char* kCasInsert =
    "INSERT INTO named_projections(" MARNIVOLE_PROJECTION_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(namespace, key) DO NOTHING";
constexpr const char* kBatchRead =
    "SELECT last_authoritative_seq,last_materialized_seq FROM named_projections WHERE namespace=?1 AND key=?2";
constexpr const char* kBatchUpdate =
    "UPDATE named_projections SET payload_json=?1,last_authoritative_seq=?2,last_materialized_seq=?3,"
    "projection_schema_version=?4,materialization_status=?5,updated_at_ms=?6 WHERE namespace=?7 AND key=?8 AND "
    "last_authoritative_seq=?9 AND last_materialized_seq=?10";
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
  if (item.expected_last_authoritative_seq && item.expected_last_materialized_seq) {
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
  return *changed == 1;
}

DatabaseResult<bool> compare_and_swap_many(SqliteConnection& conn, const StoreClock& clock,
                                           const std::vector<NamedProjectionCas>& updates) {
  std::vector<const NamedProjectionCas*> order;
  order.reserve(updates.size());
  for (const NamedProjectionCas& item : updates) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(), [](const NamedProjectionCas* a, const NamedProjectionCas* b) {
    if (a->namespace_name != b->namespace_name) return a->namespace_name < b->namespace_name;
    return a->key < b->key;
  });
  for (std::size_t i = 0; i < order.size(); ++i) {
    const NamedProjectionCas& item = *order[i];
    if (i > 0 && order[i - 1]->namespace_name == item.namespace_name && order[i - 1]->key == item.key) {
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
      if (*row) return false;
      continue;
    }
    if (!*row) return false;
    std::int64_t authoritative = 0;
    std::int64_t materialized = 0;
    RowReader read(*stmt);
    read.int64(authoritative);
    read.int64(materialized);
    if (read.failed()) return std::unexpected(read.take_error());
    if (authoritative != *item.expected_last_authoritative_seq ||
        materialized != *item.expected_last_materialized_seq) {
      return false;
    }
  }
  for (const NamedProjectionCas* item : order) {
    auto changed = write_item(conn, clock, *item, kBatchUpdate, kBatchInsert);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) return std::unexpected(sqlite_aborted_error("named projection CAS changed during batch"));
  }
  return true;
}

}  // namespace

DatabaseResult<NamedProjection> projection_from_row(const SqliteStatement& row) {
  NamedProjection projection;
  {
    // The payload first: its decoding failure is reported before any other
    // column's.
    std::string_view text;
    RowReader payload_read(row, 2);
    payload_read.text(text);
    if (payload_read.failed()) return std::unexpected(payload_read.take_error());
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(sqlite_engine_error(std::string(kInvalidQuery)));
    projection.payload = std::move(parsed->as_object());
  }
  RowReader read(row);
  read.text(projection.namespace_name);
  read.text(projection.key);
  read.skip();  // the payload
  read.int64(projection.last_authoritative_seq);
  read.int64(projection.last_materialized_seq);
  read.int64(projection.projection_schema_version);
  read.text(projection.materialization_status);
  read.int64(projection.updated_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return projection;
}

DatabaseResult<std::optional<NamedProjection>> get_projection(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name, std::string_view key) {
  auto stmt = conn.prepare(table.get);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name, key); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, projection_from_row);
}

DatabaseResult<std::vector<NamedProjection>> list_projections(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name) {
  auto stmt = conn.prepare(table.list);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name); !bound) return std::unexpected(std::move(bound.error()));
  return collect_rows(*stmt, projection_from_row);
}

DatabaseResult<void> replace_projection(SqliteConnection& conn, const StoreClock& clock, const ProjectionTable& table,
                                        std::string_view namespace_name, std::string_view key,
                                        const NamedProjectionWrite& write) {
  const std::string payload = projection_payload_json(write.payload);
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  auto done = conn.execute(table.replace, namespace_name, key, payload, write.last_authoritative_seq,
                           write.last_materialized_seq, write.projection_schema_version,
                           write.materialization_status, *now);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::optional<NamedProjection>> SqliteUnitOfWork::run(const store_op::GetNamedProjection& op) {
  return get_projection(conn_, kNamedProjections, op.namespace_name, op.key);
}

// The write transaction already excludes every other writer: a plain read.
DatabaseResult<std::optional<NamedProjection>> SqliteUnitOfWork::run(const store_op::LockNamedProjection& op) {
  return get_projection(conn_, kNamedProjections, op.namespace_name, op.key);
}

DatabaseResult<std::vector<NamedProjection>> SqliteUnitOfWork::run(const store_op::ListNamedProjections& op) {
  return list_projections(conn_, kNamedProjections, op.namespace_name);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ReplaceNamedProjection& op) {
  return replace_projection(conn_, clock_, kNamedProjections, op.namespace_name, op.key, op.write);
}

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::CompareAndSwapNamedProjection& op) {
  return compare_and_swap_one(conn_, clock_, op.update);
}

DatabaseResult<bool> SqliteUnitOfWork::run(const store_op::CompareAndSwapNamedProjections& op) {
  return compare_and_swap_many(conn_, clock_, op.updates);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearNamedProjection& op) {
  auto done = conn_.execute(kNamedProjections.clear, op.namespace_name, op.key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearProjectionNamespace& op) {
  auto done = conn_.execute("DELETE FROM named_projections WHERE namespace = ?1", op.namespace_name);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::optional<NamedProjection>> SqliteUnitOfWork::run(const store_op::GetStage1NodeProjection& op) {
  return get_projection(conn_, kStage1NodeProjections, op.namespace_name, op.key);
}

DatabaseResult<std::vector<NamedProjection>> SqliteUnitOfWork::run(const store_op::ListStage1NodeProjections& op) {
  return list_projections(conn_, kStage1NodeProjections, op.namespace_name);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ReplaceStage1NodeProjection& op) {
  return replace_projection(conn_, clock_, kStage1NodeProjections, op.namespace_name, op.key, op.write);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearStage1NodeProjection& op) {
  auto done = conn_.execute(kStage1NodeProjections.clear, op.namespace_name, op.key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace marnivole
