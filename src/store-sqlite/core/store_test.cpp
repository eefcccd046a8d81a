// Opening, schema, transactions and diagnostics of the SQLite store.
#include "store-sqlite/core/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store-sqlite/core/counters.h"
#include "store-sqlite/core/diagnostics.h"
#include "store-sqlite/core/schema.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_store_test {

using testing::StoreFixture;
using testing::TempDir;

// Splits at newlines without an empty last entry: "a\nb\n" gives "a" and "b", and empty text gives
// none, so size() is the number of lines written. A blank line in the middle is kept as an empty
// string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Sets MARNIVOLE_SQLITE_DIAGNOSTICS for one scope.
class DiagnosticsEnv {
 public:
  // A null value removes the variable, which is a different case from setting it to an empty one.
  explicit DiagnosticsEnv(const char* value) {
    if (value == nullptr) {
      ::unsetenv("MARNIVOLE_SQLITE_DIAGNOSTICS");
    } else {
      ::setenv("MARNIVOLE_SQLITE_DIAGNOSTICS", value, 1);
    }
  }
  // The variable is removed, not put back to what it was, so these scopes must follow one another
  // and not nest. The environment belongs to the whole process.
  ~DiagnosticsEnv() { ::unsetenv("MARNIVOLE_SQLITE_DIAGNOSTICS"); }
};

// ---------------------------------------------------------------------------
// Opening

TEST(SqliteOpenTest, CreatesMissingDirectoriesAndTheSchema) {
  TempDir dir;
  // Both a and a/b are missing, so one level of directory creation would not be enough.
  const std::string path = dir.file("a/b/store.db");
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(store->path(), path);

  // A separate connection sees only what open() has committed to the file.
  auto conn = configured_connection(path).value();
  auto tables = conn->query_required_int64(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('global_seq', 'user_seq', "
      "'namespace_seq', 'entity_events', 'replay_cursors', 'named_projections', 'stage1_node_projections', "
      "'workflow_design_snapshots', 'workflow_design_version_deltas', 'server_runs', 'server_run_events', "
      "'index_jobs', 'index_applied_state', 'projected_lane_messages')");
  // One for each name in the query's list; a table added to that list has to raise this number.
  // Tables not listed go unnoticed.
  EXPECT_EQ(tables.value(), 14);
  // The global counter is a single row starting at 0, so the first NextGlobalSeq answers 1. The
  // namespace counter, by contrast, starts at 1.
  EXPECT_EQ(conn->query_required_int64("SELECT COUNT(*) FROM global_seq").value(), 1);
  EXPECT_EQ(conn->query_required_int64("SELECT value FROM global_seq WHERE rowid = 1").value(), 0);
  EXPECT_EQ(conn->query_required_int64("SELECT next_seq FROM namespace_seq WHERE namespace = 'default'").value(), 1);
  EXPECT_EQ(conn->query_required_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                       "('idx_index_jobs_status_lease', 'idx_index_jobs_entity', "
                                       "'idx_index_jobs_namespace', 'uq_index_jobs_pending_ns_coalesce')")
                .value(),
            4);
}

TEST(SqliteOpenTest, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  // The working directory is shared by the whole process, so it is put back straight after the
  // open and before any assertion can leave the test. The handle keeps the bare name, and a later
  // fresh connection would look for it in the restored directory; that is why no operation is run
  // on it.
  std::filesystem::current_path(dir.path());
  auto store = SqliteStore::open("bare.db");
  std::filesystem::current_path(before);
  ASSERT_TRUE(store) << store.error().display();
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The database file and its sidecars may be there; only a directory counts as a failure.
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

TEST(SqliteOpenTest, ReopenKeepsSeedRowsAndGrownCounters) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  {
    // The inner scope destroys the first handle, so the open after it starts from the file alone.
    auto store = SqliteStore::open(path).value();
    ASSERT_TRUE(store.run(store_op::NextGlobalSeq{}));
    ASSERT_TRUE(store.run(store_op::NextGlobalSeq{}));
  }
  auto store = SqliteStore::open(path).value();
  // Two numbers were taken, so 2 shows that the second open did not set the counter back to its
  // seed value.
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 2);
  auto conn = configured_connection(path).value();
  // A seed insert repeated on reopening would show up here as a second row.
  EXPECT_EQ(conn->query_required_int64("SELECT COUNT(*) FROM global_seq").value(), 1);
}

