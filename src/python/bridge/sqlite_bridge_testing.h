// Test support of the SQLite bridge tests: a database in a temporary
// directory, a store cache of the test's own, and requests written and
// answered as short texts.
//
//   "=<answer text>"          the core answered
//   "<CODE>: <message>"       the core failed; CODE without "MARNIVOLE_"
// Answers are normalised for comparison: times (keys ending in "_at" or
// "_at_ms", and "lease_until") read 0, claim tokens "sqlite-TOKEN".
// Header-only; for tests.
#ifndef MARNIVOLE_PYTHON_BRIDGE_SQLITE_BRIDGE_TESTING_H_
#define MARNIVOLE_PYTHON_BRIDGE_SQLITE_BRIDGE_TESTING_H_

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "python/bridge/sqlite_store_json.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole::testing {

// Operation texts the tests send.
namespace sqlite_operations {
inline constexpr std::string_view kNext = R"({"kind":"next_global_seq"})";
inline constexpr std::string_view kCurrent = R"({"kind":"current_global_seq"})";
inline constexpr std::string_view kBegin = R"({"kind":"begin_transaction"})";
inline constexpr std::string_view kCommit = R"({"kind":"commit_transaction"})";
inline constexpr std::string_view kRollback = R"({"kind":"rollback_transaction"})";
inline constexpr std::string_view kClose = R"({"kind":"close"})";
}  // namespace sqlite_operations

inline std::string normalised_answer(std::string text) {
  static const std::regex times(R"re("(\w*_at|\w*_at_ms|lease_until)":\d+)re");
  static const std::regex tokens(R"re("sqlite-[0-9a-f]{32}")re");
  text = std::regex_replace(text, times, R"("$1":0)");
  return std::regex_replace(text, tokens, R"("sqlite-TOKEN")");
}

inline std::string outcome_text(const std::expected<std::string, StoreFailure>& outcome) {
  if (outcome) return "=" + normalised_answer(*outcome);
  std::string_view code = outcome.error().code;
  if (code.starts_with("MARNIVOLE_")) code.remove_prefix(10);
  return std::string(code) + ": " + outcome.error().message;
}

struct SqliteBridgeFixture : ::testing::Test {
  TempDir dir;
  SqliteStoreCache cache;
  std::string path = dir.file("store.db");

  // The request text: path, the envelope members given (without braces),
  // then the operation.
  std::string request(std::string_view operation, std::string_view envelope = R"("context_id":"A")",
                      const std::string* at = nullptr) const {
    std::string text = R"({"path":)";
    push_compact_json_string(text, at != nullptr ? *at : path);
    if (!envelope.empty()) {
      text += ',';
      text += envelope;
    }
    text += R"(,"operation":)";
    text += operation;
    text += '}';
    return text;
  }
  std::string call(std::string_view operation, std::string_view envelope = R"("context_id":"A")") {
    return outcome_text(sqlite_store_json_impl(request(operation, envelope), cache));
  }
  std::string call_at(const std::string& at, std::string_view operation,
                      std::string_view envelope = R"("context_id":"A")") {
    return outcome_text(sqlite_store_json_impl(request(operation, envelope, &at), cache));
  }
  // A count read behind the bridge.
  std::int64_t count(const std::string& sql) {
    auto conn = configured_connection(path);
    if (!conn) throw std::runtime_error(conn.error().display());
    auto value = (*conn)->query_required_int64(sql);
    if (!value) throw std::runtime_error(value.error().display());
    return *value;
  }
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_PYTHON_BRIDGE_SQLITE_BRIDGE_TESTING_H_
