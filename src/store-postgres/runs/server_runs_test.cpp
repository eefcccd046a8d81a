/*
 * Tests the server run operations against a real PostgreSQL schema. The fixture creates and reads
 * runs through the store and uses the admin connection to put rows into states the store would not
 * write. The shared cases run through a bench built from the fixture; the other tests cover what
 * is particular to PostgreSQL: reads on an open transaction, payload checks on an aborted one, a
 * row that cannot be read, and the scope of the admission lock.
 */
#include "store-postgres/runs/server_runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store-postgres/runs/test_support.h"

namespace marnivole {
namespace server_runs_test {

using pg_testing::must;

// Gives a queued run of user u1 with turn-1 as its user turn. The initialiser is positional, so a
// change in the field order of ServerRunCreate must be followed here.
ServerRunCreate new_run(std::string id, std::string conversation = "c1", std::string workflow = "w1") {
  return ServerRunCreate{std::move(id), std::move(conversation), std::move(workflow), "u1", "turn-1", "queued"};
}

// Fields that edit does not set stay absent, so applying the result clears the matching columns,
// except the cancel flag.
ServerRunUpdate status_update(std::string status, const std::function<void(ServerRunUpdate&)>& edit = {}) {
  ServerRunUpdate update;
  update.status = std::move(status);
  if (edit) edit(update);
  return update;
}

class ServerRunTest : public pg_testing::PgStoreTest {
 protected:
  // An error and a missing run both come back as nullopt, but an error also marks the test as
  // failed. The message calls run.error() only on failure, since gtest evaluates the streamed part
  // only then.
  std::optional<ServerRun> get(const std::string& id) {
    auto run = store().run(store_op::GetServerRun{id});
    EXPECT_TRUE(run.has_value()) << run.error().display();
    return run ? *run : std::nullopt;
  }
  // ASSERT_TRUE returns from this helper only; the calling test goes on after a failed create.
  void create(const ServerRunCreate& run) {
    auto done = store().run(store_op::CreateServerRun{run});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // The assignments are pasted into the statement as SQL, which lets a test write status=NULL;
  // only the id is bound.
  void set(std::string_view id, std::string_view assignments) {
    must(admin(), "UPDATE " + table("server_runs") + " SET " + std::string(assignments) + " WHERE run_id=$1",
         {PgParam::text(id)});
  }
  // The bench keeps references to the store and the admin connection, and its lambda captures the
  // fixture, so it must not outlive the test.
  pg_testing::PostgresServerRunBench shared_bench() {
    return pg_testing::PostgresServerRunBench(store(), admin(), [&](std::string_view name) { return table(name); });
  }
};

// Create and read, a taken run id, updates, texts that are not JSON and the
// listing: the shared cases.
TEST_F(ServerRunTest, SharedCreateCases) {
  auto bench = shared_bench();
  testing::run_run_create_cases(bench);
}

TEST_F(ServerRunTest, SharedUpdateCases) {
  auto bench = shared_bench();
  testing::run_run_update_cases(bench);
}

TEST_F(ServerRunTest, SharedNotJsonCases) {
  auto bench = shared_bench();
  testing::run_not_json_cases(bench);
}

TEST_F(ServerRunTest, SharedListingCases) {
  auto bench = shared_bench();
  testing::run_run_listing_cases(bench);
}

// On a transaction the free read answers as the operation.
TEST_F(ServerRunTest, TheFreeReadAnswersAsTheOperation) {
  create(new_run("r1"));
  auto read = store().transaction([](PostgresUnitOfWork& uow) { return server_run(uow.tx(), uow.tables(), "r1"); });
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, get("r1"));
  auto none = store().transaction([](PostgresUnitOfWork& uow) { return server_run(uow.tx(), uow.tables(), "r2"); });
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(ServerRunTest, ResultAndErrorTextsThatAreNotJsonAreRefusedBeforeAnyStatement) {
  create(new_run("r1"));
  // The four texts are an unclosed object, an unclosed array, no value at all, and two values in a
  // row.
  for (const auto& edit : std::vector<std::function<void(ServerRunUpdate&)>>{
           [](auto& u) { u.result_json = "{"; }, [](auto& u) { u.error_json = "[1,"; },
           [](auto& u) { u.result_json = ""; }, [](auto& u) { u.error_json = "1 2"; }}) {
    // On an aborted transaction a statement would fail with Engine instead.
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      // This failure is deliberate: it aborts the transaction, after which PostgreSQL rejects
      // further statements until a rollback. InvalidPayload below therefore shows that the text
      // was checked first.
      EXPECT_FALSE(uow.tx().query("SELECT * FROM no_such_table").has_value());
      return uow.run(store_op::UpdateServerRun{"r1", status_update("s", edit)});
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().get<DatabaseError::InvalidPayload>(), nullptr) << done.error().display();
  }
  // The updates carried status "s", so "queued" shows that none of them reached the row.
  EXPECT_EQ(get("r1")->status, "queued");
}

// One unreadable row fails the listing as a whole.
TEST_F(ServerRunTest, AnUnreadableRowFailsTheListing) {
  create(new_run("a"));
  create(new_run("b"));
  // The column normally forbids NULL, so the constraint has to go before the row of run a can be
  // made unreadable. Run b stays intact, yet the listing must not return it alone.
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

  // The two promises fix the order of the threads: held tells the test that the first transaction
  // has the lock, and release lets that transaction end.
  std::promise<void> held;
  std::promise<void> release;
  std::future<DatabaseResult<void>> first = std::async(std::launch::async, [&] {
    return store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      if (auto locked = uow.run(kAdmissionLock); !locked) return locked;
      // The lock goes out with the next operation.
      if (auto read = uow.run(store_op::GetServerRun{.run_id = "none"}); !read) {
        return std::unexpected(std::move(read.error()));
      }
      // Signalled only after the read has succeeded, because until then the lock request may not
      // have been sent.
      held.set_value();
      // Blocking inside the body keeps the transaction open, and with it the lock.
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
  // A timeout means that the second transaction is still waiting after 300 ms. It must be checked
  // before release is set, as the lock becomes free soon after.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
}

}  // namespace server_runs_test
}  // namespace marnivole