TEST(SqliteOpenTest, FailuresAreSqliteOrIo) {
  TempDir dir;
  // A path naming a directory.
  auto directory = SqliteStore::open(dir.path().string());
  ASSERT_FALSE(directory);
  // The parent directory exists, so directory creation has nothing to object to and the refusal
  // comes from SQLite when it tries to open a directory as a file.
  EXPECT_TRUE(directory.error().is<DatabaseError::Engine>()) << directory.error().display();

  // A NUL byte: refused before any directory is made from the cut name.
  auto nul = SqliteStore::open(dir.file("x") + std::string("\0y/z.db", 7));
  ASSERT_FALSE(nul);
  // Positions count from 0, so the NUL sits at the length of the text before it.
  EXPECT_EQ(nul.error().display(),
            "SQLite operation failed: nul byte found in provided data at position: " +
                std::to_string(dir.file("x").size()));
  // Functions that take C strings would stop at the NUL and create a directory named x; its
  // absence shows that the check came first.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));

  // A parent that is a file.
  {
    std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
    std::fclose(f);
  }
  // plain is a regular file, so plain/sub cannot be created and the error is a filesystem one,
  // raised before any connection exists.
  auto io = SqliteStore::open(dir.file("plain/sub/s.db"));
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().is<DatabaseError::Io>());
  // Only the prefix is compared, because the rest is the system's own text.
  EXPECT_TRUE(io.error().display().starts_with("filesystem operation failed: ")) << io.error().display();

  // A file that is not a database.
  {
    std::FILE* f = std::fopen(dir.file("junk.db").c_str(), "w");
    std::fputs("this is not a SQLite database file, not at all, no", f);
    std::fclose(f);
  }
  // SQLite does not read the header while opening a file, so this error comes from the first
  // statement that needs the content.
  auto junk = SqliteStore::open(dir.file("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().display(), "SQLite operation failed: file is not a database");
}

TEST(SqliteOpenTest, OpenBesideAnotherHandlesExternalTransactionDoesNotWait) {
  // An up-to-date file is opened without writing, so a second handle opens
  // at once while the first holds the write lock.
  TempDir dir;
  const std::string path = dir.file("s.db");
  auto first = SqliteStore::open(path).value();
  ASSERT_TRUE(first.begin_external_transaction());
  // Joins the external transaction through a savepoint, so the number 1 is written but not
  // committed while the second handle opens.
  ASSERT_TRUE(first.run(store_op::NextGlobalSeq{}));
  const auto start = std::chrono::steady_clock::now();
  auto second = SqliteStore::open(path);
  ASSERT_TRUE(second) << second.error().display();
  // Five seconds is generous for an open but well short of the 30 s a blocked write would wait, so
  // an open that needs the write lock fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // In WAL mode a reader runs beside the writer and sees the last commit, which is still 0.
  EXPECT_EQ(second->run(store_op::CurrentGlobalSeq{}).value(), 0);
  ASSERT_TRUE(first.commit_external_transaction());
  // Each read outside a transaction takes a new snapshot, so the same handle now sees the
  // committed 1.
  EXPECT_EQ(second->run(store_op::CurrentGlobalSeq{}).value(), 1);
}

TEST(SqliteOpenTest, JournalModeIsWal) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  {
    // A file in the default rollback journal is switched.
    auto plain = SqliteConnection::open(path).value();
    // SQLite writes nothing to a new file until something is stored, so the table makes it a real
    // database in rollback mode.
    ASSERT_TRUE(plain->execute_batch("CREATE TABLE t(x)"));
  }
  auto store = SqliteStore::open(path).value();
  // WAL mode is recorded in the file itself, so a plain connection that never asked for it reports
  // it too.
  auto conn = SqliteConnection::open(path).value();
  auto stmt = conn->prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.text(0).value(), "wal");
}

