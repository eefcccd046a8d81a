// Test support of the SQLite store tests: a temporary directory removed at
// the end of the test, a settable clock, small readers of raw rows, and the
// recorded transition of run "r1" that the run tests vary.
#ifndef MARNIVOLE_STORE_SQLITE_SQLITE_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_SQLITE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/recorded_transition.h"
#include "store-sqlite/sqlite_connection.h"
#include "store-sqlite/sqlite_store.h"

namespace marnivole::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marnivole-sqlite-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A clock the test sets; shared by the store's copies through a pointer.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000) : ms_(std::make_shared<std::atomic<std::int64_t>>(unix_ms)) {}
  void set_ms(std::int64_t unix_ms) { ms_->store(unix_ms); }
  void set_seconds(std::int64_t unix_s) { ms_->store(unix_s * 1000); }
  StoreClock clock() const {
    auto ms = ms_;
    return StoreClock([ms] { return StoreClock::TimePoint(std::chrono::milliseconds(ms->load())); });
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

// A store opened in a temporary directory.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  ManualClock manual;
  std::string path = dir.file("store.db");
  SqliteStore store = open_store();

  SqliteStore open_store() {
    auto opened = SqliteStore::open(path, SqliteStoreOptions{.clock = manual.clock()});
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }
  // A plain connection to the file for checking rows behind the store.
  std::unique_ptr<SqliteConnection> raw() {
    auto conn = configured_connection(path);
    if (!conn) throw std::runtime_error(conn.error().display());
    return std::move(*conn);
  }
  std::int64_t count(const std::string& sql) {
    auto conn = raw();
    auto value = conn->query_required_int64(sql);
    if (!value) throw std::runtime_error(value.error().display());
    return *value;
  }
};

// A recorded transition of run "r1" (workflow "w1", conversation "c1") with
// contract version 1 and nothing else set.
inline RecordedRuntimeTransition run_transition(RecordedTransitionKind kind, std::int64_t expected,
                                                std::string id, std::int64_t step_seq = 0) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = std::move(id);
  t.expected_event_seq = expected;
  t.kind = kind;
  t.run_id = "r1";
  t.workflow_id = "w1";
  t.conversation_id = "c1";
  t.step_seq = step_seq;
  return t;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_SQLITE_SQLITE_TEST_SUPPORT_H_
