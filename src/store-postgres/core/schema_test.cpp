/*
 * Pins the schema's SQL text, then runs ensure_schema against a PostgreSQL server and checks what
 * it leaves behind. Each server test first decides what exists before the call: nothing, a
 * complete schema, or an older or conflicting table. Results are read back through the admin
 * connection, from the system catalogs and the tables themselves. The expected 13 tables and 16
 * named indexes follow from the statements in the golden text, so adding a table or an index means
 * changing the text and the counts together.
 */
#include "store-postgres/core/schema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace schema_sql_test {

using pg_testing::must;
using pg_testing::scalar;

// The only test that restates the schema's SQL: Tables("s") byte for byte,
// tight spots included ("{}ON", ")ON", "))WHERE").
TEST(SchemaSql, GoldenText) {
  auto tables = Tables::create("s");
  ASSERT_TRUE(tables.has_value());
  // The compiler joins the adjacent literals with nothing between them, so each statement has to
  // bring its own semicolon. The order counts when the batch runs: a table comes before the seed
  // rows, ALTER statements and indexes that use it.
  const std::string expected =
      R"sql(CREATE SCHEMA IF NOT EXISTS "s";)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."global_seq" (value BIGINT NOT NULL);)sql"
      R"sql(INSERT INTO "s"."global_seq"(value) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM "s"."global_seq");)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."user_seq" (user_id TEXT PRIMARY KEY, value BIGINT NOT NULL);)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."index_applied_state" (namespace TEXT NOT NULL DEFAULT 'default',coalesce_key TEXT NOT NULL,applied_fingerprint TEXT NULL,applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),last_job_id TEXT NULL,PRIMARY KEY(namespace, coalesce_key));)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_index_applied_state_key"ON "s"."index_applied_state"(coalesce_key);)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."namespace_seq" (namespace TEXT PRIMARY KEY, next_seq BIGINT NOT NULL);)sql"
      R"sql(INSERT INTO "s"."namespace_seq"(namespace, next_seq) VALUES ('default', 1)ON CONFLICT(namespace) DO NOTHING;)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."entity_events" (namespace TEXT NOT NULL DEFAULT 'default',seq BIGINT NOT NULL,event_id TEXT NOT NULL,entity_kind TEXT NOT NULL,entity_id TEXT NOT NULL,op TEXT NOT NULL,payload_json TEXT NOT NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),PRIMARY KEY(namespace, seq),UNIQUE(event_id));)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_entity_events_aggregate"ON "s"."entity_events"(namespace, entity_kind, entity_id, seq);)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."replay_cursors" (namespace TEXT NOT NULL DEFAULT 'default',consumer TEXT NOT NULL,last_seq BIGINT NOT NULL,updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),PRIMARY KEY(namespace, consumer));)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."named_projections" (namespace TEXT NOT NULL,key TEXT NOT NULL,payload_json TEXT NOT NULL,last_authoritative_seq BIGINT NOT NULL,last_materialized_seq BIGINT NOT NULL,projection_schema_version INTEGER NOT NULL,materialization_status TEXT NOT NULL,updated_at_ms BIGINT NOT NULL,PRIMARY KEY(namespace, key));)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_named_projections_namespace"ON "s"."named_projections"(namespace, updated_at_ms);)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."workflow_design_snapshots" (workflow_id TEXT NOT NULL,version BIGINT NOT NULL,seq BIGINT NOT NULL,payload_json TEXT NOT NULL,schema_version INTEGER NOT NULL,created_at_ms BIGINT NOT NULL,PRIMARY KEY(workflow_id, version));)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."workflow_design_version_deltas" (workflow_id TEXT NOT NULL,version BIGINT NOT NULL,prev_version BIGINT NOT NULL,target_seq BIGINT NOT NULL,forward_json TEXT NOT NULL,inverse_json TEXT NOT NULL,schema_version INTEGER NOT NULL,created_at_ms BIGINT NOT NULL,PRIMARY KEY(workflow_id, version));)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."server_runs" (run_id TEXT PRIMARY KEY,conversation_id TEXT NOT NULL,workflow_id TEXT NOT NULL,user_id TEXT NULL,user_turn_node_id TEXT NULL,assistant_turn_node_id TEXT NULL,status TEXT NOT NULL,cancel_requested INTEGER NOT NULL DEFAULT 0,result_json TEXT NULL,error_json TEXT NULL,created_at_ms BIGINT NOT NULL,updated_at_ms BIGINT NOT NULL,started_at_ms BIGINT NULL,finished_at_ms BIGINT NULL);)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."server_run_events" (seq BIGSERIAL PRIMARY KEY,run_id TEXT NOT NULL,event_type TEXT NOT NULL,payload_json TEXT NOT NULL,created_at_ms BIGINT NOT NULL);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_server_runs_status" ON "s"."server_runs"(status, updated_at_ms);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_server_run_events_run_seq" ON "s"."server_run_events"(run_id, seq);)sql"
      R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_server_run_events_recorded_transition_id"ON "s"."server_run_events" ((payload_json::jsonb->>'transition_id'))WHERE event_type='workflow.recorded_transition.v1';)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."index_jobs" (job_id TEXT PRIMARY KEY,namespace TEXT NOT NULL DEFAULT 'default',entity_kind TEXT NOT NULL,entity_id TEXT NOT NULL,index_kind TEXT NOT NULL,coalesce_key TEXT NOT NULL,op TEXT NOT NULL,status TEXT NOT NULL,lease_until TIMESTAMPTZ NULL,next_run_at TIMESTAMPTZ NULL,max_retries INTEGER NOT NULL DEFAULT 10,retry_count INTEGER NOT NULL DEFAULT 0,last_error TEXT NULL,payload_json TEXT NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),claim_token TEXT NULL,claim_attempts INTEGER NOT NULL DEFAULT 0,accepted_result_json TEXT NULL,accepted_result_sha256 TEXT NULL,accepted_at TIMESTAMPTZ NULL);)sql"
      R"sql(ALTER TABLE "s"."index_jobs" ADD COLUMN IF NOT EXISTS claim_token TEXT NULL;)sql"
      R"sql(ALTER TABLE "s"."index_jobs" ADD COLUMN IF NOT EXISTS claim_attempts INTEGER NOT NULL DEFAULT 0;)sql"
      R"sql(ALTER TABLE "s"."index_jobs" ADD COLUMN IF NOT EXISTS accepted_result_json TEXT NULL;)sql"
      R"sql(ALTER TABLE "s"."index_jobs" ADD COLUMN IF NOT EXISTS accepted_result_sha256 TEXT NULL;)sql"
      R"sql(ALTER TABLE "s"."index_jobs" ADD COLUMN IF NOT EXISTS accepted_at TIMESTAMPTZ NULL;)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_index_jobs_status_lease" ON "s"."index_jobs"(status, lease_until);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_index_jobs_status_next_run" ON "s"."index_jobs"(status, next_run_at);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_index_jobs_entity" ON "s"."index_jobs"(entity_kind, entity_id, index_kind);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_index_jobs_namespace" ON "s"."index_jobs"(namespace);)sql"
      R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "uq_index_jobs_pending_ns_ck" ON "s"."index_jobs"(namespace, coalesce_key) WHERE status='PENDING';)sql"
      R"sql(CREATE TABLE IF NOT EXISTS "s"."projected_lane_messages" (message_id TEXT PRIMARY KEY,namespace TEXT NOT NULL DEFAULT 'default',purpose TEXT NOT NULL DEFAULT 'user_visible',inbox_id TEXT NOT NULL,conversation_id TEXT NOT NULL,recipient_id TEXT NOT NULL,sender_id TEXT NOT NULL,msg_type TEXT NOT NULL,status TEXT NOT NULL,seq BIGINT NOT NULL,conversation_seq BIGINT NOT NULL,claimed_by TEXT NULL,lease_until TIMESTAMPTZ NULL,retry_count INTEGER NOT NULL DEFAULT 0,created_at BIGINT NOT NULL,available_at BIGINT NOT NULL,run_id TEXT NULL,step_id TEXT NULL,correlation_id TEXT NULL,payload_json TEXT NULL,error_json TEXT NULL,prev_message_id TEXT NULL,next_message_id TEXT NULL,inbox_tail_message_id TEXT NULL,conversation_tail_message_id TEXT NULL);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_lane_messages_namespace_inbox_seq" ON "s"."projected_lane_messages"(namespace,inbox_id,seq);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_lane_messages_claim" ON "s"."projected_lane_messages"(namespace,inbox_id,status,available_at,lease_until);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_lane_messages_conversation_seq" ON "s"."projected_lane_messages"(namespace,conversation_id,conversation_seq);)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_lane_messages_open" ON "s"."projected_lane_messages"(namespace,inbox_id,seq) WHERE status IN ('pending','claimed');)sql"
      R"sql(CREATE INDEX IF NOT EXISTS "idx_lane_messages_open_run" ON "s"."projected_lane_messages"(namespace,inbox_id,left(run_id,256),seq) WHERE status IN ('pending','claimed');)sql";
  EXPECT_EQ(schema_sql(*tables), expected);
  // The lock statement comes first, so a second creator waits before its first CREATE. IF NOT
  // EXISTS alone would not do: two sessions can both find a name free and then collide in the
  // catalogs.
  EXPECT_EQ(schema_batch(*tables), std::string(schema_lock_statement()) + expected);
}

