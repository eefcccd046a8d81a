// The core of the SQLite bridge: front checks, the store cache with its
// keys, the external transactions and their ownership, the store choice.
#include "python/bridge/sqlite_store_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "python/bridge/sqlite_bridge_testing.h"

namespace marnivole {
namespace sqlite_store_json_test {

using namespace testing::sqlite_operations;
using testing::outcome_text;
using testing::SqliteBridgeFixture;

const std::string kDoesNotOwn =
    "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite operation does not own the active transaction";
const std::string kControlDoesNotOwn =
    "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite transaction control does not own the active transaction";
const std::string kStale = "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite transaction_id is stale";
const std::string kMismatch = "SQLITE_ENGINE_MISMATCH: SQLite cached session belongs to another execution context";
const std::string kFileMissing =
    "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite database file is missing while transaction is active";

TEST(SqlitePathKey, ComparesPathsByComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"db/a.sqlite", "db//a.sqlite/", true},
      {"db/a.sqlite", "db/./a.sqlite", true},
      {"db/a.sqlite", "db/a.sqlite/.", true},
      {"db/a.sqlite", "./db/a.sqlite", false},  // a leading "." stays
      {"./db/a.sqlite", ".//db/a.sqlite", true},
      {"db/a.sqlite", "db/../db/a.sqlite", false},
      {"/db/a.sqlite", "db/a.sqlite", false},
      {"/db/a.sqlite", "//db///a.sqlite", true},
      {"/db/a.sqlite", "/./db/a.sqlite", true},
      {".", "./", true},
      {"a", "a/", true},
      {"", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlite_path_key(c.a) == sqlite_path_key(c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST_F(SqliteBridgeFixture, FrontChecksComeBeforeTheReader) {
  struct Case {
    std::string request;
    std::string outcome;  // exact, or a prefix when it ends in "..."
  };
  const std::string p = R"({"path":")" + path + R"(",)";
  const std::vector<Case> cases = {
      {"{", "STORE_INVALID_JSON: invalid JSON: EOF while parsing an object at line 1 column 1"},
      {"[1]", "STORE_INVALID_PAYLOAD: invalid SQLite store payload: missing operation"},
      {p + R"("context_id":"A"})", "STORE_INVALID_PAYLOAD: invalid SQLite store payload: missing operation"},
      {p + R"("operation":null})", "STORE_INVALID_PAYLOAD: invalid SQLite store payload: operation must be an object"},
      {p + R"("operation":[]})", "STORE_INVALID_PAYLOAD: invalid SQLite store payload: operation must be an object"},
      // Batch items are shaped before any of them is read.
      {p + R"("operation":{"kind":"batch","operations":[{"kind":"nope"},7]}})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: operation must be an object"},
      {p + R"("operation":{"kind":"batch","operations":[{"kind":"batch","operations":["x"]}]}})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: operation must be an object"},
      // Only a kind that is the string "batch" has its items shaped.
      {p + R"("operation":{"kind":"open_init","operations":[7]}})", "={\"initialized\":true}"},
      {p + R"("operation":{"kind":"batch","operations":"x"}})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: invalid type: string \"x\", expected..."},
      {p + R"("operation":{"kind":"batch","operations":[]}})", "=[]"},
      {p + R"("operation":{"kind":"batch"}})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: missing field `operations`"},
      {p + R"("operation":{"namespace":"n"}})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: missing field `kind`"},
      {p + R"("operation":{"kind":"open_init"},"extra":1})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: unknown field `extra`..."},
      {p + R"("reuse_session":null,"operation":{"kind":"open_init"}})",
       "STORE_INVALID_PAYLOAD: invalid SQLite store payload: invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome_text(sqlite_store_json_impl(c.request, cache));
    if (c.outcome.ends_with("...")) {
      const std::string prefix = c.outcome.substr(0, c.outcome.size() - 3);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.request;
    } else {
      EXPECT_EQ(got, c.outcome) << c.request;
    }
  }
  EXPECT_EQ(cache.size(), 0u);
}

// The store choice of every operation but the control kinds, by
// reuse_session, the entry of (path, context), and the two transaction ids.
TEST_F(SqliteBridgeFixture, OwnershipTable) {
  struct Case {
    bool reuse;
    bool entry;           // (path, A) is cached before the request
    std::string entry_tx;  // its transaction ("" none)
    std::string request_tx;
    std::string outcome;  // "run", "run in T" or the refusal
  };
  const std::vector<Case> cases = {
      {true, true, "", "", "run"},
      {true, false, "", "", "run"},
      {true, true, "T", "", kDoesNotOwn},
      {true, true, "", "T", kStale},
      {true, false, "", "T", kStale},  // the cached road opens the entry first
      {true, true, "T", "T", "run in T"},
      {true, true, "T", "U", kDoesNotOwn},
      {false, false, "", "", "run"},
      {false, false, "", "T", kStale},
      {false, true, "", "", "run"},
      {false, true, "T", "", kDoesNotOwn},
      {false, true, "", "T", kStale},
      {false, true, "T", "T", "run in T"},
      {false, true, "T", "U", kDoesNotOwn},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << round << " reuse=" << c.reuse << " entry=" << c.entry
                                    << " entry_tx=" << c.entry_tx << " request_tx=" << c.request_tx);
    path = dir.file("own" + std::to_string(round++) + ".db");
    if (c.entry) {
      ASSERT_EQ(call(R"({"kind":"open_init"})", R"("context_id":"A","reuse_session":true)"),
                R"(={"initialized":true})");
      if (!c.entry_tx.empty()) {
        ASSERT_EQ(call(kBegin, R"("context_id":"A","transaction_id":")" + c.entry_tx + R"(")"), "=null");
      }
    }
    std::string envelope = R"("context_id":"A","reuse_session":)" + std::string(c.reuse ? "true" : "false");
    if (!c.request_tx.empty()) envelope += R"(,"transaction_id":")" + c.request_tx + R"(")";
    const std::string got = call(kNext, envelope);
    if (c.outcome == "run" || c.outcome == "run in T") {
      EXPECT_EQ(got, "=1");
      if (c.outcome == "run in T") {
        // Not visible outside the transaction until it commits.
        EXPECT_EQ(count("SELECT COUNT(*) FROM global_seq WHERE value > 0"), 0);
        EXPECT_EQ(call(kCommit, R"("context_id":"A","transaction_id":"T")"), "=null");
      }
      EXPECT_EQ(count("SELECT value FROM global_seq"), 1);
    } else {
      EXPECT_EQ(got, c.outcome);
    }
    if (!c.entry_tx.empty() && c.outcome != "run in T") {
      // A refusal leaves the transaction as it was.
      ASSERT_TRUE(cache.entry_state(path, "A").has_value());
      EXPECT_EQ(cache.entry_state(path, "A")->transaction_id, c.entry_tx);
    }
  }
}

TEST_F(SqliteBridgeFixture, AnotherContextNeverJoinsATransaction) {
  ASSERT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  ASSERT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T")"), "=1");
  // Without reuse_session and with an id: the path is cached by A only.
  EXPECT_EQ(call(kNext, R"("context_id":"B","transaction_id":"T")"), kMismatch);
  EXPECT_EQ(call_at(dir.file("other.db"), kNext, R"("context_id":"B","transaction_id":"T")"), kStale);
  // B's commit gets an entry of its own at once (the open does not wait for
  // A's write lock) and is refused there.
  EXPECT_EQ(call(kCommit, R"("context_id":"B","transaction_id":"T")"), kControlDoesNotOwn);
  ASSERT_TRUE(cache.entry_state(path, "B").has_value());
  EXPECT_EQ(cache.entry_state(path, "B")->transaction_id, std::nullopt);
  // B reads the committed state beside A's open transaction.
  EXPECT_EQ(call(kCurrent, R"("context_id":"B","reuse_session":true)"), "=0");
  EXPECT_EQ(call(kCurrent, R"("context_id":"A","transaction_id":"T")"), "=1");
  EXPECT_EQ(call(kCommit, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_EQ(call(kCurrent, R"("context_id":"B","reuse_session":true)"), "=1");
}

TEST_F(SqliteBridgeFixture, TransactionControlLifecycle) {
  // A refused begin still caches the entry.
  EXPECT_EQ(call(kBegin), "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite begin requires transaction_id");
  ASSERT_TRUE(cache.entry_state(path, "A").has_value());
  EXPECT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"U")"),
            "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite external transaction is already active");
  EXPECT_EQ(call(kCommit, R"("context_id":"A")"), kControlDoesNotOwn);
  EXPECT_EQ(call(kRollback, R"("context_id":"A","transaction_id":"U")"), kControlDoesNotOwn);
  EXPECT_EQ(call(kClose), "STORE_INVALID_PAYLOAD: cannot close SQLite store while transaction is active");
  EXPECT_EQ(cache.entry_state(path, "A")->transaction_id, "T");

  // Rollback with reuse_session keeps the entry, without a transaction.
  EXPECT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T")"), "=1");
  EXPECT_EQ(call(kRollback, R"("context_id":"A","transaction_id":"T","reuse_session":true)"), "=null");
  EXPECT_EQ(cache.entry_state(path, "A")->transaction_id, std::nullopt);
  EXPECT_EQ(call(kCurrent, R"("context_id":"A","reuse_session":true)"), "=0");
  EXPECT_EQ(call(kClose), "=null");
  EXPECT_FALSE(cache.entry_state(path, "A").has_value());
  EXPECT_EQ(call(kClose), "=null");  // nothing cached: still null