// ---------------------------------------------------------------------------
// Migrations

TEST(SqliteMigrationTest, OldIndexJobAndLaneTablesGainTheirColumns) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    // A plain connection is used so that the store's own schema is not created first. index_jobs
    // lacks coalesce_key and accepted_at, projected_lane_messages lacks purpose, and each table
    // holds one row to show what existing data receives.
    auto conn = SqliteConnection::open(path).value();
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE index_jobs (job_id TEXT PRIMARY KEY, namespace TEXT NOT NULL DEFAULT 'default', "
        "entity_kind TEXT NOT NULL, entity_id TEXT NOT NULL, index_kind TEXT NOT NULL, op TEXT NOT NULL, "
        "status TEXT NOT NULL, lease_until INTEGER, next_run_at INTEGER, max_retries INTEGER NOT NULL DEFAULT 10, "
        "retry_count INTEGER NOT NULL DEFAULT 0, last_error TEXT, payload_json TEXT, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL, claim_token TEXT, accepted_result_json TEXT, accepted_result_sha256 TEXT);"
        "INSERT INTO index_jobs (job_id, entity_kind, entity_id, index_kind, op, status, created_at, updated_at) "
        "VALUES ('j1', 'doc', 'd1', 'vec', 'UPSERT', 'DONE', 1, 1);"
        "CREATE TABLE projected_lane_messages (message_id TEXT PRIMARY KEY, namespace TEXT NOT NULL DEFAULT "
        "'default', inbox_id TEXT NOT NULL, conversation_id TEXT NOT NULL, recipient_id TEXT NOT NULL, "
        "sender_id TEXT NOT NULL, msg_type TEXT NOT NULL, status TEXT NOT NULL, seq INTEGER NOT NULL, "
        "conversation_seq INTEGER NOT NULL, claimed_by TEXT, lease_until INTEGER, retry_count INTEGER NOT NULL "
        "DEFAULT 0, created_at INTEGER NOT NULL, available_at INTEGER NOT NULL, run_id TEXT, step_id TEXT, "
        "correlation_id TEXT, payload_json TEXT, error_json TEXT, prev_message_id TEXT, next_message_id TEXT, "
        "inbox_tail_message_id TEXT, conversation_tail_message_id TEXT);"
        "INSERT INTO projected_lane_messages (message_id, inbox_id, conversation_id, recipient_id, sender_id, "
        "msg_type, status, seq, conversation_seq, created_at, available_at) "
        "VALUES ('m1', 'i', 'c', 'r', 's', 't', 'pending', 1, 1, 1, 1);"));
  }
  // The handle is a temporary, so it is closed again before the file is inspected.
  ASSERT_TRUE(SqliteStore::open(path));
  auto conn = SqliteConnection::open(path).value();
  std::vector<std::string> columns;
  {
    auto stmt = conn->prepare("PRAGMA table_info(index_jobs)").value();
    while (stmt.step().value()) columns.push_back(stmt.text(1).value());
  }
  // Added after the existing columns, in the order of the migration list.
  ASSERT_GE(columns.size(), 2u);
  // SQLite appends added columns at the end, so the last two places show both that the columns
  // came and in which order. Another column added later to this table would shift these positions.
  EXPECT_EQ(columns[columns.size() - 2], "coalesce_key");
  EXPECT_EQ(columns.back(), "accepted_at");
  // The job is DONE, so the unique index on pending jobs does not concern it; only the filled-in
  // column values are under test.
  EXPECT_EQ(conn->query_required_int64(
                    "SELECT COUNT(*) FROM index_jobs WHERE job_id = 'j1' AND coalesce_key = '' AND accepted_at IS NULL")
                .value(),
            1);
  // The old message takes its purpose from the column's default, as the insert above names none.
  EXPECT_EQ(conn->query_required_int64(
                    "SELECT COUNT(*) FROM projected_lane_messages WHERE message_id = 'm1' AND purpose = 'user_visible'")
                .value(),
            1);
  // Open again: nothing more to do.
  ASSERT_TRUE(SqliteStore::open(path));
}

