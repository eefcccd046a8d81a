// Test support of the service operation suites: one fixture parametrised by
// backend (a SQLite store in a temporary file, a PostgreSQL store on a
// random schema of the test server), request builders, a capability check
// granting a fixed set, and readers of what the store holds.
#ifndef MARNIVOLE_API_SERVICES_SERVICE_BACKEND_TESTING_H_
#define MARNIVOLE_API_SERVICES_SERVICE_BACKEND_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/services/service_routes.h"
#include "json/json_reader.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/test_support.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_transaction.h"

namespace marnivole::testing {

enum class Backend { kSqlite, kPostgres };

// Passed as the name generator when a suite is instantiated; GoogleTest needs each suffix to be
// unique and made of letters, digits or underscores.
inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

// Grants every required capability that `held` holds; records the actions
// (requests of several threads at once included).
struct Capabilities {
  // Held for a whole call, so parallel requests can append to `actions`. Tests that touch `held`
  // or `actions` directly do not take it, so they should do so while no request is running. A
  // mutex also makes the struct non-copyable, so what is recorded stays in the fixture's own
  // object.
  std::mutex mutex;
  // `std::less<>` allows lookup by `string_view` without building a string.
  std::set<std::string, std::less<>> held = {"service.manage", "service.inspect", "project_view",
                                             "service.heartbeat"};
  std::vector<std::string> actions;
  bool operator()(std::string_view action, std::span<const std::string_view> required) {
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the decision, so refused actions appear too. An empty `required` is granted,
    // while {"service.manage", "other"} is refused because one name is not held.
    actions.emplace_back(action);
    return std::all_of(required.begin(), required.end(),
                       [&](std::string_view name) { return held.contains(name); });
  }
};

class ServiceBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A failed ASSERT returns from here early, before `services_` is wired to the store.
  void SetUp() override {
    if (GetParam() == Backend::kSqlite) {
      dir_ = std::make_unique<TempDir>();
      auto opened = SqliteStore::open(dir_->file("store.db"));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      store_ = std::make_unique<SqliteStore>(std::move(*opened));
    } else {
      dsn_ = pg_testing::test_dsn();
      ASSERT_FALSE(dsn_.empty());
      // Set before the store is opened, so TearDown drops the schema even if a later step here
      // fails.
      schema_ = pg_testing::random_schema();
      auto opened = PostgresStore::from_dsn(dsn_, schema_);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      ASSERT_TRUE(opened->ensure_schema().has_value());
      store_ = std::make_unique<PostgresStore>(std::move(*opened));
    }
    // Non-owning pointer: `store_` must stay alive for as long as requests run.
    services_.store = store_.get();
    // Reads the clock at each call, so a test moves time by storing a new value in `clock_ms_`.
    services_.now_ms = [this] { return clock_ms_.load(); };
  }

  void TearDown() override {
    // The store goes first, so it no longer uses the schema when the drop runs. GoogleTest calls
    // TearDown even after a fatal failure in SetUp, when `store_` may be null; reset accepts that.
    store_.reset();
    // Empty for SQLite, and also when SetUp stopped at the missing DSN, so there is nothing to
    // drop.
    if (!schema_.empty()) {
      auto admin = pg_testing::connect(dsn_);
      ASSERT_NE(admin, nullptr);
      pg_testing::must(*admin, "DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
    }
  }

  static ApiEffectRequest request(std::string method, std::string path, std::string body = "") {
    return ApiEffectRequest{.method = std::move(method), .path = std::move(path), .body = std::move(body),
                            .principal = JsonValue(JsonObject())};
  }

  ApiEffectResponse declare(std::string body) {
    return declare_service_effect(services_, request("POST", "/api/workflow/services", std::move(body)), caps_);
  }
  // `query` is appended as is and must bring its own "?". For kEvents and id "a" the path is
  // /api/workflow/services/a/events; for kList the id stays out of the path but is still passed in
  // `ServiceRead`.
  ApiEffectResponse read(ServiceRead::Kind kind, std::string service_id, std::string query = "") {
    std::string path = "/api/workflow/services";
    if (kind != ServiceRead::Kind::kList) path += "/" + service_id;
    if (kind == ServiceRead::Kind::kEvents) path += "/events";
    return service_read_effect(services_, request("GET", path + query),
                               ServiceRead{.kind = kind, .service_id = std::move(service_id)}, caps_);
  }

  std::vector<RawEntityEvent> history() {
    // EXPECT is used because ASSERT cannot return from a function that yields a value; on failure
    // the test is marked failed and continues with an empty list.
    auto events = store_->run(service_history_replay());
    EXPECT_TRUE(events.has_value()) << events.error().display();
    return events ? std::move(*events) : std::vector<RawEntityEvent>();
  }
  // Gives nullopt both for an absent row and for a failed read; only the latter also fails the
  // test.
  std::optional<NamedProjection> stored_row(const std::string& service_id) {
    auto row = store_->run(store_op::GetNamedProjection{.namespace_name = "service_registry", .key = service_id});
    EXPECT_TRUE(row.has_value()) << row.error().display();
    return row ? std::move(*row) : std::nullopt;
  }
  // Writes the row straight to the store, bypassing the service operations. `payload` must be a
  // valid JSON object, as the parse result is unwrapped unchecked.
  void put_row(const std::string& key, std::string_view payload) {
    auto written = store_->run(store_op::ReplaceNamedProjection{
        .namespace_name = "service_registry",
        .key = key,
        .write = NamedProjectionWrite{.payload = parse_json(payload).value().as_object(),
                                      .projection_schema_version = 1,
                                      .materialization_status = "ready"}});
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
  // Appends an event without going through the service operations, under a fresh event id each
  // time, so repeated calls with the same entity add separate events. The payload text is not
  // parsed here.
  void raw_append(std::string_view entity_id, std::string payload_json) {
    auto appended = store_->run(store_op::RawAppend{.namespace_name = "workflow",
                                                    .event_id = uuid_hyphenated(uuid_v4()),
                                                    .entity_kind = "node",
                                                    .entity_id = std::string(entity_id),
                                                    .op = "ADD",
                                                    .payload_json = std::move(payload_json)});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  static JsonValue body_of(const ApiEffectResponse& answer) {
    auto value = parse_json(answer.body);
    EXPECT_TRUE(value.has_value()) << answer.body;
    return value ? std::move(*value) : JsonValue();
  }

  // Declared before `store_` so that it is destroyed after it, keeping the directory in place
  // while the database is open. Null for PostgreSQL.
  std::unique_ptr<TempDir> dir_;
  std::string dsn_;
  std::string schema_;
  std::unique_ptr<DatabaseStore> store_;
  // Milliseconds, starting at 1000; atomic because requests on several threads may read it while a
  // test changes it.
  std::atomic<std::int64_t> clock_ms_{1'000};
  ServiceRouteServices services_;
  Capabilities caps_;
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_SERVICES_SERVICE_BACKEND_TESTING_H_
