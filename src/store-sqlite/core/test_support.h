// Test support of the SQLite store tests: a temporary directory removed at
// the end of the test, a settable clock and small readers of raw rows (the
// run tests build their transitions with runtime/recorded_transition_testing.h).
#ifndef MARNIVOLE_STORE_SQLITE_CORE_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_CORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/recorded_transition_testing.h"
#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store.h"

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

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_SQLITE_CORE_TEST_SUPPORT_H_