// Adds catalog counts limited to this test's schema. The name is bound as a text parameter and not
// quoted, because here it is a value compared with a catalog column, not an identifier.
class SchemaTest : public pg_testing::PgStoreTest {
 protected:
  // The schema must not exist when a test starts: some tests issue a plain CREATE SCHEMA, which
  // fails on an existing one.
  bool create_schema() const override { return false; }

  // pg_tables lists neither indexes nor sequences, so the sequence behind the BIGSERIAL column of
  // server_run_events does not add to the count.
  std::int64_t count_tables() {
    return scalar(admin(), "SELECT count(*) FROM pg_tables WHERE schemaname = $1", {PgParam::text(schema_)});
  }
  // A constraint points to its index through conindid, and NOT EXISTS drops those indexes. So
  // uq_index_jobs_pending_ns_ck counts, since CREATE UNIQUE INDEX makes no constraint, while the
  // index behind UNIQUE(event_id) on entity_events does not.
  std::int64_t count_indexes() {
    // Named indexes only: primary keys and unique constraints have indexes
    // of their own.
    return scalar(admin(),
                  "SELECT count(*) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_namespace n ON "
                  "n.oid = i.relnamespace WHERE n.nspname = $1 AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE "
                  "c.conindid = x.indexrelid)",
                  {PgParam::text(schema_)});
  }
};

