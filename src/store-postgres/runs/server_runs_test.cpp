#include "store-postgres/runs/server_runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace server_runs_test {

using pg_testing::must;
using pg_testing::scalar;
using V = std::vector<std::string>;

ServerRunCreate new_run(std::string id, std::string conversation = "c1", std::string workflow = "w1") {
  return ServerRunCreate{std::move(id), std::move(conversation), std::move(workflow), "u1", "turn-1", "queued"};
}

ServerRunUpdate status_update(std::string status, const std::function<void(ServerRunUpdate&)>& edit = {}) {
  ServerRunUpdate update;
  update.status = std::move(status);
  if (edit) edit(update);
  return update;
}

class ServerRunTest : public pg_testing::PgStoreTest {
 protected:
  std::optional<ServerRun> get(const std::string& id) {
    auto run = store().run(store_op::GetServerRun{id});
    EXPECT_TRUE(run.has_value()) << run.error().display();
    return run ? *run : std::nullopt;
  }
  void create(const ServerRunCreate& run) {
    auto done = store().run(store_op::CreateServerRun{run});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  void update(const std::string& id, const ServerRunUpdate& update) {
    auto done = store().run(store_op::UpdateServerRun{id, update});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  void set(std::string_view id, std::string_view assignments) {
    must(admin(), "UPDATE " + table("server_runs") + " SET " + std::string(assignments) + " WHERE run_id=$1",
         {PgParam::text(id)});
  }
};

TEST_F(ServerRunTest, CreateReadsBackWithNothingButTheGivenFields) {
  EXPECT_EQ(get("r1"), std::nullopt);
  const std::int64_t before = *unix_epoch_millis();
  create(new_run("r1"));
  ServerRunCreate without_user = new_run("r2");
  without_user.user_id.reset();
  create(without_user);
  const std::optional<ServerRun> run = get("r1");
  ASSERT_TRUE(run.has_value());
  EXPECT_GE(run->created_at_ms, before);
  EXPECT_LE(run->created_at_ms, *unix_epoch_millis());
  const ServerRun expected{"r1",         "c1",         "w1",  "u1",         "turn-1", std::nullopt, "queued", false,
                           std::nullopt, std::nullopt, run->created_at_ms, run->created_at_ms, std::nullopt,
                           std::nullopt};
  EXPECT_EQ(run, expected);
  EXPECT_EQ(get("r2")->user_id, std::nullopt);
  // Also on a transaction, through the free read.
  auto read = store().transaction([](PostgresUnitOfWork& uow) { return server_run(uow.tx(), uow.tables(), "r1"); });
  EXPECT_EQ(read, expected);
}

TEST_F(ServerRunTest, ATakenRunIdFailsAndLeavesTheFirstRun) {
  create(new_run("r1"));
  const std::optional<ServerRun> first = get("r1");
  auto again = store().run(store_op::CreateServerRun{new_run("r1", "other")});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().get<DatabaseError::Engine>(), nullptr);
  EXPECT_TRUE(again.error().display().starts_with("PostgreSQL operation failed: ")) << again.error().display();
  EXPECT_EQ(get("r1"), first);
}

TEST_F(ServerRunTest, UpdatesReplaceAllButTheFlagAndTheIdentity) {
  create(new_run("r1"));
  set("r1", "created_at_ms=5, updated_at_ms=5");
  update("r1", ServerRunUpdate{"running", "a1", R"({"ok":1})", R"(["e"])", 10, 20, true});
  ServerRun run = *get("r1");
  EXPECT_GT(run.updated_at_ms, 5);
  const ServerRun full{"r1", "c1", "w1", "u1", "turn-1", "a1", "running", true, R"({"ok":1})", R"(["e"])", 5,
                       run.updated_at_ms, 10, 20};
  EXPECT_EQ(run, full);

  // Absent optionals clear; an absent flag keeps the stored one.
  update("r1", status_update("x"));
  run = *get("r1");
  const ServerRun cleared{"r1", "c1", "w1", "u1", "turn-1", std::nullopt, "x", true, std::nullopt, std::nullopt, 5,
                          run.updated_at_ms, std::nullopt, std::nullopt};
  EXPECT_EQ(run, cleared);
  update("r1", status_update("x", [](auto& u) { u.cancel_requested = false; }));
  EXPECT_FALSE(get("r1")->cancel_requested);
  update("r1", status_update("x", [](auto& u) { u.cancel_requested = true; }));
  EXPECT_TRUE(get("r1")->cancel_requested);

  // Any non-zero flag reads as true.
  for (const char* flag : {"2", "-1"}) {
    set("r1", std::string("cancel_requested=") + flag);
    EXPECT_TRUE(get("r1")->cancel_requested) << flag;
  }

  // An unknown run: no error, no row.
  update("nobody", status_update("x"));
  EXPECT_EQ(get("nobody"), std::nullopt);
}

TEST_F(ServerRunTest, ResultAndErrorTextsThatAreNotJsonAreRefusedBeforeAnyStatement) {
  create(new_run("r1"));
  for (const auto& edit : std::vector<std::function<void(ServerRunUpdate&)>>{
           [](auto& u) { u.result_json = "{"; }, [](auto& u) { u.error_json = "[1,"; },
           [](auto& u) { u.result_json = ""; }, [](auto& u) { u.error_json = "1 2"; }}) {
    // On an aborted transaction a statement would fail with Engine instead.
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      EXPECT_FALSE(uow.tx().query("SELECT * FROM no_such_table").has_value());
      return uow.run(store_op::UpdateServerRun{"r1", status_update("s", edit)});
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().get<DatabaseError::InvalidPayload>(), nullptr) << done.error().display();
  }
  EXPECT_EQ(get("r1")->status, "queued");
}

