// Times the SQLite store from C++ for bench/sqlite_store.py.
//
//   sqlite_store_bench append DIR N     N entity-event appends through the
//                                       store, each in its own transaction
//   sqlite_store_bench replay DIR N     N replays of 1000 events
//   sqlite_store_bench c-insert DIR N   the bare C loop: the event INSERT
//                                       alone, BEGIN IMMEDIATE / COMMIT around
//                                       each, one open connection
//   sqlite_store_bench c-append DIR N   the engine's floor of an append: the
//                                       statements the store and the Python
//                                       peer of bench_store_sqlite.py run
//                                       (lookup, sequence, INSERT; BEGIN
//                                       IMMEDIATE / COMMIT), prepared once,
//                                       no JSON
//   sqlite_store_bench c-claim DIR N    the same floor of a limit-1 lane claim
//                                       and the requeue that puts the message
//                                       back (two transactions)
// Prints the mean nanoseconds per operation (for the c-append and c-claim
// floors: of the fastest batch of 256, as bench/run.py takes the fastest
// batch of a case). DIR must be an empty directory; the database is
// created in it.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store.h"

using marnivole::SqliteStore;
namespace store_op = marnivole::store_op;

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the append and insert modes, so they write equal rows. It has static storage, which
// lets the C loops bind it without a copy.
constexpr const char* kPayload = R"({"entity":{"id":"d","title":"a document title","tags":["x","y"]}})";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "sqlite_store_bench: %s\n", message.c_str());
  std::exit(1);
}

// "e<i>", appended rather than concatenated (g++ 12 warns, wrongly, about
// `event_id(i)` at -O2).
std::string event_id(long i) {
  std::string id = "e";
  id += std::to_string(i);
  return id;
}

// Opening also sets up the schema, which the bare C modes depend on: they call this before they
// open the file themselves.
SqliteStore open_store(const std::string& dir) {
  auto store = SqliteStore::open(dir + "/store.db");
  if (!store) fail(store.error().display());
  return std::move(*store);
}

// Opening the store is left out of the time; building each event id and operation is in it.
double append(const std::string& dir, long n) {
  SqliteStore store = open_store(dir);
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    // Only the event id changes between rounds, so each append is a new event of the same entity.
    auto done = store.run(store_op::RawAppend{"bench", event_id(i), "doc", "d", "UPSERT", kPayload});
    if (!done) fail(done.error().display());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

// The log is 1000 events long whatever n is; n counts only the replays.
double replay(const std::string& dir, long n) {
  SqliteStore store = open_store(dir);
  // One transaction around the whole setup needs one commit instead of 1000. It ends before the
  // clock starts.
  auto filled = store.immediate([](marnivole::SqliteUnitOfWork& uow) -> marnivole::DatabaseResult<bool> {
    for (int i = 0; i < 1000; ++i) {
      auto done = uow.run(store_op::RawAppend{"bench", event_id(i), "doc", "d", "UPSERT", kPayload});
      if (!done) return std::unexpected(done.error());
    }
    return true;
  });
  if (!filled) fail(filled.error().display());
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto events = store.run(store_op::ExclusiveRawReplay{"bench", 0, 1000});
    // The size test makes sure that each timed replay returned the full log, so the mean stands
    // for 1000 events.
    if (!events || events->size() != 1000) fail("replay");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

// Accepts the success codes of prepare and exec (OK) as well as those of step (ROW, DONE), so one
// helper serves them all. Any other code, such as a busy database, ends the program with the
// connection's message.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(sqlite3_errmsg(db));
}

// Leaves out the event lookup and the sequence table that c_append includes: the sequence number
// comes from the loop counter. The mean covers all n rounds, not the fastest batch.
double c_insert(const std::string& dir, long n) {
  {
    // The block ends the store's life before the raw connection opens; what stays is the file with
    // its tables.
    SqliteStore schema = open_store(dir);  // the same schema and settings
  }
  const std::string path = dir + "/store.db";
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  // foreign_keys and synchronous belong to a connection and are not stored in the file, so they
  // must be set again here. WAL mode does persist in the file.
  check(sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA journal_mode = WAL;", nullptr,
                     nullptr, nullptr),
        db);
  // Prepared once, ahead of the clock, so that parsing the SQL is not timed.
  sqlite3_stmt *begin, *insert, *commit;
  check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db);
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, "
                           "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           -1, &insert, nullptr),
        db);
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    const std::string id = event_id(i);
    // IMMEDIATE takes the write lock here rather than at the INSERT. A stepped statement must be
    // reset before it can run again.
    check(sqlite3_step(begin), db);
    sqlite3_reset(begin);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying. That holds because the
    // literals live for the whole program and id lives until the end of the round, after the
    // INSERT has been stepped.
    sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
    // Sequence numbers start at 1, so round 0 writes 1.
    sqlite3_bind_int64(insert, 2, i + 1);
    sqlite3_bind_text(insert, 3, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "doc", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "d", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "UPSERT", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, kPayload, -1, SQLITE_STATIC);
    // A constant time, which spares the loop the clock read that c_append makes for each event.
    sqlite3_bind_int64(insert, 8, 1'700'000'000);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    check(sqlite3_step(commit), db);
    sqlite3_reset(commit);
  }
  // Taken before the connection closes, since closing the last connection to a WAL database
  // usually runs a checkpoint.
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return ns;
}


