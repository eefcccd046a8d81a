// Test support of the runtime lane tests: a store of each backend, and runs admitted through the store
// operations the way run submission admits them (a queued run, its
// "run.created" event and a "workflow.run.execute" message whose payload
// carries the admission keys).
#ifndef MARNIVOLE_API_RUNS_RUNTIME_LANE_TESTING_H_
#define MARNIVOLE_API_RUNS_RUNTIME_LANE_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/application/unstorable_text_refusal.h"
#include "api/routes/router.h"
#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"
#include "store-postgres/core/store.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/store.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole::testing {

// `count` letters a-z, the same for the same seed, that do not compress (a
// long id of one repeated letter would fit an index row compressed).
inline std::string random_letters(std::size_t count, std::uint32_t seed) {
  std::string letters;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525U + 1013904223U;
    letters.push_back(static_cast<char>('a' + (seed >> 24) % 26));
  }
  return letters;
}

// `answer` to `request` as the application service sends it: a refusal of a
// text the store cannot hold is named within the whole request
// (application/unstorable_text_refusal.h).
inline ApiEffectResponse as_served(const ApiEffectRequest& request, ApiEffectResponse answer) {
  const RouteLookup lookup = call_router().find_call(request.method, request.path);
  EXPECT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << request.path;
  return refuse_unstorable_text(request, lookup.match, std::move(answer));
}