TEST_F(ServerRunTest, ListingFiltersOrdersAndLimits) {
  EXPECT_TRUE(store().run(store_op::ListServerRuns{}).value().empty());
  create(new_run("a"));
  create(new_run("b", "c2"));
  create(new_run("c", "c1", "w2"));
  create(new_run("d", "c1", "w2"));
  update("c", status_update("done"));
  set("a", "created_at_ms=100");
  set("b", "created_at_ms=100");
  set("c", "created_at_ms=200");
  set("d", "created_at_ms=50, status=''");
  using Text = std::optional<std::string>;
  const Text none;
  auto ids = [&](Text status, Text workflow, Text conversation, std::uint64_t limit = 100) {
    auto runs = store().run(store_op::ListServerRuns{status, workflow, conversation, limit});
    EXPECT_TRUE(runs.has_value()) << runs.error().display();
    V out;
    if (runs) {
      for (const auto& run : *runs) out.push_back(run.run_id);
    }
    return out;
  };
  EXPECT_EQ(ids(none, none, none), (V{"c", "b", "a", "d"}));  // equal times: run_id descending
  EXPECT_EQ(ids(none, none, none, 2), (V{"c", "b"}));
  EXPECT_EQ(ids(none, none, none, 0), V{});
  EXPECT_EQ(ids(none, none, none, std::numeric_limits<std::uint64_t>::max()), (V{"c", "b", "a", "d"}));
  EXPECT_EQ(ids("queued", none, "c1"), V{"a"});
  EXPECT_EQ(ids(none, "w2", none), (V{"c", "d"}));
  EXPECT_EQ(ids("done", "w2", "c1"), V{"c"});
  EXPECT_EQ(ids("", none, none), V{"d"});

  // One unreadable row fails the listing as a whole.
  must(admin(), "ALTER TABLE " + table("server_runs") + " ALTER COLUMN status DROP NOT NULL");
  set("a", "status=NULL");
  auto broken = store().run(store_op::ListServerRuns{});
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().get<DatabaseError::Engine>(), nullptr);
}

const store_op::Lock kAdmissionLock{.scope = StoreLockScope::kRuntimeQueueAdmission};

TEST_F(ServerRunTest, TheAdmissionLockSerialisesOneSchemaOnly) {
  // A second store on another schema of the same database.
  const pg_testing::TestSchema other_schema;
  auto other = PostgresStore::from_dsn(dsn_, other_schema.name());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->ensure_schema().has_value());

  std::promise<void> held;
  std::promise<void> release;
  std::future<DatabaseResult<void>> first = std::async(std::launch::async, [&] {
    return store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      if (auto locked = uow.run(kAdmissionLock); !locked) return locked;
      // The lock goes out with the next operation.
      if (auto read = uow.run(store_op::GetServerRun{.run_id = "none"}); !read) {
        return std::unexpected(std::move(read.error()));
      }
      held.set_value();
      release.get_future().wait();
      return {};
    });
  });
  held.get_future().wait();

  // Another schema is not held up.
  auto elsewhere = other->run_transaction([](PostgresUnitOfWork& uow) { return uow.run(kAdmissionLock); });
  EXPECT_TRUE(elsewhere.has_value());

  // The same schema waits until the first transaction ends (a body that
  // runs nothing after the lock takes it with its commit).
  std::future<DatabaseResult<void>> second = std::async(std::launch::async, [&] {
    return store().run_transaction([](PostgresUnitOfWork& uow) { return uow.run(kAdmissionLock); });
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
}

}  // namespace server_runs_test
}  // namespace marnivole