TEST(SqliteMigrationTest, PendingJobsSharingAKeyFailEveryOpen) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    auto conn = SqliteConnection::open(path).value();
    // Neither namespace nor coalesce_key exists yet, so the migration gives both rows the same
    // values for them. With both jobs PENDING, the unique index over those two columns cannot be
    // built.
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE index_jobs (job_id TEXT PRIMARY KEY, entity_kind TEXT NOT NULL, entity_id TEXT NOT NULL, "
        "index_kind TEXT NOT NULL, op TEXT NOT NULL, status TEXT NOT NULL, lease_until INTEGER, "
        "retry_count INTEGER NOT NULL DEFAULT 0, last_error TEXT, payload_json TEXT, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL);"
        "INSERT INTO index_jobs (job_id, entity_kind, entity_id, index_kind, op, status, created_at, updated_at) "
        "VALUES ('j1', 'doc', 'd1', 'vec', 'UPSERT', 'PENDING', 1, 1), "
        "('j2', 'doc', 'd2', 'vec', 'UPSERT', 'PENDING', 1, 1);"));
  }
  // The second round shows that a failed open does not leave a half-migrated file which then opens
  // or fails in another way.
  for (int i = 0; i < 2; ++i) {
    auto opened = SqliteStore::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              "SQLite operation failed: UNIQUE constraint failed: index_jobs.namespace, index_jobs.coalesce_key");
  }
}

TEST_F(StoreFixture, SchemaConstraints) {
  auto conn = raw();
  // One recorded transition per transition_id across runs; other types free.
  const char* insert =
      "INSERT INTO server_run_events (run_id, event_type, payload_json, created_at_ms) VALUES (?1, ?2, ?3, 0)";
  ASSERT_TRUE(conn->execute(insert, "r1", "workflow.recorded_transition.v1", R"({"transition_id":"t"})"));
  // The run differs and only the transition_id inside the payload is the same, so uniqueness does
  // not depend on run_id.
  auto duplicate = conn->execute(insert, "r2", "workflow.recorded_transition.v1", R"({"transition_id":"t"})");
  ASSERT_FALSE(duplicate);
  // Only the start of the engine's message is looked for, since what follows names the particular
  // constraint.
  EXPECT_TRUE(duplicate.error().display().find("UNIQUE constraint failed") != std::string::npos);
  // The same transition_id goes in twice under another event type, in both runs, because the index
  // covers recorded transitions only.
  ASSERT_TRUE(conn->execute(insert, "r1", "other", R"({"transition_id":"t"})"));
  ASSERT_TRUE(conn->execute(insert, "r2", "other", R"({"transition_id":"t"})"));
  // One PENDING index job per (namespace, coalesce_key); DONE beside it.
  const char* job =
      "INSERT INTO index_jobs (job_id, namespace, entity_kind, entity_id, index_kind, coalesce_key, op, status, "
      "created_at, updated_at) VALUES (?1, 'n', 'k', 'e', 'i', 'key', 'UPSERT', ?2, 0, 0)";
  // All three jobs share the namespace n and the key, so status alone decides: DONE and the first
  // PENDING fit side by side, while the second PENDING is refused.
  ASSERT_TRUE(conn->execute(job, "j1", "DONE"));
  ASSERT_TRUE(conn->execute(job, "j2", "PENDING"));
  EXPECT_FALSE(conn->execute(job, "j3", "PENDING"));
}

