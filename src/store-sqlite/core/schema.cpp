/*
 * Brings a database file up to the current layout by running fixed SQL over the caller's
 * connection. Tables come first, then whatever depends on them: seed rows, columns an older file
 * lacks, and at the end the indexes on index_jobs. The seed and column steps look at the file
 * before they write. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column
 * added only to a table text never reaches an older file; the migration lists carry it there.
 */
#include "store-sqlite/core/schema.h"

#include <algorithm>
#include <string>
#include <vector>

namespace marnivole {
namespace {

// The table declares no key, so its one seeded row is addressed by SQLite's implicit rowid, 1.
constexpr const char* kCounterTables =
    "CREATE TABLE IF NOT EXISTS global_seq (value INTEGER NOT NULL);";

// Selects the constant 1 and not the value, so the answer depends only on the row being there; a
// counter that has moved on, say to 57, is found and left alone.
constexpr const char* kGlobalSeedRead = "SELECT 1 FROM global_seq WHERE rowid = 1";
// OR IGNORE covers the gap between the read and this insert: if another connection adds rowid 1 in
// between, the insert does nothing, where a plain INSERT would fail on the duplicate rowid.
constexpr const char* kGlobalSeed = "INSERT OR IGNORE INTO global_seq(rowid, value) VALUES (1, 0);";

// Only namespace_seq gets a seed row below; user_seq starts empty.
constexpr const char* kSequenceTables =
    "CREATE TABLE IF NOT EXISTS user_seq (user_id TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS namespace_seq (namespace TEXT PRIMARY KEY, next_seq INTEGER NOT NULL);";

constexpr const char* kNamespaceSeedRead = "SELECT 1 FROM namespace_seq WHERE namespace = 'default'";
// This seed starts at 1 where global_seq starts at 0. A next_seq that has already advanced is
// kept, because the existing primary key makes OR IGNORE skip the row.
constexpr const char* kNamespaceSeed =
    "INSERT OR IGNORE INTO namespace_seq(namespace, next_seq) VALUES ('default', 1);";

// This text runs before the migrations, so no index in it may name a column they add to index_jobs
// or projected_lane_messages; on an older file that would fail. The unique index on
// server_run_events covers recorded transitions alone: a second such event with the same
// transition_id is refused, while payloads without one index as NULL, and NULLs do not collide.
// SQLite uses a partial index only when the query's own WHERE implies the index's condition, so a
// change to the open statuses has to be made in the claiming queries too.
constexpr const char* kStoreTables =
    "CREATE TABLE IF NOT EXISTS entity_events ("
    "namespace TEXT NOT NULL DEFAULT 'default', seq INTEGER NOT NULL, event_id TEXT NOT NULL, "
    "entity_kind TEXT NOT NULL, entity_id TEXT NOT NULL, op TEXT NOT NULL, payload_json TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, PRIMARY KEY(namespace, seq), UNIQUE(event_id));"
    "CREATE INDEX IF NOT EXISTS idx_entity_events_aggregate ON entity_events(namespace, entity_kind, entity_id, seq);"
    "CREATE TABLE IF NOT EXISTS replay_cursors ("
    "namespace TEXT NOT NULL DEFAULT 'default', consumer TEXT NOT NULL, last_seq INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, PRIMARY KEY(namespace, consumer));"
    "CREATE TABLE IF NOT EXISTS named_projections ("
    "namespace TEXT NOT NULL, key TEXT NOT NULL, payload_json TEXT NOT NULL, "
    "last_authoritative_seq INTEGER NOT NULL, last_materialized_seq INTEGER NOT NULL, "
    "projection_schema_version INTEGER NOT NULL, materialization_status TEXT NOT NULL, "
    "updated_at_ms INTEGER NOT NULL, PRIMARY KEY(namespace, key));"
    "CREATE INDEX IF NOT EXISTS idx_named_projections_namespace ON named_projections(namespace, updated_at_ms);"
    "CREATE TABLE IF NOT EXISTS stage1_node_projections ("
    "namespace TEXT NOT NULL, key TEXT NOT NULL, payload_json TEXT NOT NULL, "
    "last_authoritative_seq INTEGER NOT NULL, last_materialized_seq INTEGER NOT NULL, "
    "projection_schema_version INTEGER NOT NULL, materialization_status TEXT NOT NULL, "
    "updated_at_ms INTEGER NOT NULL, PRIMARY KEY(namespace, key));"
    "CREATE INDEX IF NOT EXISTS idx_stage1_node_projections_namespace "
    "ON stage1_node_projections(namespace, updated_at_ms);"
    "CREATE TABLE IF NOT EXISTS workflow_design_snapshots ("
    "workflow_id TEXT NOT NULL, version INTEGER NOT NULL, seq INTEGER NOT NULL, payload_json TEXT NOT NULL, "
    "schema_version INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, PRIMARY KEY(workflow_id, version));"
    "CREATE TABLE IF NOT EXISTS workflow_design_version_deltas ("
    "workflow_id TEXT NOT NULL, version INTEGER NOT NULL, prev_version INTEGER NOT NULL, "
    "target_seq INTEGER NOT NULL, forward_json TEXT NOT NULL, inverse_json TEXT NOT NULL, "
    "schema_version INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, PRIMARY KEY(workflow_id, version));"
    "CREATE TABLE IF NOT EXISTS server_runs ("
    "run_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, workflow_id TEXT NOT NULL, user_id TEXT, "
    "user_turn_node_id TEXT, assistant_turn_node_id TEXT, status TEXT NOT NULL, "
    "cancel_requested INTEGER NOT NULL DEFAULT 0, result_json TEXT, error_json TEXT, "
    "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, started_at_ms INTEGER, "
    "finished_at_ms INTEGER);"
    "CREATE TABLE IF NOT EXISTS server_run_events ("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, event_type TEXT NOT NULL, "
    "payload_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_server_runs_status ON server_runs(status, updated_at_ms);"
    "CREATE INDEX IF NOT EXISTS idx_server_run_events_run_seq ON server_run_events(run_id, seq);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_server_run_events_recorded_transition_id "
    "ON server_run_events(json_extract(payload_json, '$.transition_id')) "
    "WHERE event_type = 'workflow.recorded_transition.v1';"
    "CREATE TABLE IF NOT EXISTS index_jobs ("
    "job_id TEXT PRIMARY KEY, namespace TEXT NOT NULL DEFAULT 'default', entity_kind TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, index_kind TEXT NOT NULL, coalesce_key TEXT NOT NULL, op TEXT NOT NULL, "
    "status TEXT NOT NULL, lease_until INTEGER, next_run_at INTEGER, max_retries INTEGER NOT NULL DEFAULT 10, "
    "retry_count INTEGER NOT NULL DEFAULT 0, last_error TEXT, payload_json TEXT, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, claim_token TEXT, accepted_result_json TEXT, accepted_result_sha256 TEXT, "
    "accepted_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS index_applied_state ("
    "namespace TEXT NOT NULL DEFAULT 'default', coalesce_key TEXT NOT NULL, applied_fingerprint TEXT, "
    "applied_at INTEGER NOT NULL, last_job_id TEXT, PRIMARY KEY(namespace, coalesce_key));"
    "CREATE INDEX IF NOT EXISTS idx_index_applied_state_key ON index_applied_state(coalesce_key);"
    "CREATE TABLE IF NOT EXISTS projected_lane_messages ("
    "message_id TEXT PRIMARY KEY, namespace TEXT NOT NULL DEFAULT 'default', "
    "purpose TEXT NOT NULL DEFAULT 'user_visible', inbox_id TEXT NOT NULL, conversation_id TEXT NOT NULL, "
    "recipient_id TEXT NOT NULL, sender_id TEXT NOT NULL, msg_type TEXT NOT NULL, status TEXT NOT NULL, "
    "seq INTEGER NOT NULL, conversation_seq INTEGER NOT NULL, claimed_by TEXT, lease_until INTEGER, "
    "retry_count INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, available_at INTEGER NOT NULL, "
    "run_id TEXT, step_id TEXT, correlation_id TEXT, payload_json TEXT, error_json TEXT, "
    "prev_message_id TEXT, next_message_id TEXT, inbox_tail_message_id TEXT, "
    "conversation_tail_message_id TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_lane_messages_namespace_inbox_seq "
    "ON projected_lane_messages(namespace, inbox_id, seq);"
    "CREATE INDEX IF NOT EXISTS idx_lane_messages_claim "
    "ON projected_lane_messages(namespace, inbox_id, status, available_at, lease_until);"
    "CREATE INDEX IF NOT EXISTS idx_lane_messages_conversation_seq "
    "ON projected_lane_messages(namespace, conversation_id, conversation_seq);"
    // The open messages of each inbox in claim order (seq, created_at,
    // message_id): a claim walks them from the front, reads neither the
    // settled history nor the open messages behind the ones it takes, and
    // needs no sort. Created on new and existing files alike.
    "CREATE INDEX IF NOT EXISTS idx_lane_messages_open "
    "ON projected_lane_messages(namespace, inbox_id, seq, created_at, message_id) "
    "WHERE status IN ('pending','claimed');"
    // The same for each run of an inbox: a claim of one run and a report's
    // look at its run's live messages read that run's open messages alone,
    // however many other runs wait in the inbox.
    "CREATE INDEX IF NOT EXISTS idx_lane_messages_open_run "
    "ON projected_lane_messages(namespace, inbox_id, run_id, seq, created_at, message_id) "
    "WHERE status IN ('pending','claimed');";

// One column and the ALTER TABLE that adds it. Both must name the same column: if they differ, the
// name is still missing on the next open, and the repeated ALTER fails on a duplicate column.
struct ColumnMigration {
  const char* column;
  const char* statement;
};

// SQLite adds a NOT NULL column only with a non-null default, which is why coalesce_key has ''
// here although the table text gives it none. Rows already in the file read as that default, and
// as NULL in the columns that declare none.
constexpr ColumnMigration kIndexJobMigrations[] = {
    {"namespace", "ALTER TABLE index_jobs ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default'"},
    {"coalesce_key", "ALTER TABLE index_jobs ADD COLUMN coalesce_key TEXT NOT NULL DEFAULT ''"},
    {"next_run_at", "ALTER TABLE index_jobs ADD COLUMN next_run_at INTEGER"},
    {"max_retries", "ALTER TABLE index_jobs ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 10"},
    {"claim_token", "ALTER TABLE index_jobs ADD COLUMN claim_token TEXT"},
    {"accepted_result_json", "ALTER TABLE index_jobs ADD COLUMN accepted_result_json TEXT"},
    {"accepted_result_sha256", "ALTER TABLE index_jobs ADD COLUMN accepted_result_sha256 TEXT"},
    {"accepted_at", "ALTER TABLE index_jobs ADD COLUMN accepted_at INTEGER"},
};

// The default matches the table text, so an insert that leaves purpose out stores the same value
// in new and migrated files.
constexpr ColumnMigration kLaneMessageMigrations[] = {
    {"purpose", "ALTER TABLE projected_lane_messages ADD COLUMN purpose TEXT NOT NULL DEFAULT 'user_visible'"},
};

// The unique index allows one PENDING job for each namespace and coalesce_key. With a PENDING job
// for ('default', 'k'), a second one is refused, but rows for 'k' in another status do not count.
// The comparison is case-sensitive: the status here is uppercase, while the lane message indexes
// use lowercase words.
constexpr const char* kIndexJobIndexes =
    "CREATE INDEX IF NOT EXISTS idx_index_jobs_status_lease ON index_jobs(status, lease_until);"
    "CREATE INDEX IF NOT EXISTS idx_index_jobs_entity ON index_jobs(entity_kind, entity_id, index_kind);"
    "CREATE INDEX IF NOT EXISTS idx_index_jobs_namespace ON index_jobs(namespace);"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_index_jobs_pending_ns_coalesce "
    "ON index_jobs(namespace, coalesce_key) WHERE status='PENDING';";

// SQLite does not enforce the VARCHAR lengths, and BOOLEAN and DATETIME give only numeric
// affinity, so limits and formats are up to the writer. The foreign keys are checked only on
// connections that have foreign key enforcement switched on.
constexpr const char* kAuthTables =
    "CREATE TABLE IF NOT EXISTS users ("
    "user_id VARCHAR(64) NOT NULL PRIMARY KEY, email VARCHAR(255) NOT NULL UNIQUE, "
    "display_name VARCHAR(255), is_active BOOLEAN NOT NULL, global_role VARCHAR(32), "
    "global_ns VARCHAR(255), created_at DATETIME NOT NULL, last_login_at DATETIME);"
    "CREATE INDEX IF NOT EXISTS ix_users_email ON users (email);"
    "CREATE TABLE IF NOT EXISTS external_identities ("
    "issuer VARCHAR(255) NOT NULL, subject VARCHAR(255) NOT NULL, user_id VARCHAR(64) NOT NULL, "
    "email VARCHAR(255), PRIMARY KEY (issuer, subject), FOREIGN KEY(user_id) REFERENCES users (user_id));"
    "CREATE INDEX IF NOT EXISTS ix_external_identities_user_id ON external_identities (user_id);"
    "CREATE TABLE IF NOT EXISTS workflow_acl ("
    "workflow_id VARCHAR(255) NOT NULL, user_id VARCHAR(64) NOT NULL, role VARCHAR(32) NOT NULL, "
    "PRIMARY KEY (workflow_id, user_id), FOREIGN KEY(user_id) REFERENCES users (user_id));";

// Inserts a seed row only when the read finds none.
DatabaseResult<void> seed(SqliteConnection& conn, const char* read, const char* insert) {
  auto found = conn.query_int64(read);
  // A failed read is not taken for a missing row: the set-up stops with its error and nothing is
  // inserted.
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return {};
  return conn.execute_batch(insert);
}

// The column names of table, from one table_info read.
DatabaseResult<std::vector<std::string>> column_names(SqliteConnection& conn, const char* table_info) {
  auto stmt = conn.prepare(table_info);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Column 1 of a table_info row is the name; column 0 is its position. The names are collected
  // before the statement goes out of scope, so this read is finished when the ALTER statements
  // run.
  return collect_rows(*stmt, [](const SqliteStatement& row) { return row.text(1); });
}

// The table must already exist: table_info gives no rows for an unknown one, so every column would
// look missing and the first ALTER would fail.
template <std::size_t N>
DatabaseResult<void> add_missing_columns(SqliteConnection& conn, const char* table_info,
                                         const ColumnMigration (&migrations)[N]) {
  // The names are read once and not refreshed after an ALTER, so a list may hold each column only
  // once; a second entry would be added again and fail.
  auto names = column_names(conn, table_info);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const ColumnMigration& migration : migrations) {
    if (std::find(names->begin(), names->end(), migration.column) != names->end()) continue;
    // If adding claim_token fails, the next run finds the four columns listed before it and
    // resumes at claim_token.
    if (auto done = conn.execute_batch(migration.statement); !done) return done;
  }
  return {};
}

}  // namespace