// One open connection on a file whose schema the store created, with the
// store's settings.
sqlite3* open_floor_connection(const std::string& dir) {
  {
    SqliteStore schema = open_store(dir);
  }
  const std::string path = dir + "/store.db";
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA journal_mode = WAL;", nullptr,
                     nullptr, nullptr),
        db);
  return db;
}

// The persistent flag tells SQLite that the statement will be kept and reused many times. The
// caller owns the result and must finalize it before closing the connection.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), db);
  return statement;
}

// Steps a statement to its end, reading every column of every row as the
// answer's writer would; answers the rows.
int run_statement(sqlite3* db, sqlite3_stmt* statement) {
  int rows = 0;
  for (;;) {
    // DONE is the normal end, even for a statement without rows such as BEGIN or an UPDATE that
    // matched nothing. Callers that need a match must test the row count or sqlite3_changes.
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    check(rc, db);
    ++rows;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (sqlite3_column_type(statement, column) == SQLITE_TEXT) (void)sqlite3_column_text(statement, column);
    }
  }
  // After this the statement can run again, but all its parameters are NULL. Callers must bind
  // every value before each run, and one left unbound is NULL, which the requeue in c_claim relies
  // on.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rows;
}

// The floor loops time batches the way bench/run.py times a case (the best
// batch's mean), so that both see the same share of WAL checkpoints.
constexpr long kFloorBatch = 256;

// Keeps the lowest mean of any full batch. The clock starts at construction, so declare it after
// the setup, right before the loop. A last partial batch is dropped: 600 calls give two batches
// and ignore 88 operations. At least 256 calls are needed for a measured value.
struct BestBatch {
  // Larger than any real batch mean, so the first full batch replaces it.
  double best_ns = 1e300;
  long in_batch = 0;
  Clock::time_point started = Clock::now();
  void count() {
    if (++in_batch < kFloorBatch) return;
    // One reading both ends this batch and starts the next, so no time falls between batches.
    const Clock::time_point now = Clock::now();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(now - started).count() / kFloorBatch);
    in_batch = 0;
    started = now;
  }
};