// The engine's result code, not its words, tells a refusal of the data from
// a failure of the database.
TEST_F(StoreFixture, EngineFailuresCarryTheFaultOfTheirResultCode) {
  auto conn = raw();
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE fault_probe (id TEXT PRIMARY KEY, v TEXT NOT NULL, n INTEGER CHECK (n >= 0));"
      "CREATE TABLE fault_strict (x INTEGER) STRICT"));
  // This row makes the later insert with id 'a' a clash. The id 'b' can be reused from case to
  // case because none of those inserts succeeds.
  ASSERT_TRUE(conn->execute("INSERT INTO fault_probe VALUES ('a', 'x', 1)"));
  // Lowers the longest string this connection accepts to 100 bytes, so the 200 characters built by
  // printf below are too big without a huge value.
  sqlite3_limit(conn->handle(), SQLITE_LIMIT_LENGTH, 100);
  // data is the answer expected from refuses_data: true when the value itself can never be stored,
  // false when the outcome depends on other rows or on the schema.
  const struct {
    const char* sql;
    bool data;
  } cases[] = {
      {"INSERT INTO fault_probe VALUES ('b', NULL, 1)", true},                   // NOT NULL
      {"INSERT INTO fault_probe VALUES ('b', 'x', -1)", true},                   // CHECK
      {"INSERT INTO fault_strict VALUES ('text')", true},                        // a STRICT column's type
      {"INSERT INTO fault_probe VALUES ('b', printf('%.200c', 'x'), 1)", true},  // too big
      {"INSERT INTO fault_probe VALUES ('a', 'x', 1)", false},                   // unique: another row
      {"INSERT INTO no_such_table VALUES (1)", false},
  };
  for (const auto& c : cases) {
    auto failed = conn->execute(c.sql);
    ASSERT_FALSE(failed) << c.sql;
    // The SQL and the engine's message are printed on a mismatch, as the loop alone would not tell
    // which case failed.
    EXPECT_EQ(refuses_data(failed.error()), c.data) << c.sql << ": " << failed.error().display();
  }
  // The store's own texts are never the data's.
  EXPECT_FALSE(refuses_data(sqlite_engine_error("string or blob too big")));
}

// ---------------------------------------------------------------------------
// Transactions

DatabaseResult<void> bump(SqliteUnitOfWork& uow) {
  // Takes one number and drops it, which gives a body a write whose survival CurrentGlobalSeq can
  // show afterwards.
  auto next = uow.run(store_op::NextGlobalSeq{});
  if (!next) return std::unexpected(next.error());
  return {};
}

// Builds the error that bodies return to force a rollback, and also the expected value for the
// store's own refusals.
DatabaseError aborted(const char* reason) {
  return DatabaseError(DatabaseBackend::kSqlite, DatabaseError::TransactionAborted{reason});
}

// The variant and text of an error, for comparisons.
std::string shown(const DatabaseError& error) { return std::to_string(error.index()) + ":" + error.display(); }

TEST_F(StoreFixture, FailedWorkLeavesNoTrace) {
  // Both numbers are taken before the error, so the counter stands at 2 inside the transaction and
  // must be back at 0 after it.
  auto failed = store.immediate_transaction([](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto done = bump(uow); !done) return done;
    if (auto done = bump(uow); !done) return done;
    return std::unexpected(aborted("stop"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "transaction aborted: stop");
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 0);
  // A batch whose last item fails leaves nothing either; one that succeeds
  // commits every item.
  auto ok = store.immediate([](SqliteUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    // The error is wrapped again because bump answers a void result and this body one with a
    // number.
    if (auto done = bump(uow); !done) return std::unexpected(done.error());
    return uow.run(store_op::NextGlobalSeq{});
  });
  // Counting starts from 0 again after the rollback: bump takes 1 and this call 2. Had the failed
  // work been kept, the answer would be 4.
  EXPECT_EQ(ok.value(), 2);
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 2);
}

