// Test support of the SQLite projection tests: payload and write builders and
// a fixture that reads stored payload texts. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole::sqlite_projection_testing {

inline JsonObject object_of(std::string_view text) { return parse_json(text).value().as_object(); }

inline NamedProjectionWrite write_of(std::string_view payload, std::int64_t a = 1, std::int64_t m = 1) {
  return NamedProjectionWrite{object_of(payload), a, m, 1, "ready"};
}

struct ProjectionTest : testing::StoreFixture {
  std::string stored_payload(const char* table, std::string_view ns, std::string_view key) {
    auto conn = raw();
    auto stmt = conn->prepare(std::string("SELECT payload_json FROM ") + table + " WHERE namespace = ?1 AND key = ?2")
                    .value();
    EXPECT_TRUE(stmt.bind(ns, key));
    EXPECT_TRUE(stmt.step().value());
    return stmt.text(0).value();
  }
  std::optional<NamedProjection> get(std::string ns, std::string key) {
    return store.run(store_op::GetNamedProjection{ns, key}).value();
  }
};

}  // namespace marnivole::sqlite_projection_testing

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_TEST_SUPPORT_H_