DatabaseResult<void> initialize_schema(SqliteConnection& conn) {
  if (auto done = conn.execute_batch(kCounterTables); !done) return done;
  // Needs global_seq from the step above, since its read fails on a missing table.
  if (auto done = seed(conn, kGlobalSeedRead, kGlobalSeed); !done) return done;
  if (auto done = conn.execute_batch(kSequenceTables); !done) return done;
  if (auto done = seed(conn, kNamespaceSeedRead, kNamespaceSeed); !done) return done;
  if (auto done = conn.execute_batch(kStoreTables); !done) return done;
  // On a new file the table text has just created every listed column, so this finds nothing to
  // add; only an older index_jobs is altered.
  if (auto done = add_missing_columns(conn, "PRAGMA table_info(index_jobs)", kIndexJobMigrations); !done) return done;
  if (auto done = add_missing_columns(conn, "PRAGMA table_info(projected_lane_messages)", kLaneMessageMigrations);
      !done) {
    return done;
  }
  return conn.execute_batch(kIndexJobIndexes);
}

// Does not depend on initialize_schema: the foreign keys refer only to users, which the same text
// creates.
DatabaseResult<void> initialize_auth_schema(SqliteConnection& conn) { return conn.execute_batch(kAuthTables); }

}  // namespace marnivole
