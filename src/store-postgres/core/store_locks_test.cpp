#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace store_locks_test {

using pg_testing::scalar;

class StoreLockTest : public pg_testing::PgStoreTest {};

// Each scope is the advisory lock of its key text and class, in its mode,
// and nothing else: other processes on the same database take these very
// locks, so the texts and classes are written out here rather than derived.
TEST_F(StoreLockTest, EachScopeIsItsAdvisoryLockAndNothingElse) {
  const std::string sep = "\x1f";
  struct Case {
    StoreLockScope scope;
    std::string key;
    StoreLockMode mode;
    std::function<std::string(const Tables&)> key_text;
    std::int64_t lock_class;
    std::string pg_mode;
  };
  const Case cases[] = {
      {StoreLockScope::kServiceRegistry, "", StoreLockMode::kShared,
       [&](const Tables& t) { return "service-registry" + sep + t.named_projections; }, 25, "ShareLock"},
      {StoreLockScope::kServiceRegistry, "", StoreLockMode::kExclusive,
       [&](const Tables& t) { return "service-registry" + sep + t.named_projections; }, 25, "ExclusiveLock"},
      {StoreLockScope::kService, "svc-1", StoreLockMode::kExclusive,
       [&](const Tables& t) { return "service" + sep + t.named_projections + sep + "svc-1"; }, 25, "ExclusiveLock"},
      {StoreLockScope::kWorkflowDesign, "wf-1", StoreLockMode::kExclusive,
       [&](const Tables& t) { return "workflow-design" + sep + t.entity_events + sep + "wf-1"; }, 23, "ExclusiveLock"},
      {StoreLockScope::kRuntimeQueueAdmission, "", StoreLockMode::kExclusive,
       [&](const Tables& t) { return "runtime-queue-admission" + sep + t.projected_lane_messages; }, 73,
       "ExclusiveLock"},
  };
  for (const Case& c : cases) {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      if (auto locked = uow.run(store_op::Lock{.scope = c.scope, .key = c.key, .mode = c.mode}); !locked) {
        return locked;
      }
      EXPECT_EQ(scalar(uow.tx(),
                       "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory' AND "
                       "granted AND objsubid = 1 AND mode = $3 AND "
                       "classid::text::bigint = ((hashtextextended($1, $2) >> 32) & 4294967295) AND "
                       "objid::text::bigint = (hashtextextended($1, $2) & 4294967295)",
                       {PgParam::text(c.key_text(uow.tables())), PgParam::int8(c.lock_class), PgParam::text(c.pg_mode)}),
                1)
          << static_cast<int>(c.scope) << " " << c.pg_mode;
      EXPECT_EQ(scalar(uow.tx(),
                       "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory'"),
                1)
          << static_cast<int>(c.scope);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
}

}  // namespace store_locks_test
}  // namespace marnivole