TEST_F(SchemaTest, CreatesTablesIndexesAndSeeds) {
  ASSERT_TRUE(store().ensure_schema().has_value());
  EXPECT_EQ(count_tables(), 13);
  // The 16 are one each on index_applied_state, entity_events, named_projections and server_runs,
  // two on server_run_events, and five each on index_jobs and projected_lane_messages.
  EXPECT_EQ(count_indexes(), 16);
  // The row count is checked as well as the value, because global_seq has no key that would stop a
  // second row; only the seed's WHERE NOT EXISTS keeps it single.
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("global_seq")), 1);
  EXPECT_EQ(scalar(admin(), "SELECT value FROM " + table("global_seq")), 0);
  EXPECT_EQ(scalar(admin(), "SELECT next_seq FROM " + table("namespace_seq") + " WHERE namespace = 'default'"), 1);
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("namespace_seq")), 1);
}

// The run index comes to a schema that lacks it whatever run ids its lane
// holds: one longer than an index row may be is keyed by its prefix.
TEST_F(SchemaTest, TheRunIndexComesToAnExistingLaneWithAnyRunId) {
  ASSERT_TRUE(store().ensure_schema().has_value());
  must(admin(), "DROP INDEX \"" + schema_ + "\".\"idx_lane_messages_open_run\"");
  // Each run_id joins 100 md5 digests of 32 hex digits, 3200 characters that hardly compress. A
  // btree entry may take about 2.7 kB on a default 8 kB page, so an index on the whole value would
  // fail, while left(run_id,256) fits. The status 'pending' matters too: the index is partial and
  // would skip rows in a state outside its WHERE.
  must(admin(), "INSERT INTO " + table("projected_lane_messages") +
                    "(message_id,namespace,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"
                    "conversation_seq,created_at,available_at,run_id) SELECT 'm'||g,'ns','in','c','w','s','t',"
                    "'pending',g,g,0,0,(SELECT string_agg(md5(g||'.'||i),'') FROM generate_series(1,100) i) "
                    "FROM generate_series(1,2) g");
  ASSERT_TRUE(store().ensure_schema().has_value());
  EXPECT_EQ(count_indexes(), 16);
}