TEST_F(StoreFixture, ExternalTransactionMatrix) {
  // Begin, write, rollback: gone.
  ASSERT_TRUE(store.begin_external_transaction());
  // This write releases only its savepoint; the rollback below must undo it all the same.
  ASSERT_TRUE(store.run(store_op::NextGlobalSeq{}));
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 1);  // read joins the transaction
  ASSERT_TRUE(store.rollback_external_transaction());
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 0);

  // Begin, write, a failing write, commit: the first write survives the
  // failed savepoint and is visible afterwards.
  ASSERT_TRUE(store.begin_external_transaction());
  ASSERT_TRUE(store.run(store_op::NextGlobalSeq{}));
  auto failed = store.immediate_transaction([](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto done = bump(uow); !done) return done;
    return std::unexpected(aborted("no"));
  });
  ASSERT_FALSE(failed);
  // The failed body had raised the counter to 2; rolling back to its savepoint returns it to 1
  // without ending the external transaction.
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 1);

  // Another handle on the file does not see the uncommitted write.
  auto other = open_store();
  // The first handle still holds the write lock here, so this also shows that opening and reading
  // do not need it.
  EXPECT_EQ(other.run(store_op::CurrentGlobalSeq{}).value(), 0);

  // Begin twice; the first stays open.
  auto twice = store.begin_external_transaction();
  ASSERT_FALSE(twice);
  // Comparing through shown() checks the error's variant as well as its text.
  EXPECT_EQ(shown(twice.error()), shown(aborted("SQLite external transaction is already active")));
  ASSERT_TRUE(store.commit_external_transaction());
  // The commit succeeds and makes 1 visible to the other handle, so the refused second begin
  // neither ended nor replaced the open transaction.
  EXPECT_EQ(other.run(store_op::CurrentGlobalSeq{}).value(), 1);

  // Commit or rollback with nothing open.
  EXPECT_EQ(shown(store.commit_external_transaction().error()),
            shown(aborted("SQLite external transaction is not active")));
  EXPECT_EQ(shown(store.rollback_external_transaction().error()),
            shown(aborted("SQLite external transaction is not active")));
}

TEST_F(StoreFixture, CopiesShareTheExternalTransaction) {
  // A copy points to the same shared state, own connection included. Its write therefore joins the
  // transaction the original began, and it may end that transaction too.
  SqliteStore copy = store;
  ASSERT_TRUE(store.begin_external_transaction());
  ASSERT_TRUE(copy.run(store_op::NextGlobalSeq{}));
  ASSERT_TRUE(copy.commit_external_transaction());
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}).value(), 1);
}

TEST_F(StoreFixture, WriteWaitsForAnotherHandlesTransactionAndFailsWhenBusy) {
  auto other = open_store();
  ASSERT_TRUE(other.begin_external_transaction());
  // Short of waiting 30 s: a connection with a small busy timeout shows the
  // engine's busy error, the one a write would report after its wait.
  auto conn = SqliteConnection::open(path).value();
  auto begun = conn->execute_batch("BEGIN IMMEDIATE");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().display(), "SQLite operation failed: database is locked");
  // A write through the first handle proceeds once the other commits.
  std::thread committer([&] {
    // The pause gives the write below time to start and meet the lock. If that thread is late the
    // test still passes, only without any waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Inside a thread, ASSERT_TRUE leaves just this lambda, not the test.
    ASSERT_TRUE(other.commit_external_transaction());
  });
  // The other transaction wrote nothing, so the first number is still 1. EXPECT is used rather
  // than ASSERT because returning before join() would destroy a running thread object and
  // terminate the process.
  EXPECT_EQ(store.run(store_op::NextGlobalSeq{}).value(), 1);
  committer.join();
}

