// Test support for the store component and the suites above it: small text
// helpers and the names of tests run on each backend. Header-only; for tests.
#ifndef MARNIVOLE_STORE_STORE_TESTING_H_
#define MARNIVOLE_STORE_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/database_error.h"

namespace marnivole::testing {

// The words of a list separated by single blanks.
inline std::vector<std::string_view> words(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    out.push_back(list.substr(0, space));
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
  }
  return out;
}

// The lease a bench gives a claimed lane message or index job.
enum class TestLease {
  kNone,    // no lease
  kLive,    // ends an hour from now
  kRanOut,  // ended a second ago
};

// The name of a test run on one backend: "Sqlite" or "Postgres".
inline std::string backend_test_name(const ::testing::TestParamInfo<DatabaseBackend>& info) {
  return info.param == DatabaseBackend::kSqlite ? "Sqlite" : "Postgres";
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_STORE_TESTING_H_