TEST_F(SchemaTest, RerunKeepsRowsAndRepairsTheGlobalRow) {
  ASSERT_TRUE(store().ensure_schema().has_value());
  // 41 and 7 differ from the seeds 0 and 1, so a rerun that wrote the seeds again would show.
  must(admin(), "UPDATE " + table("global_seq") + " SET value = 41");
  must(admin(), "UPDATE " + table("namespace_seq") + " SET next_seq = 7");
  ASSERT_TRUE(store().ensure_schema().has_value());
  // Two guards are at work: the global seed inserts only into an empty table, and the namespace
  // seed meets its existing key and does nothing.
  EXPECT_EQ(scalar(admin(), "SELECT value FROM " + table("global_seq")), 41);
  EXPECT_EQ(scalar(admin(), "SELECT next_seq FROM " + table("namespace_seq")), 7);
  EXPECT_EQ(count_tables(), 13);

  // With the row gone, WHERE NOT EXISTS holds again and the next run inserts a single 0. The
  // former 41 is not recovered.
  must(admin(), "DELETE FROM " + table("global_seq"));
  ASSERT_TRUE(store().ensure_schema().has_value());
  EXPECT_EQ(scalar(admin(), "SELECT value FROM " + table("global_seq")), 0);
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("global_seq")), 1);
}

TEST_F(SchemaTest, CompletesAnExistingSchemaAndMigratesOldIndexJobs) {
  // An older index_jobs, without the five later columns, holding one row.
  must(admin(), "CREATE SCHEMA \"" + schema_ + "\"");
  // CREATE TABLE IF NOT EXISTS leaves this table as it is, so the missing columns can come only
  // from the ALTER TABLE statements that follow it in the batch.
  must(admin(), "CREATE TABLE " + table("index_jobs") +
                    " (job_id TEXT PRIMARY KEY,namespace TEXT NOT NULL DEFAULT 'default',entity_kind TEXT NOT NULL,"
                    "entity_id TEXT NOT NULL,index_kind TEXT NOT NULL,coalesce_key TEXT NOT NULL,op TEXT NOT NULL,"
                    "status TEXT NOT NULL,lease_until TIMESTAMPTZ NULL,next_run_at TIMESTAMPTZ NULL,"
                    "max_retries INTEGER NOT NULL DEFAULT 10,retry_count INTEGER NOT NULL DEFAULT 0,"
                    "last_error TEXT NULL,payload_json TEXT NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
                    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())");
  // The insert names just the columns that are required and have no default. The row is PENDING,
  // so it falls under the partial unique index built later in the batch; two such rows with the
  // same namespace and coalesce_key would make that build fail.
  must(admin(), "INSERT INTO " + table("index_jobs") +
                    " (job_id, entity_kind, entity_id, index_kind, coalesce_key, op, status) "
                    "VALUES ('j1', 'doc', 'd1', 'vector', 'ck', 'upsert', 'PENDING')");
  ASSERT_TRUE(store().ensure_schema().has_value());
  EXPECT_EQ(count_tables(), 13);
  EXPECT_EQ(count_indexes(), 16);
  // The old row must read correctly through the new columns. claim_attempts is NOT NULL, so
  // PostgreSQL gives existing rows its default 0; the four nullable columns read as NULL and are
  // folded into one boolean.
  PgRows rows = must(admin(),
                     "SELECT claim_attempts, claim_token IS NULL AND accepted_result_json IS NULL AND "
                     "accepted_result_sha256 IS NULL AND accepted_at IS NULL FROM " +
                         table("index_jobs"));
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows.row(0).int4(0), 0);
  EXPECT_EQ(rows.row(0).boolean(1), true);
}