TEST_F(StoreFixture, ClockBefore1970FailsTheOperation) {
  // One millisecond before 1970 is the case that truncation would hide: cut to whole seconds it
  // becomes 0, so the check has to look at the uncut reading.
  manual.set_ms(-1);
  auto millis = store.clock().unix_epoch_millis();
  ASSERT_FALSE(millis);
  EXPECT_EQ(millis.error().display(), "SQLite operation failed: system clock precedes Unix epoch");
  auto seconds = store.clock().unix_epoch_seconds();
  ASSERT_FALSE(seconds);
  EXPECT_EQ(seconds.error().display(), "SQLite operation failed: system clock is before Unix epoch");
  manual.set_ms(1'234'567);
  EXPECT_EQ(store.clock().unix_epoch_millis().value(), 1'234'567);
  // 1,234,567 ms is 1,234 s and 567 ms; the rest is cut off, not rounded up to 1,235.
  EXPECT_EQ(store.clock().unix_epoch_seconds().value(), 1'234);
}

TEST(SqliteStoreErrorTest, ConvertsToBackendStoreError) {
  const DatabaseError negative(DatabaseBackend::kSqlite, DatabaseError::NegativeSequence{-3});
  // Only the message text crosses over; the variant and its number -3 become part of a Backend
  // error.
  EXPECT_EQ(sqlite_store_error(negative), StoreError::Backend("sqlite", "sequence value must not be negative: -3"));
  // The database error here contains a StoreError already. The conversion does not hand that one
  // back but turns it into a Backend error with the same text.
  const DatabaseError wrapped(DatabaseBackend::kSqlite, DatabaseError::Store{StoreError::CursorOutOfRange(6, 5)});
  const StoreError converted = sqlite_store_error(wrapped);
  EXPECT_EQ(converted, StoreError::Backend("sqlite", "replay cursor 6 exceeds latest event sequence 5"));
  // The backend's name is added only when the error is displayed; it is not stored in the message
  // compared above.
  EXPECT_EQ(converted.display(), "sqlite store failure: replay cursor 6 exceeds latest event sequence 5");
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST(SqliteDiagnosticsTest, SwitchIsExactlyOne) {
  // Near misses of the switch value: a word for true, a leading zero, and a space on either side
  // all leave diagnostics off.
  for (const char* off : {"", "true", "01", " 1", "1 "}) {
    DiagnosticsEnv env(off);
    EXPECT_FALSE(sqlite_diagnostics_enabled()) << '"' << off << '"';
  }
  {
    DiagnosticsEnv env(nullptr);
    EXPECT_FALSE(sqlite_diagnostics_enabled());
  }
  // The scopes above have ended and cleared the variable, so this setting is not disturbed by
  // their destructors.
  DiagnosticsEnv env("1");
  EXPECT_TRUE(sqlite_diagnostics_enabled());
}

TEST(SqliteDiagnosticsTest, Sidecars) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  // Taken before the store exists: all three files are reported as absent, and asking does not
  // create them.
  EXPECT_EQ(sqlite_sidecars(path), "s.db=absent s.db-wal=absent s.db-shm=absent");
  auto store = SqliteStore::open(path).value();
  // Sizes, and whether the WAL files exist at this moment, are up to SQLite, so the pattern
  // accepts either form for those two.
  EXPECT_TRUE(std::regex_match(sqlite_sidecars(path),
                               std::regex(R"(s\.db=size:\d+ s\.db-wal=(size:\d+|absent) s\.db-shm=(size:\d+|absent))")))
      << sqlite_sidecars(path);
  // The byte FF is never valid in UTF-8 and is shown as U+FFFD, which is EF BF BD. The literals
  // are split because a hex escape would otherwise take the following b as another digit.
  EXPECT_EQ(sqlite_display_path("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(SqliteDiagnosticsTest, OpenLifecycleAndCloseLines) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  // Declared outside the store's scope so that the variable is still set when the last handle goes
  // and the close line is due.
  DiagnosticsEnv env("1");
  ::testing::internal::CaptureStderr();
  {
    SqliteStoreOptions options;
    // With no idle connections kept, the write at the end has to open one of its own, which
    // accounts for the second open line.
    options.idle_connections = 0;
    auto store = SqliteStore::open(path, options).value();
    // The copies share one state, so three handles going away still give a single close line.
    SqliteStore copy1 = store;
    SqliteStore copy2 = copy1;
    ASSERT_TRUE(store.begin_external_transaction());
    EXPECT_FALSE(store.begin_external_transaction());  // refused: no line
    ASSERT_TRUE(store.commit_external_transaction());
    ASSERT_TRUE(store.begin_external_transaction());
    ASSERT_TRUE(store.rollback_external_transaction());
    ASSERT_TRUE(store.run(store_op::NextGlobalSeq{}));  // a fresh connection
  }
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  // Open, begin, commit, begin, rollback, the write's own open, and close. The refused begin adds
  // nothing, and neither does closing the write's connection.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  const std::string sidecars = R"(s\.db=size:\d+ s\.db-wal=(size:\d+|absent) s\.db-shm=(size:\d+|absent))";
  // Escapes the characters that mean something in a pattern, so "s.db" becomes "s\.db" and the
  // path matches only itself. In the replacement, $& stands for the matched character.
  const std::string p = std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[sqlite-native-open\] conn=0x[0-9a-f]+ path=)" + p +
                                                    R"( version=3\.\S+ source_id=.+ journal_mode=wal )" + sidecars)))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[sqlite-native-begin\] path=)" + p + " " + sidecars)));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[sqlite-native-commit\] path=)" + p + " " + sidecars)));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[sqlite-native-begin\] path=)" + p + " " + sidecars)));
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\[sqlite-native-rollback\] path=)" + p + " " + sidecars)));
  // Matched loosely, as the first line has already checked the full format of an open line.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(\[sqlite-native-open\] .*)"))) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(\[sqlite-native-close\] conn=0x[0-9a-f]+ path=)" + p + " " +
                                                    sidecars)))
      << lines[6];
}