// Wall-clock time, unlike the steady clock used for timing. The callers cut it to whole seconds
// for the time columns.
double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each round is one transaction: check that the id is free, draw a sequence number, insert the
// event. No round depends on a value kept from an earlier one; the numbering lives in the
// database.
double c_append(const std::string& dir, long n) {
  sqlite3* db = open_floor_connection(dir);
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* lookup = prepare(db,
                                 "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json, "
                                 "created_at FROM entity_events WHERE event_id = ?1");
  // The table holds the next number to give out. The first call stores 2 and returns 1; the second
  // raises it to 3 and returns 2.
  sqlite3_stmt* next_seq = prepare(db,
                                   "INSERT INTO namespace_seq(namespace, next_seq) VALUES (?1, 2) ON "
                                   "CONFLICT(namespace) DO UPDATE SET next_seq = namespace_seq.next_seq + 1 "
                                   "RETURNING next_seq - 1");
  sqlite3_stmt* insert = prepare(db,
                                 "INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, "
                                 "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  BestBatch timing;
  for (long i = 0; i < n; ++i) {
    const std::string id = event_id(i);
    // The write lock is taken before the lookup, so no other writer can take the id or the number
    // between the reads and the commit.
    run_statement(db, begin);
    sqlite3_bind_text(lookup, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    // The ids restart at e0 on every run, so a directory that already holds appended events stops
    // here.
    if (run_statement(db, lookup) != 0) fail("event id taken");
    sqlite3_bind_text(next_seq, 1, "bench", -1, SQLITE_STATIC);
    // Stepped by hand because run_statement would throw the returned number away. It must be read
    // before the reset, which ends the row.
    check(sqlite3_step(next_seq), db);
    const sqlite3_int64 seq = sqlite3_column_int64(next_seq, 0);
    sqlite3_reset(next_seq);
    sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, seq);
    sqlite3_bind_text(insert, 3, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "doc", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "d", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "UPSERT", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, kPayload, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 8, static_cast<sqlite3_int64>(seconds_since_epoch()));
    run_statement(db, insert);
    run_statement(db, commit);
    // Counted after the commit, so each operation's commit falls into its own batch.
    timing.count();
  }
  const double ns = timing.best_ns;
  for (sqlite3_stmt* statement : {begin, commit, lookup, next_seq, insert}) sqlite3_finalize(statement);
  sqlite3_close(db);
  return ns;
}

// Works on a single message that goes from pending to claimed and back in every round, so the
// table does not grow; only its retry_count rises by one each time.
double c_claim(const std::string& dir, long n) {
  sqlite3* db = open_floor_connection(dir);
  // available_at is 0, so the message is due at once.
  check(sqlite3_exec(db,
                     "INSERT INTO projected_lane_messages(message_id, namespace, inbox_id, conversation_id, "
                     "recipient_id, sender_id, msg_type, status, seq, conversation_seq, created_at, available_at, "
                     "payload_json) VALUES ('live', 'bench', 'inbox', 'c', 'worker', 'server', 'step', 'pending', "
                     "1, 1, 0, 0, '{\"entity\":{\"id\":\"d\",\"title\":\"a document title\",\"tags\":[\"x\",\"y\"]}}')",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  // INDEXED BY makes the prepare fail if that index is missing or cannot be used, rather than
  // quietly timing another plan. The status test also admits claimed messages whose lease has run
  // out, though in this loop the message is pending at each select.
  sqlite3_stmt* select = prepare(
      db,
      "SELECT * FROM projected_lane_messages INDEXED BY idx_lane_messages_open WHERE namespace=?1 AND inbox_id=?2 "
      "AND status IN ('pending','claimed') AND ((status='pending' AND available_at<=?3) OR "
      "(status='claimed' AND lease_until IS NOT NULL AND lease_until<?3)) "
      "ORDER BY seq ASC,created_at ASC,message_id ASC LIMIT ?4");
  sqlite3_stmt* claim =
      prepare(db, "UPDATE projected_lane_messages SET status='claimed',claimed_by=?1,lease_until=?2 WHERE message_id=?3");
  // The WHERE clause lets only the current claimant put the message back. COALESCE keeps the old
  // error_json when no new error is given.
  sqlite3_stmt* requeue = prepare(db,
                                  "UPDATE projected_lane_messages SET status='pending',claimed_by=NULL,"
                                  "lease_until=NULL,retry_count=retry_count+1,available_at=?2,"
                                  "error_json=COALESCE(?3,error_json) WHERE message_id=?1 AND status='claimed' AND "
                                  "claimed_by=?4");
  BestBatch timing;
  for (long i = 0; i < n; ++i) {
    // One time serves the whole round. With now = 1000, the lease ends at 1060 and the requeue
    // sets available_at to 1000, so a next round within the same second still finds the message,
    // as 1000 <= 1000.
    const sqlite3_int64 now = static_cast<sqlite3_int64>(seconds_since_epoch());
    run_statement(db, begin);
    sqlite3_bind_text(select, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(select, 2, "inbox", -1, SQLITE_STATIC);
    sqlite3_bind_int64(select, 3, now);
    sqlite3_bind_int64(select, 4, 1);
    // Only the number of rows comes back, so the claim below names the message by its known id.
    if (run_statement(db, select) != 1) fail("nothing to claim");
    sqlite3_bind_text(claim, 1, "w", -1, SQLITE_STATIC);
    sqlite3_bind_int64(claim, 2, now + 60);
    sqlite3_bind_text(claim, 3, "live", -1, SQLITE_STATIC);
    run_statement(db, claim);
    run_statement(db, commit);
    run_statement(db, begin);
    sqlite3_bind_text(requeue, 1, "live", -1, SQLITE_STATIC);
    sqlite3_bind_int64(requeue, 2, now);
    // Parameter 3 stays unbound and therefore NULL, so error_json is left as it was.
    sqlite3_bind_text(requeue, 4, "w", -1, SQLITE_STATIC);
    run_statement(db, requeue);
    // An UPDATE that matches no row still ends with DONE, so the count is the only sign that the
    // message went back. Without it the next select would find nothing.
    if (sqlite3_changes(db) != 1) fail("requeue");
    run_statement(db, commit);
    // One operation here is the claim and the requeue together, that is two commits.
    timing.count();
  }
  const double ns = timing.best_ns;
  for (sqlite3_stmt* statement : {begin, commit, select, claim, requeue}) sqlite3_finalize(statement);
  sqlite3_close(db);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: sqlite_store_bench append|replay|c-insert|c-append|c-claim DIR N");
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const long n = std::strtol(argv[3], nullptr, 10);
  // Left unset because every branch below either assigns it or calls fail, which does not return.
  double ns;
  if (mode == "append") {
    ns = append(dir, n);
  } else if (mode == "replay") {
    ns = replay(dir, n);
  } else if (mode == "c-insert") {
    ns = c_insert(dir, n);
  } else if (mode == "c-append") {
    ns = c_append(dir, n);
  } else if (mode == "c-claim") {
    ns = c_claim(dir, n);
  } else {
    fail("unknown mode " + mode);
  }
  std::printf("%.1f\n", ns);
  return 0;
}