  // Commit without reuse_session removes the entry.
  EXPECT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T")"), "=1");
  EXPECT_EQ(call(kCommit, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_FALSE(cache.entry_state(path, "A").has_value());
  EXPECT_EQ(call(kCommit, R"("context_id":"A","transaction_id":"T")"), kControlDoesNotOwn);
  EXPECT_EQ(count("SELECT value FROM global_seq"), 1);
}

TEST_F(SqliteBridgeFixture, AFailedOperationLeavesTheTransactionOpen) {
  ASSERT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T")"), "=1");
  EXPECT_EQ(call(R"({"kind":"set_user_seq","user_id":"u","value":-1})", R"("context_id":"A","transaction_id":"T")"),
            "STORE_INVALID_SEQUENCE_VALUE: sequence value must not be negative: -1");
  EXPECT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T","reuse_session":true)"), "=2");
  EXPECT_EQ(call(kCommit, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_EQ(count("SELECT value FROM global_seq"), 2);
}

TEST_F(SqliteBridgeFixture, PathsOfOneKeyShareTheEntry) {
  path = dir.file("db/a.sqlite");
  ASSERT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  // (A trailing separator names the same key, but the file-system test of
  // the cached road fails on it: a regular file is not a directory.)
  const std::string same = dir.file("db//./a.sqlite");
  EXPECT_EQ(call_at(same, kNext, R"("context_id":"A","transaction_id":"T")"), "=1");
  EXPECT_EQ(call_at(same, kCommit, R"("context_id":"A","transaction_id":"T","reuse_session":true)"), "=null");
  EXPECT_EQ(cache.size(), 1u);
  // A relative path with a leading "." is another key for the same file.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(call_at("./db/a.sqlite", kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(call_at("db/a.sqlite", kRollback, R"("context_id":"A","transaction_id":"T")"), kControlDoesNotOwn);
  EXPECT_EQ(call_at("./db/a.sqlite", kRollback, R"("context_id":"A","transaction_id":"T")"), "=null");
  std::filesystem::current_path(std::filesystem::temp_directory_path());
}

TEST_F(SqliteBridgeFixture, EitherSpellingFindsTheEntryTheOtherOpened) {
  const std::string plain = dir.file("db/a.sqlite");
  const std::string odd = dir.file("db//./a.sqlite");
  const std::string reuse = R"("context_id":"A","reuse_session":true)";
  // Opened under the spelling that is not its own key, found by the plain
  // one; then the other way round on a second file.
  EXPECT_EQ(call_at(odd, kNext, reuse), "=1");
  EXPECT_EQ(call_at(plain, kNext, reuse), "=2");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(call_at(dir.file("db/b.sqlite"), kNext, reuse), "=1");
  EXPECT_EQ(call_at(dir.file("db/./b.sqlite"), kNext, reuse), "=2");
  EXPECT_EQ(cache.size(), 2u);
  // Another context is another entry.
  EXPECT_EQ(call_at(plain, kNext, R"("context_id":"B","reuse_session":true)"), "=3");
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(SqliteBridgeFixture, OpenInitWithoutReuseLeavesTheCacheAlone) {
  path = dir.file("new/dir/store.db");
  EXPECT_EQ(call(R"({"kind":"open_init"})"), R"(={"initialized":true})");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(call(R"({"kind":"open_init"})", R"("context_id":"A","reuse_session":true)"), R"(={"initialized":true})");
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SqliteBridgeFixture, StoreThatCannotOpen) {
  // A parent that is a regular file: the directory cannot be made.
  std::ofstream(dir.file("plain")) << "x";
  path = dir.file("plain/sub/store.db");
  const std::string request_road = call(kNext);
  EXPECT_TRUE(request_road.starts_with("STORE_PERSISTENCE_FAILED: filesystem operation failed: ")) << request_road;
  const std::string cached_road = call(kNext, R"("context_id":"A","reuse_session":true)");
  EXPECT_TRUE(
      cached_road.starts_with("STORE_TRANSACTION_ABORTED: transaction aborted: filesystem operation failed: "))
      << cached_road;
  EXPECT_EQ(cache.size(), 0u);
}

// The file of an entry disappears while its transaction is open.
TEST_F(SqliteBridgeFixture, FileRemovedUnderAnOpenTransaction) {
  ASSERT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"T")"), "=null");
  ASSERT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T")"), "=1");
  std::filesystem::remove(path);
  // Without reuse_session no file-system test is made: the request joins T.
  EXPECT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T")"), "=2");
  // Every request of the cached road is refused and the entry is kept
  // (the transaction is not silently dropped with a replaced entry) ...
  EXPECT_EQ(call(kNext, R"("context_id":"A","transaction_id":"T","reuse_session":true)"), kFileMissing);
  EXPECT_EQ(call(kNext, R"("context_id":"A","reuse_session":true)"), kFileMissing);
  EXPECT_EQ(call(kCommit, R"("context_id":"A","transaction_id":"T")"), kFileMissing);
  EXPECT_EQ(call(kBegin, R"("context_id":"A","transaction_id":"U")"), kFileMissing);
  EXPECT_EQ(call(kRollback, R"("context_id":"A","transaction_id":"U")"), kFileMissing);
  EXPECT_EQ(cache.entry_state(path, "A")->transaction_id, "T");
  EXPECT_FALSE(std::filesystem::exists(path));
  // ... except the rollback of T, which ends it.
  EXPECT_EQ(call(kRollback, R"("context_id":"A","transaction_id":"T","reuse_session":true)"), "=null");
  EXPECT_EQ(cache.entry_state(path, "A")->transaction_id, std::nullopt);
  // The next request of the cached road opens a new store on a new file.
  EXPECT_EQ(call(kNext, R"("context_id":"A","reuse_session":true)"), "=1");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(SqliteBridgeFixture, FileRemovedWithoutATransactionIsReopened) {
  ASSERT_EQ(call(kNext, R"("context_id":"A","reuse_session":true)"), "=1");
  std::filesystem::remove(path);
  EXPECT_EQ(call(kNext, R"("context_id":"A","reuse_session":true)"), "=1");
  EXPECT_EQ(count("SELECT value FROM global_seq"), 1);
}

}  // namespace sqlite_store_json_test
}  // namespace marnivole