TEST(SqliteDiagnosticsTest, OneCloseLineAtTheLastDrop) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  // Held through unique_ptr so that each handle can be dropped at a chosen moment.
  auto store = std::make_unique<SqliteStore>(SqliteStore::open(path).value());
  auto copy1 = std::make_unique<SqliteStore>(*store);
  auto copy2 = std::make_unique<SqliteStore>(*copy1);
  // Set only after the open, so no open line is written and the captured output can contain
  // closing lines alone.
  DiagnosticsEnv env("1");
  ::testing::internal::CaptureStderr();
  store.reset();
  copy1.reset();
  // Two of the three handles are gone, but the third still keeps the shared state alive, so
  // nothing is closed or written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  copy2.reset();
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[sqlite-native-close] conn=0x")) << lines[0];
}

TEST(SqliteDiagnosticsTest, ReusedConnectionsWriteNoOpenLine) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  auto store = SqliteStore::open(path).value();
  // The store's own connection was opened before this point, so its open line is not among those
  // counted.
  DiagnosticsEnv env("1");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.run(store_op::NextGlobalSeq{}));
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  // The first write finds no idle connection and opens one; the second and third take that one
  // back from the idle list, so three writes give one line.
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
}

}  // namespace sqlite_store_test
}  // namespace marnivole

namespace marnivole {
namespace sqlite_store_test {

TEST_F(StoreFixture, ThreadsShareOneHandleAndSeparateHandles) {
  // A second handle has its own store lock. Threads on the same handle queue at that lock, while
  // the two handles meet only at SQLite's file lock, so both are exercised.
  SqliteStore second = open_store();
  // Sized before the threads start and written by one thread per element, so no lock is needed
  // around the results.
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use the first handle, 1 and 3 the second.
      SqliteStore& handle = t % 2 == 0 ? store : second;
      for (int i = 0; i < 25; ++i) {
        auto next = handle.run(store_op::NextGlobalSeq{});
        // A failure leaves this thread's lambda only; the missing numbers then show in the total
        // below.
        ASSERT_TRUE(next) << next.error().display();
        seen[t].push_back(*next);
        // Puts reads between the writes, so fresh connections are taken and returned by several
        // threads at once.
        ASSERT_TRUE(handle.run(store_op::CurrentGlobalSeq{}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> all;
  for (const auto& values : seen) all.insert(all.end(), values.begin(), values.end());
  std::sort(all.begin(), all.end());
  // Four threads with 25 writes each.
  ASSERT_EQ(all.size(), 100u);
  // Once sorted, the numbers must be exactly 1 to 100. Two writers that had read the same counter
  // value would leave a duplicate, and the sequence would break at that place.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<std::int64_t>(i + 1));
}

}  // namespace sqlite_store_test
}  // namespace marnivole