TEST_F(SchemaTest, FailureIsAllOrNothing) {
  // A table of the same name with another layout: the index statement on
  // it fails, and the whole batch is rolled back.
  must(admin(), "CREATE SCHEMA \"" + schema_ + "\"");
  // IF NOT EXISTS compares only the name, so the batch passes over this table and fails at the
  // next statement, the index on (namespace, updated_at_ms).
  must(admin(), "CREATE TABLE " + table("named_projections") + " (other TEXT)");
  auto created = store().ensure_schema();
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().display().starts_with("PostgreSQL operation failed: ERROR: column \"namespace\" does "
                                                    "not exist (SQLSTATE 42703)"))
      << created.error().display();
  // Tables created earlier in the batch, such as global_seq and entity_events, must be gone again.
  // The one left is the table made above.
  EXPECT_EQ(count_tables(), 1);
}

TEST_F(SchemaTest, RefusedWithoutTheRightToCreate) {
  const std::string role = "r_" + pg_testing::random_hex();
  // Roles belong to the whole server, not to a schema, so the random suffix keeps runs from
  // clashing. LOGIN lets the role connect but gives it no right to create a schema in the
  // database.
  must(admin(), "CREATE ROLE " + role + " LOGIN");
  // Appending works with the keyword=value form of a connection string, where a later user
  // replaces an earlier one.
  auto store = PostgresStore::from_dsn(dsn_ + " user=" + role, schema_);
  ASSERT_TRUE(store.has_value());
  auto created = store->ensure_schema();
  ASSERT_FALSE(created.has_value());
  // The compared prefix stops before the database name, which depends on the server used.
  EXPECT_TRUE(created.error().display().starts_with(
      "PostgreSQL operation failed: ERROR: permission denied for database"))
      << created.error().display();
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM pg_namespace WHERE nspname = $1", {PgParam::text(schema_)}), 0);
  store = std::unexpected(backend_error("dropped"));  // close its connections before the role goes
  must(admin(), "DROP ROLE " + role);
}

// Several processes creating one schema at the same moment all succeed:
// the batch's advisory lock serialises them.
TEST_F(SchemaTest, ConcurrentCreatorsInSeveralProcesses) {
  constexpr int kProcesses = 4;
  // A single round could pass by lucky timing, so the race is run three times, each on a schema of
  // its own.
  for (int round = 0; round < 3; ++round) {
    const pg_testing::TestSchema test_schema;
    const std::string& schema = test_schema.name();
    // The pipe carries no data. A child blocks in read until every copy of the write end is
    // closed, then sees end of file as a return of 0, which serves as the start signal.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child inherits a copy of the write end. If it stayed open, this child's read, and
        // those of its siblings, would not reach end of file.
        close(go[1]);
        // The store is opened after the fork, because a libpq connection shared by several
        // processes would mix their traffic on one socket.
        auto store = PostgresStore::from_dsn(dsn_, schema);
        // _exit runs no destructors or exit handlers, so objects inherited from the parent,
        // test_schema among them, are not torn down in the child. The codes name the failed step:
        // 1 ensure_schema, 2 from_dsn, 3 client, 4 read.
        if (!store) _exit(2);
        auto warm = store->client();  // connect before the start signal
        if (!warm) _exit(3);
        // Overwriting the client with an error releases it, so the child does not hold it while
        // ensure_schema runs.
        warm = std::unexpected(backend_error("released"));
        char byte;
        if (read(go[0], &byte, 1) != 0) _exit(4);  // wait for the writer to close
        _exit(store->ensure_schema().has_value() ? 0 : 1);
      }
      children.push_back(pid);
    }
    // A child that has not yet reached its read misses nothing: end of file stays in place and its
    // read returns at once.
    close(go[0]);
    close(go[1]);  // all children start at once
    for (pid_t pid : children) {
      int status = 0;
      // Waiting in creation order is fine, since the system keeps the status of a child that ended
      // earlier until it is collected.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
    // The count is 13 whichever child went first; the later ones find the tables in place and add
    // nothing.
    EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM pg_tables WHERE schemaname = $1", {PgParam::text(schema)}), 13);
  }
}

}  // namespace schema_sql_test
}  // namespace marnivole
