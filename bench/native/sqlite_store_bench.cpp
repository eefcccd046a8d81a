// Times the SQLite store from C++ for bench/sqlite_store.py.
//
//   sqlite_store_bench append DIR N     N entity-event appends through the
//                                       store, each in its own transaction
//   sqlite_store_bench replay DIR N     N replays of 1000 events
//   sqlite_store_bench c-insert DIR N   the bare C loop: the event INSERT
//                                       alone, BEGIN IMMEDIATE / COMMIT around
//                                       each, one open connection
// Prints the mean nanoseconds per operation. DIR must be an empty
// directory; the database is created in it.
#include <sqlite3.h>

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

constexpr const char* kPayload = R"({"entity":{"id":"d","title":"a document title","tags":["x","y"]}})";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "sqlite_store_bench: %s\n", message.c_str());
  std::exit(1);
}

SqliteStore open_store(const std::string& dir) {
  auto store = SqliteStore::open(dir + "/store.db");
  if (!store) fail(store.error().display());
  return std::move(*store);
}

double append(const std::string& dir, long n) {
  SqliteStore store = open_store(dir);
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto done = store.run(store_op::RawAppend{"bench", "e" + std::to_string(i), "doc", "d", "UPSERT", kPayload});
    if (!done) fail(done.error().display());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

double replay(const std::string& dir, long n) {
  SqliteStore store = open_store(dir);
  auto filled = store.immediate([](marnivole::SqliteUnitOfWork& uow) -> marnivole::DatabaseResult<bool> {
    for (int i = 0; i < 1000; ++i) {
      auto done = uow.run(store_op::RawAppend{"bench", "e" + std::to_string(i), "doc", "d", "UPSERT", kPayload});
      if (!done) return std::unexpected(done.error());
    }
    return true;
  });
  if (!filled) fail(filled.error().display());
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto events = store.run(store_op::ExclusiveRawReplay{"bench", 0, 1000});
    if (!events || events->size() != 1000) fail("replay");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(sqlite3_errmsg(db));
}

double c_insert(const std::string& dir, long n) {
  {
    SqliteStore schema = open_store(dir);  // the same schema and settings
  }
  const std::string path = dir + "/store.db";
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA journal_mode = WAL;", nullptr,
                     nullptr, nullptr),
        db);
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
    const std::string id = "e" + std::to_string(i);
    check(sqlite3_step(begin), db);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i + 1);
    sqlite3_bind_text(insert, 3, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "doc", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "d", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "UPSERT", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, kPayload, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 8, 1'700'000'000);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    check(sqlite3_step(commit), db);
    sqlite3_reset(commit);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: sqlite_store_bench append|replay|c-insert DIR N");
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const long n = std::strtol(argv[3], nullptr, 10);
  double ns;
  if (mode == "append") {
    ns = append(dir, n);
  } else if (mode == "replay") {
    ns = replay(dir, n);
  } else if (mode == "c-insert") {
    ns = c_insert(dir, n);
  } else {
    fail("unknown mode " + mode);
  }
  std::printf("%.1f\n", ns);
  return 0;
}