// The body of a test runs once on each store: SQLite (a file in a temporary
// directory, on a clock the test sets) and PostgreSQL (a schema of its own
// on the test server). The messages it projects are stamped with now(),
// which is the SQLite clock and a fixed past second for PostgreSQL (so they
// are due there too).
class RuntimeLaneTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == DatabaseBackend::kSqlite) {
      dir_.emplace();
      SqliteStoreOptions options;
      options.clock = StoreClock([seconds = seconds_] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load()));
      });
      auto opened = SqliteStore::open(dir_->file("meta.sqlite"), std::move(options));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      sqlite_.emplace(std::move(*opened));
      return;
    }
    schema_.emplace();
    ASSERT_TRUE(schema_->connected());
    auto opened = PostgresStore::from_dsn(schema_->dsn(), schema_->name());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    postgres_.emplace(std::move(*opened));
    auto schema = postgres_->ensure_schema();
    ASSERT_TRUE(schema.has_value()) << schema.error().display();
  }
  void TearDown() override {
    sqlite_.reset();
    postgres_.reset();
    dir_.reset();
    schema_.reset();
  }

  DatabaseStore& store() {
    if (sqlite_) return *sqlite_;
    return *postgres_;
  }
  // The PostgreSQL store; null on SQLite.
  PostgresStore* postgres_store() { return postgres_ ? &*postgres_ : nullptr; }
  // The SQLite store; null on PostgreSQL.
  SqliteStore* sqlite_store() { return sqlite_ ? &*sqlite_ : nullptr; }
  std::int64_t now() const { return seconds_->load(); }
  // Sets the SQLite clock; PostgreSQL keeps the database's.
  void set_now(std::int64_t seconds) { seconds_->store(seconds); }
  // Ends the lease of the message (SQLite: the clock passes every lease).
  void expire_lease(const std::string& message_id) {
    if (sqlite_) {
      seconds_->fetch_add(3600);
      return;
    }
    pg_testing::must(schema_->admin(),
                     "UPDATE " + schema_->table("projected_lane_messages") +
                         " SET lease_until=NOW()-INTERVAL '1 second' WHERE message_id=$1",
                     {PgParam::text(message_id)});
  }
  // The seconds from now to the message's lease end: on PostgreSQL from the
  // database's clock, which has moved on a little since the claim.
  std::int64_t lease_left(const std::string& message_id) {
    if (sqlite_) return *message(message_id).lease_until.value().if_seconds() - now();
    return pg_testing::scalar(schema_->admin(),
                              "SELECT (EXTRACT(EPOCH FROM lease_until) - EXTRACT(EPOCH FROM NOW()))::BIGINT FROM " +
                                  schema_->table("projected_lane_messages") + " WHERE message_id=$1",
                              {PgParam::text(message_id)});
  }
  // The conflict text as the store words it.
  std::string conflict(std::string_view detail) const {
    return (sqlite_ ? "recorded runtime transition conflict: " : "recorded runtime conflict: ") + std::string(detail);
  }

  // A queued run with its "run.created" event and admission message
  // "lane|{run}"; `extra` holds further admission keys (compact JSON
  // members, "" for none). Answers the run.created seq.
  std::int64_t admit(const std::string& run_id, std::string_view extra = "") {
    std::int64_t created_seq = 0;
    auto done = store().transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
      ServerRunCreate run{run_id, "c-" + run_id, "wf", std::nullopt, "turn-" + run_id, "queued"};
      if (auto r = uow.run(store_op::CreateServerRun{run}); !r) return r;
      auto event = uow.run(store_op::AppendServerRunEvent{run_id, "run.created", "{}"});
      if (!event) return std::unexpected(event.error());
      created_seq = event->seq;
      std::string payload = R"({"contract_version":1,"kind":"workflow.run.execute","run_id":")" + run_id +
                            R"(","workflow_id":"wf","conversation_id":"c-)" + run_id + R"(","turn_node_id":"turn-)" +
                            run_id + R"(","user_id":null,"initial_state":{"_rt_worker_protocol":"sync-v1"},)";
      if (!extra.empty()) payload += std::string(extra) + ",";
      payload += R"("expected_event_seq":)" + std::to_string(created_seq) + "}";
      return project(uow, "lane|" + run_id, run_id, "workflow.run.execute", payload);
    });
    EXPECT_TRUE(done.has_value()) << done.error().display();
    return created_seq;
  }

  // One pending runtime-lane message, due now, of the conversation "c-" +
  // the run id ("c-none" without one).
  DatabaseResult<void> project(UnitOfWork& uow, const std::string& message_id, const std::optional<std::string>& run_id,
                               std::string_view msg_type, std::optional<std::string> payload,
                               std::string_view step_id = "start") {
    return uow.run(
        store_op::ProjectLaneMessage{lane_message(message_id, run_id, msg_type, std::move(payload), step_id)});
  }
  NewProjectedLaneMessage lane_message(const std::string& message_id, const std::optional<std::string>& run_id,
                                       std::string_view msg_type, std::optional<std::string> payload,
                                       std::string_view step_id) const {
    NewProjectedLaneMessage message;
    message.message_id = message_id;
    message.namespace_name = "workflow";
    message.purpose = "system";
    message.inbox_id = "workflow-runtime";
    message.conversation_id = "c-" + run_id.value_or("none");
    message.recipient_id = "python-worker";
    message.sender_id = "native-scheduler";
    message.msg_type = std::string(msg_type);
    message.status = "pending";
    message.created_at = now();
    message.available_at = now();
    message.run_id = run_id;
    message.step_id = std::string(step_id);
    message.correlation_id = run_id;
    message.payload_json = std::move(payload);
    return message;
  }
  void project(const std::string& message_id, const std::optional<std::string>& run_id, std::string_view msg_type,
               std::optional<std::string> payload) {
    auto done = store().transaction(
        [&](UnitOfWork& uow) { return project(uow, message_id, run_id, msg_type, std::move(payload)); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // The same with the lane columns of the message edited first.
  void project(const std::string& message_id, const std::optional<std::string>& run_id, std::string_view msg_type,
               std::optional<std::string> payload, const std::function<void(NewProjectedLaneMessage&)>& edit) {
    NewProjectedLaneMessage message = lane_message(message_id, run_id, msg_type, std::move(payload), "start");
    edit(message);
    auto done = store().run(store_op::ProjectLaneMessage{std::move(message)});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  ProjectedLaneMessage message(const std::string& id) {
    return store().run(store_op::GetProjectedLaneMessage{id}).value().value();
  }
  std::vector<ServerRunEvent> events(const std::string& run_id) {
    return store().run(store_op::ListServerRunEvents{run_id, 0, 1000}).value();
  }

 private:
  std::optional<TempDir> dir_;
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  std::optional<SqliteStore> sqlite_;
  std::optional<PostgresStore> postgres_;
  std::optional<pg_testing::TestSchema> schema_;
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_RUNS_RUNTIME_LANE_TESTING_H_

