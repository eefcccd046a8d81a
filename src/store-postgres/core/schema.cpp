/*
 * Builds the SQL text that creates the store's tables, indexes and seed rows, filling the names
 * from a Tables value into fixed patterns. It only produces text; the caller sends it. Order
 * matters within the text: the schema comes before its tables, and each table before the seed
 * rows, added columns and indexes that refer to it. schema_batch puts the lock statement in front,
 * so that the existence checks run under the lock.
 */
#include "store-postgres/core/schema.h"

#include "json/error_text.h"
#include "store-postgres/core/advisory_lock.h"

namespace marnivole {

// Names go into the patterns as they are, without added quotes, so those in t must already be
// quoted. Index names follow PostgreSQL's rule for CREATE INDEX: they carry no schema, and the
// index lands in the schema of its table.
std::string schema_sql(const Tables& t) {
  std::string sql;
  sql.reserve(6000);
  // Fills each {} with the next entry of names, so a name used twice is passed twice. With
  // quoted_schema "main" in its quotes, the first call appends CREATE SCHEMA IF NOT EXISTS "main";
  // to sql.
  auto statement = [&](std::string_view pattern, std::initializer_list<ErrorTextArg> names) {
    append_error_text(sql, pattern, names);
    sql.push_back(';');
  };
  statement("CREATE SCHEMA IF NOT EXISTS {}", {t.quoted_schema});
  statement("CREATE TABLE IF NOT EXISTS {} (value BIGINT NOT NULL)", {t.global_seq});
  // The table has no key for ON CONFLICT to act on, so the seed row depends on the table being
  // empty. Two concurrent runs could both find it empty and insert two rows; the lock in
  // schema_batch prevents that.
  statement("INSERT INTO {}(value) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM {})", {t.global_seq, t.global_seq});
  statement("CREATE TABLE IF NOT EXISTS {} (user_id TEXT PRIMARY KEY, value BIGINT NOT NULL)", {t.user_seq});
  statement(
      "CREATE TABLE IF NOT EXISTS {} (namespace TEXT NOT NULL DEFAULT 'default',coalesce_key TEXT NOT NULL,"
      "applied_fingerprint TEXT NULL,applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),last_job_id TEXT NULL,"
      "PRIMARY KEY(namespace, coalesce_key))",
      {t.index_applied_state});
  // The primary key leads with namespace, so a search by coalesce_key alone needs this index.
  statement("CREATE INDEX IF NOT EXISTS {}ON {}(coalesce_key)", {t.idx_index_applied_state_key, t.index_applied_state});
  statement("CREATE TABLE IF NOT EXISTS {} (namespace TEXT PRIMARY KEY, next_seq BIGINT NOT NULL)", {t.namespace_seq});
  // Only 'default' is seeded, with next_seq 1; if its row exists, the conflict clause leaves its
  // number alone.
  statement("INSERT INTO {}(namespace, next_seq) VALUES ('default', 1)ON CONFLICT(namespace) DO NOTHING",
            {t.namespace_seq});
  // seq is unique within a namespace, event_id across all of them: ('a', 5) and ('b', 5) can both
  // exist, but not with the same event_id.
  statement(
      "CREATE TABLE IF NOT EXISTS {} (namespace TEXT NOT NULL DEFAULT 'default',seq BIGINT NOT NULL,"
      "event_id TEXT NOT NULL,entity_kind TEXT NOT NULL,entity_id TEXT NOT NULL,op TEXT NOT NULL,"
      "payload_json TEXT NOT NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),PRIMARY KEY(namespace, seq),"
      "UNIQUE(event_id))",
      {t.entity_events});
  // With seq last, the events of one entity can be read from the index already in sequence order.
  statement("CREATE INDEX IF NOT EXISTS {}ON {}(namespace, entity_kind, entity_id, seq)",
            {t.idx_entity_events_aggregate, t.entity_events});
  statement(
      "CREATE TABLE IF NOT EXISTS {} (namespace TEXT NOT NULL DEFAULT 'default',consumer TEXT NOT NULL,"
      "last_seq BIGINT NOT NULL,updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),PRIMARY KEY(namespace, consumer))",
      {t.replay_cursors});
  statement(
      "CREATE TABLE IF NOT EXISTS {} (namespace TEXT NOT NULL,key TEXT NOT NULL,payload_json TEXT NOT NULL,"
      "last_authoritative_seq BIGINT NOT NULL,last_materialized_seq BIGINT NOT NULL,"
      "projection_schema_version INTEGER NOT NULL,materialization_status TEXT NOT NULL,"
      "updated_at_ms BIGINT NOT NULL,PRIMARY KEY(namespace, key))",
      {t.named_projections});
  statement("CREATE INDEX IF NOT EXISTS {}ON {}(namespace, updated_at_ms)",
            {t.idx_named_projections_namespace, t.named_projections});
  statement(
      "CREATE TABLE IF NOT EXISTS {} (workflow_id TEXT NOT NULL,version BIGINT NOT NULL,seq BIGINT NOT NULL,"
      "payload_json TEXT NOT NULL,schema_version INTEGER NOT NULL,created_at_ms BIGINT NOT NULL,"
      "PRIMARY KEY(workflow_id, version))",
      {t.workflow_design_snapshots});
  // Same key as the snapshots table, but no foreign key joins the two, so the database accepts a
  // delta without its snapshot and the reverse.
  statement(
      "CREATE TABLE IF NOT EXISTS {} (workflow_id TEXT NOT NULL,version BIGINT NOT NULL,prev_version BIGINT NOT NULL,"
      "target_seq BIGINT NOT NULL,forward_json TEXT NOT NULL,inverse_json TEXT NOT NULL,"
      "schema_version INTEGER NOT NULL,created_at_ms BIGINT NOT NULL,PRIMARY KEY(workflow_id, version))",
      {t.workflow_design_version_deltas});
  // cancel_requested is an INTEGER, not a BOOLEAN, so it has to be read as an int4 or a flag; the
  // boolean read refuses the column type.
  statement(
      "CREATE TABLE IF NOT EXISTS {} (run_id TEXT PRIMARY KEY,conversation_id TEXT NOT NULL,"
      "workflow_id TEXT NOT NULL,user_id TEXT NULL,user_turn_node_id TEXT NULL,assistant_turn_node_id TEXT NULL,"
      "status TEXT NOT NULL,cancel_requested INTEGER NOT NULL DEFAULT 0,result_json TEXT NULL,error_json TEXT NULL,"
      "created_at_ms BIGINT NOT NULL,updated_at_ms BIGINT NOT NULL,started_at_ms BIGINT NULL,"
      "finished_at_ms BIGINT NULL)",
      {t.server_runs});
  // One sequence numbers the events of all runs, so the seq values of a single run can have gaps.
  statement(
      "CREATE TABLE IF NOT EXISTS {} (seq BIGSERIAL PRIMARY KEY,run_id TEXT NOT NULL,event_type TEXT NOT NULL,"
      "payload_json TEXT NOT NULL,created_at_ms BIGINT NOT NULL)",
      {t.server_run_events});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(status, updated_at_ms)", {t.idx_server_runs_status, t.server_runs});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(run_id, seq)", {t.idx_server_run_events_run_seq, t.server_run_events});
  // run_id is not in the key, so a transition_id is unique across all runs. The cast to jsonb
  // applies only to rows of this event type: inserting one whose payload is not valid JSON fails.
  // A payload without transition_id yields NULL, and NULLs do not collide.
  statement(
      "CREATE UNIQUE INDEX IF NOT EXISTS {}ON {} ((payload_json::jsonb->>'transition_id'))"
      "WHERE event_type='workflow.recorded_transition.v1'",
      {t.idx_server_run_events_recorded_transition_id, t.server_run_events});
  statement(
      "CREATE TABLE IF NOT EXISTS {} (job_id TEXT PRIMARY KEY,namespace TEXT NOT NULL DEFAULT 'default',"
      "entity_kind TEXT NOT NULL,entity_id TEXT NOT NULL,index_kind TEXT NOT NULL,coalesce_key TEXT NOT NULL,"
      "op TEXT NOT NULL,status TEXT NOT NULL,lease_until TIMESTAMPTZ NULL,next_run_at TIMESTAMPTZ NULL,"
      "max_retries INTEGER NOT NULL DEFAULT 10,retry_count INTEGER NOT NULL DEFAULT 0,last_error TEXT NULL,"
      "payload_json TEXT NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),claim_token TEXT NULL,"
      "claim_attempts INTEGER NOT NULL DEFAULT 0,accepted_result_json TEXT NULL,"
      "accepted_result_sha256 TEXT NULL,accepted_at TIMESTAMPTZ NULL)",
      {t.index_jobs});
  // CREATE TABLE IF NOT EXISTS skips an existing table without comparing columns, so these five
  // are added separately and must match the definitions above. The default lets the NOT NULL
  // claim_attempts be added to a table that already holds rows.
  statement("ALTER TABLE {} ADD COLUMN IF NOT EXISTS claim_token TEXT NULL", {t.index_jobs});
  statement("ALTER TABLE {} ADD COLUMN IF NOT EXISTS claim_attempts INTEGER NOT NULL DEFAULT 0", {t.index_jobs});
  statement("ALTER TABLE {} ADD COLUMN IF NOT EXISTS accepted_result_json TEXT NULL", {t.index_jobs});
  statement("ALTER TABLE {} ADD COLUMN IF NOT EXISTS accepted_result_sha256 TEXT NULL", {t.index_jobs});
  statement("ALTER TABLE {} ADD COLUMN IF NOT EXISTS accepted_at TIMESTAMPTZ NULL", {t.index_jobs});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(status, lease_until)", {t.idx_index_jobs_status_lease, t.index_jobs});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(status, next_run_at)",
            {t.idx_index_jobs_status_next_run, t.index_jobs});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(entity_kind, entity_id, index_kind)",
            {t.idx_index_jobs_entity, t.index_jobs});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(namespace)", {t.idx_index_jobs_namespace, t.index_jobs});
  // At most one PENDING job per namespace and coalesce_key; jobs in other statuses may repeat the
  // pair. An ON CONFLICT that relies on this index has to repeat its WHERE condition.
  statement("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {}(namespace, coalesce_key) WHERE status='PENDING'",
            {t.uq_index_jobs_pending_ns_ck, t.index_jobs});
  // created_at and available_at are BIGINT here while lease_until is TIMESTAMPTZ, so a query
  // cannot compare them without a conversion.
  statement(
      "CREATE TABLE IF NOT EXISTS {} (message_id TEXT PRIMARY KEY,namespace TEXT NOT NULL DEFAULT 'default',"
      "purpose TEXT NOT NULL DEFAULT 'user_visible',inbox_id TEXT NOT NULL,conversation_id TEXT NOT NULL,"
      "recipient_id TEXT NOT NULL,sender_id TEXT NOT NULL,msg_type TEXT NOT NULL,status TEXT NOT NULL,"
      "seq BIGINT NOT NULL,conversation_seq BIGINT NOT NULL,claimed_by TEXT NULL,lease_until TIMESTAMPTZ NULL,"
      "retry_count INTEGER NOT NULL DEFAULT 0,created_at BIGINT NOT NULL,available_at BIGINT NOT NULL,"
      "run_id TEXT NULL,step_id TEXT NULL,correlation_id TEXT NULL,payload_json TEXT NULL,error_json TEXT NULL,"
      "prev_message_id TEXT NULL,next_message_id TEXT NULL,inbox_tail_message_id TEXT NULL,"
      "conversation_tail_message_id TEXT NULL)",
      {t.projected_lane_messages});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(namespace,inbox_id,seq)",
            {t.idx_lane_messages_namespace_inbox_seq, t.projected_lane_messages});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(namespace,inbox_id,status,available_at,lease_until)",
            {t.idx_lane_messages_claim, t.projected_lane_messages});
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(namespace,conversation_id,conversation_seq)",
            {t.idx_lane_messages_conversation_seq, t.projected_lane_messages});
  // The open messages of each inbox in lane order: a claim walks them from
  // the front and never reads the settled history of the inbox (without it,
  // every claim read past every completed message of its inbox).
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(namespace,inbox_id,seq) WHERE status IN ('pending','claimed')",
            {t.idx_lane_messages_open, t.projected_lane_messages});
  // The same for each run of an inbox: a claim of one run and a report's
  // look at its run's live messages read that run's open messages alone,
  // neither the other runs' nor anything settled. A run is keyed by the
  // first kLaneRunKeyChars characters of its id, so that no stored run id,
  // however long, makes an index row too long for the table to hold it.
  statement("CREATE INDEX IF NOT EXISTS {} ON {}(namespace,inbox_id,left(run_id,{}),seq) WHERE status IN "
            "('pending','claimed')",
            {t.idx_lane_messages_open_run, t.projected_lane_messages, kLaneRunKeyChars});
  return sql;
}

// The statement below is a fixed literal and cannot take the constant in, so changing the class
// stops the build until the 74 in the text is changed too.
static_assert(lock_class::kSchemaCreation == 74, "the schema lock statement spells the class");

// The view refers to a string literal and stays valid for the whole program. The key is a 64-bit
// hash of the text with seed 74 and contains no schema name, so creators of different schemas in
// one database also wait for each other. PostgreSQL releases the lock at commit or rollback.
std::string_view schema_lock_statement() noexcept {
  return "SELECT pg_advisory_xact_lock(hashtextextended('marnivole schema creation', 74));";
}

// Run outside one transaction, the lock would end with its own statement and protect nothing after
// it.
std::string schema_batch(const Tables& tables) {
  std::string batch(schema_lock_statement());
  batch.append(schema_sql(tables));
  return batch;
}

}  // namespace marnivole
