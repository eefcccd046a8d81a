// The index-job row, listing, enqueue and claim of the PostgreSQL store,
// against the live test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/index_jobs/test_support.h"

namespace marnivole {
namespace index_job_queue_test {

// Adds listing helpers to the shared index-job fixture. Tests change rows directly through sql()
// where a state, such as an old lease, would otherwise need waiting.
class IndexJobQueueTest : public pg_testing::IndexJobTest {
 protected:
  // A listing request; the namespace "default" unless given (nullopt: every
  // namespace).
  static store_op::ListIndexJobs listing(std::optional<std::string> ns = "default",
                                         std::optional<std::string> status = std::nullopt,
                                         std::optional<std::string> entity_kind = std::nullopt,
                                         std::optional<std::string> entity_id = std::nullopt,
                                         std::optional<std::string> index_kind = std::nullopt,
                                         std::uint64_t limit = 1000) {
    return store_op::ListIndexJobs{.namespace_name = std::move(ns),
                                   .status = std::move(status),
                                   .entity_kind = std::move(entity_kind),
                                   .entity_id = std::move(entity_id),
                                   .index_kind = std::move(index_kind),
                                   .limit = limit};
  }
  // Stays in the namespace "default" and varies only the row limit.
  static store_op::ListIndexJobs limited(std::uint64_t limit) {
    return listing("default", std::nullopt, std::nullopt, std::nullopt, std::nullopt, limit);
  }
  std::vector<IndexJob> list(store_op::ListIndexJobs op = listing()) {
    auto jobs = store().run(op);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(jobs.has_value()) << jobs.error().display();
    return jobs ? std::move(*jobs) : std::vector<IndexJob>();
  }
};

// The behaviour both stores share is one table (store/index_job_testing.h);
// the cases below it are this store's own.
TEST_F(IndexJobQueueTest, SharedEnqueueCases) {
  // The local variable hides the method of the same name, so the call needs this->.
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_enqueue_cases(bench);
}

TEST_F(IndexJobQueueTest, SharedOpFoldCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_op_fold_cases(bench);
}

TEST_F(IndexJobQueueTest, SharedListingCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_listing_cases(bench);
}

// The claim tests further down add what rests on PostgreSQL itself: NOW() within a transaction,
// row locks and generated tokens.
TEST_F(IndexJobQueueTest, SharedClaimCases) {
  pg_testing::PostgresIndexJobBench bench = this->bench();
  testing::run_index_job_claim_cases(bench);
}

// A UUID's text has 36 characters; without its four hyphens 32 remain. Uppercase digits and an
// absent token are refused.
bool is_token(const std::optional<std::string>& token) {
  return token && token->size() == 32 &&
         std::all_of(token->begin(), token->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- the row and the listing ------------------------------------------------

// A fresh job's times are the server's own text of them, unparsed, and
// one (the rest of the row is the shared enqueue cases).
TEST_F(IndexJobQueueTest, AFreshJobsTimesAreTheServersText) {
  ASSERT_EQ(enqueue(new_job("j1")), "j1");
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  const IndexJob& got = listed[0];
  ASSERT_NE(got.created_at.if_text(), nullptr);
  ASSERT_NE(got.updated_at.if_text(), nullptr);
  // The insert sets both columns from NOW(), which is one value for the whole transaction, so even
  // the texts are equal.
  EXPECT_EQ(*got.created_at.if_text(), *got.updated_at.if_text());
  // The server renders the stored time again and compares texts, which shows that the store did
  // not reformat it.
  EXPECT_TRUE(holds(admin(), "SELECT created_at::TEXT = $1 FROM {}", {PgParam::text(*got.created_at.if_text())}));
}

TEST_F(IndexJobQueueTest, ListingOrdersByTheStoredTimeThenJobId) {
  // The jobs go in as b, a, c, d, e, an order that matches neither the ids nor the times set
  // below, so insertion order cannot pass for the right one.
  for (const char* id : {"b", "a", "c", "d", "e"}) enqueue(id, id);
  // Times whose texts sort unlike the times ("10000-..." < "2024-..." <
  // "9999-..."), and a tie broken by job_id.
  sql("UPDATE {} SET created_at='10000-01-01 00:00:00+00' WHERE job_id='a'");
  sql("UPDATE {} SET created_at='9999-12-31 00:00:00+00' WHERE job_id='b'");
  sql("UPDATE {} SET created_at='2024-01-01 00:00:00+00' WHERE job_id IN ('c','d')");
  sql("UPDATE {} SET created_at='2023-06-01 00:00:00+00' WHERE job_id='e'");
  // By time, e (2023) leads, c and d tie in 2024 and go by id, then come b (9999) and a (10000).
  // Sorted as text, a would be first.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"e", "c", "d", "b", "a"}));
  // The limit applies after the ordering, so it keeps the two oldest jobs.
  EXPECT_EQ(ids(list(limited(2))), (std::vector<std::string>{"e", "c"}));
  EXPECT_TRUE(list(limited(0)).empty());
  // The largest unsigned value lies above BIGINT; it is clamped and so acts as no limit instead of
  // turning negative or failing.
  EXPECT_EQ(list(limited(std::numeric_limits<std::uint64_t>::max())).size(), 5u);
}

// The rows are decoded one by one and the first failure replaces the whole result, so a caller
// never gets a shortened list that looks complete.
TEST_F(IndexJobQueueTest, AnUnreadableRowFailsTheWholeListing) {
  enqueue("j1", "e1");
  enqueue("j2", "e2");
  // A counter of another integer type than INTEGER.
  sql("ALTER TABLE {} ALTER COLUMN retry_count TYPE BIGINT");
  // Runs the store directly because the list() helper expects success.
  auto wide = store().run(store_op::ListIndexJobs{});
  ASSERT_FALSE(wide.has_value());
  // Columns count from 0 in the message, so 11 is retry_count, its index in the select list.
  EXPECT_EQ(wide.error().display(),
            "PostgreSQL operation failed: cannot read column 11 as integer: the column has type bigint");
  // Restoring the type makes column 11 readable again, so the next failure can only come from op.
  sql("ALTER TABLE {} ALTER COLUMN retry_count TYPE INTEGER");
  // A NULL in a text column that must hold a value.
  sql("ALTER TABLE {} ALTER COLUMN op DROP NOT NULL");
  // Only j2 is spoiled; j1 stays readable and still must not be returned.
  sql("UPDATE {} SET op=NULL WHERE job_id='j2'");
  auto null_op = store().run(store_op::ListIndexJobs{});
  ASSERT_FALSE(null_op.has_value());
  EXPECT_EQ(null_op.error().display(), "PostgreSQL operation failed: cannot read column 6 as text: the value is NULL");
}

// ---- enqueue ------------------------------------------------------------------

// An enqueue folded into a waiting job stamps its update time (the fold
// itself is the shared enqueue cases).
TEST_F(IndexJobQueueTest, AnAbsorbedEnqueueStampsTheUpdateTime) {
  ASSERT_EQ(enqueue(new_job("first")), "first");
  // An old stamp makes the change visible at once, without waiting for the clock to move between
  // the two enqueues.
  sql("UPDATE {} SET updated_at='2020-01-01 00:00:00+00'");
  const IndexJob before = *stored("first");
  EXPECT_EQ(enqueue(new_job("second")), "first");
  EXPECT_NE(stored("first")->updated_at, before.updated_at);
}

// The unique index behind coalescing covers PENDING jobs only. Once a job has another status, its
// key is free for a new row, while its job_id stays taken.
TEST_F(IndexJobQueueTest, AKeyWhoseJobLeftPendingGetsANewJob) {
  enqueue("doing");
  // The claim turns the job to DOING, which takes it out of that index.
  ASSERT_EQ(claim(1).size(), 1u);
  EXPECT_EQ(enqueue("next"), "next");
  EXPECT_EQ(stored("next")->status, "PENDING");
  // The same id as the job being worked on: the primary key refuses it.
  auto clash = store().run(store_op::EnqueueIndexJob{.job = new_job("doing", "e2")});
  ASSERT_FALSE(clash.has_value());
  // ON CONFLICT names only the index of waiting jobs, so a clash on the primary key is not folded
  // and comes back as the server's error.
  EXPECT_TRUE(clash.error().display().starts_with("PostgreSQL operation failed: ERROR: duplicate key")) << clash.error().display();

  // Both final statuses are set by SQL, each with an entity of its own, so one round leaves no
  // waiting job that the next could fold into.
  for (const char* final_status : {"DONE", "FAILED"}) {
    const std::string entity = std::string("f-") + final_status;
    enqueue(std::string("old-") + final_status, entity);
    sql("UPDATE {} SET status=$1 WHERE job_id=$2",
        {PgParam::text(final_status), PgParam::text(std::string("old-") + final_status)});
    EXPECT_EQ(enqueue(std::string("new-") + final_status, entity), std::string("new-") + final_status);
    // (another entity: no PENDING job to fold into)
    auto same_id =
        store().run(store_op::EnqueueIndexJob{.job = new_job(std::string("old-") + final_status, entity + "-x")});
    EXPECT_FALSE(same_id.has_value()) << final_status;
  }
}

TEST_F(IndexJobQueueTest, MaxRetriesMustFitInteger) {
  // The cases are both ends of a 32-bit integer and zero, which are stored, and the next value
  // beyond each end, which is refused.
  struct Case {
    std::int64_t max_retries;
    bool stored;
  } const cases[] = {
      {2147483647, true}, {-2147483648LL, true}, {0, true}, {2147483648LL, false}, {-2147483649LL, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A separate id and entity for each case keeps an enqueue from folding into an earlier job,
    // which would keep that job's max_retries.
    NewIndexJob job = new_job("m" + std::to_string(n), "e" + std::to_string(n));
    ++n;
    job.max_retries = c.max_retries;
    auto id = store().run(store_op::EnqueueIndexJob{.job = job});
    if (c.stored) {
      ASSERT_TRUE(id.has_value()) << id.error().display();
      EXPECT_EQ(stored(*id)->max_retries, c.max_retries);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(pg_testing::same_error(id.error(), backend_error("max_retries exceeds PostgreSQL INTEGER")));
      // The range check comes before the upsert, so a refused job leaves no row.
      EXPECT_FALSE(stored(job.job_id).has_value());
    }
  }
}

// Both refusals are decided in C++ and not by a failing statement. A server error would leave the
// PostgreSQL transaction aborted, and the third enqueue could not succeed.
TEST_F(IndexJobQueueTest, RefusalsLeaveTheCallersTransactionUsable) {
  NewIndexJob empty = new_job("empty");
  empty.namespace_name = "";
  NewIndexJob huge = new_job("huge", "e2");
  // 2^40 is far above the INTEGER maximum of 2^31-1.
  huge.max_retries = std::int64_t{1} << 40;
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::string> {
    auto refused = uow.run(store_op::EnqueueIndexJob{.job = empty});
    // The lambda returns a value, so EXPECT is used here: a failing ASSERT does a bare return,
    // which would not compile.
    EXPECT_TRUE(!refused && pg_testing::same_error(refused.error(), postgres_error(DatabaseError::EmptyNamespace{})));
    auto too_big = uow.run(store_op::EnqueueIndexJob{.job = huge});
    EXPECT_FALSE(too_big.has_value());
    return uow.run(store_op::EnqueueIndexJob{.job = new_job("kept", "e3")});
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // Listing every namespace would also reveal a row stored under the empty one.
  EXPECT_EQ(ids(list(listing(std::nullopt))), std::vector<std::string>{"kept"});
  EXPECT_EQ(store().run(store_op::EnqueueIndexJob{.job = empty}).error().display(), "namespace must not be empty");
}

// Needs no server and so does not use the fixture. Making the store from a DSN succeeds without
// connecting, and namespace_name is left empty on purpose.
TEST(IndexJobQueueOpen, TheStoreRefusesAnEmptyNamespaceBeforeConnecting) {
  auto store = PostgresStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  NewIndexJob job;
  job.job_id = "j";
  auto refused = store->run(store_op::EnqueueIndexJob{.job = job});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(pg_testing::same_error(refused.error(), postgres_error(DatabaseError::EmptyNamespace{})));
  // No connection was opened, so the refusal came before the pool was asked for one.
  EXPECT_EQ(store->pool().open_count(), 0u);
}

TEST_F(IndexJobQueueTest, EnqueueHoldsTheKeysLockUntilTheTransactionEnds) {
  // Advisory locks are shared by the whole database, whatever the schema, so a random namespace
  // keeps other runs from holding the same key.
  const NewIndexJob job = new_job("locked", "e9", "ns-" + pg_testing::random_hex(8));
  // Built from the same parts as in the enqueue; any difference would probe another lock and the
  // test would prove nothing.
  const std::string key = lock_key({"index-job", job.namespace_name, coalesce_key(job)});
  // The try variant answers false at once. A waiting lock would hang, because the transaction that
  // holds it runs on this very thread.
  const std::string try_lock = "SELECT pg_try_advisory_lock(hashtextextended($1, $2))";
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    auto id = uow.run(store_op::EnqueueIndexJob{.job = job});
    if (!id) return std::unexpected(std::move(id.error()));
    // The probe uses a second connection because a session may take an advisory lock that it
    // already holds. The 2 is the lock class, passed as the hash seed.
    auto taken = admin().query_one(try_lock, {PgParam::text(key), PgParam::int8(2)});
    EXPECT_TRUE(taken.has_value() && taken->row(0).boolean(0) == false) << "the class-2 lock is held";
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The enqueue's lock ended with its transaction, so the same probe now gets it.
  auto taken = admin().query_one(try_lock, {PgParam::text(key), PgParam::int8(2)});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->row(0).boolean(0), true);
  // The probe's lock belongs to the session and outlives the statement, so it has to be released
  // by hand.
  pg_testing::must(admin(), "SELECT pg_advisory_unlock(hashtextextended($1, 2))", {PgParam::text(key)});
}

// ---- claim ----------------------------------------------------------------------

TEST_F(IndexJobQueueTest, AClaimLeasesDueJobsOldestFirstWithFreshTokens) {
  // One transaction gives b and a the same created_at, since NOW() is fixed at its start. b goes
  // in first, so only the job_id tie-break can put a ahead. c follows in a later transaction and
  // is younger.
  auto both = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::string> {
    if (auto id = uow.run(store_op::EnqueueIndexJob{.job = new_job("b", "e1")}); !id) return id;
    return uow.run(store_op::EnqueueIndexJob{.job = new_job("a", "e2")});
  });
  ASSERT_TRUE(both.has_value());
  enqueue("c", "e3");
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
    // Two of three due jobs fit the limit, which makes the choice itself visible: c has to wait.
    auto jobs = uow.run(store_op::ClaimIndexJobs{.limit = 2, .lease_seconds = 30});
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    auto got = ids(*jobs);
    // RETURNING promises no order, so the ids are sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));  // same created_at: by job_id
    for (const IndexJob& job : *jobs) {
      EXPECT_EQ(job.status, "DOING");
      EXPECT_TRUE(is_token(job.claim_token)) << job.claim_token.value_or("none");
      // The first claim of a PENDING job is no take-over, so the count stays at 0.
      EXPECT_EQ(job.claim_attempts, 0);
      EXPECT_EQ(job.payload_json, "{}");
      // Runs inside the claiming transaction, where NOW() is still the claim's own value. That
      // allows exact equality for the lease end and the update time.
      EXPECT_TRUE(holds(uow.tx(), "SELECT lease_until = NOW() + interval '30 seconds' AND lease_until::TEXT = $2 "
                                  "AND updated_at = NOW() FROM {} WHERE job_id=$1",
                        {PgParam::text(job.job_id), PgParam::text(*job.lease_until->if_text())}));
    }
    EXPECT_NE((*jobs)[0].claim_token, (*jobs)[1].claim_token);
    return true;
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(ids(claim(10)), std::vector<std::string>{"c"});
  // All three jobs are now under running leases, so nothing is due.
  EXPECT_TRUE(claim(10).empty());
}

TEST_F(IndexJobQueueTest, ZeroLimitSendsNothingNotEvenTheSweep) {
  claimed("spent");
  // Without a WHERE this touches every row, so it has to run before "due" is enqueued. It leaves
  // "spent" just as the sweep looks for it: DOING, expired, three take-overs.
  sql("UPDATE {} SET claim_attempts=3, lease_until=NOW()-interval '1 hour'");
  enqueue("due", "e2");
  EXPECT_TRUE(claim(0).empty());
  // Both jobs would change under any other limit: the sweep would fail this one and the claim
  // would lease the other.
  EXPECT_EQ(stored("spent")->status, "DOING");
  EXPECT_EQ(stored("due")->status, "PENDING");
}

TEST_F(IndexJobQueueTest, DueAndExpiredAreMeasuredAgainstTheClaimingTransaction) {
  for (const char* id : {"future", "now", "lease-now", "lease-past", "lease-null"}) enqueue(id, id);
  // The updates and the claim share one transaction and so one NOW(). That is what lets the test
  // place times exactly on the boundary and one microsecond to either side of it.
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::vector<IndexJob>> {
    const std::string t = uow.tables().index_jobs;
    // A start time equal to NOW() is due (<=), a microsecond later is not. A lease that ends at
    // NOW() still counts as running (<), a microsecond earlier has ended.
    for (const char* statement : {
             "UPDATE {} SET next_run_at=NOW()+interval '1 microsecond' WHERE job_id='future'",
             "UPDATE {} SET next_run_at=NOW() WHERE job_id='now'",
             "UPDATE {} SET status='DOING',lease_until=NOW(),claim_token='t' WHERE job_id='lease-now'",
             "UPDATE {} SET status='DOING',lease_until=NOW()-interval '1 microsecond',claim_token='t',"
             "claim_attempts=2 WHERE job_id='lease-past'",
             "UPDATE {} SET status='DOING',lease_until=NULL,claim_token=NULL,claim_attempts=5 WHERE job_id='lease-null'",
         }) {
      if (auto r = uow.tx().execute(compose_sql(statement, {t})); !r) return std::unexpected(std::move(r.error()));
    }
    return uow.run(store_op::ClaimIndexJobs{.limit = 10, .lease_seconds = 60});
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto got = ids(*done);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"lease-past", "now"}));
  // lease-past had two take-overs, below the sweep's threshold of 3, so it was leased again and
  // its count went from 2 to 3.
  for (const IndexJob& job : *done) {
    if (job.job_id == "lease-past") {
      EXPECT_EQ(job.claim_attempts, 3);  // a take-over
      EXPECT_TRUE(is_token(job.claim_token));
    } else {
      EXPECT_EQ(job.claim_attempts, 0);
    }
  }
  // The old token is still there, so the claim did not touch this job.
  EXPECT_EQ(stored("lease-now")->claim_token, "t");
  // Comparing a NULL lease with NOW() gives NULL, not true, so neither the sweep nor the claim
  // selects the row, even with 5 attempts.
  const IndexJob null_lease = *stored("lease-null");
  EXPECT_EQ(null_lease.status, "DOING");  // neither taken over nor swept
  EXPECT_EQ(null_lease.claim_attempts, 5);
}

// The first lease comes from PENDING with count 0, and three take-overs raise it to 1, 2 and 3.
// The fifth claim's sweep then finds 3 >= 3 and fails the job before anything is picked.
TEST_F(IndexJobQueueTest, FourLeasesRunOutThenTheJobFails) {
  enqueue("j");
  std::set<std::string> tokens;
  for (int lease = 0; lease < 4; ++lease) {
    // Each claim runs in a transaction of its own, and a lease of -1 second has ended before the
    // next one starts, so no sleep is needed.
    auto jobs = claim(1, -1);  // a lease that has already ended
    ASSERT_EQ(jobs.size(), 1u) << "lease " << lease;
    EXPECT_EQ(jobs[0].claim_attempts, lease);
    tokens.insert(*jobs[0].claim_token);
  }
  // A set drops duplicates, so four entries mean that each take-over got a new token.
  EXPECT_EQ(tokens.size(), 4u);
  EXPECT_TRUE(claim(1, -1).empty());
  const IndexJob failed = *stored("j");
  EXPECT_EQ(failed.status, "FAILED");
  EXPECT_EQ(failed.last_error, "lease ownership exceeded");
  EXPECT_EQ(failed.lease_until, std::nullopt);
  EXPECT_EQ(failed.claim_token, std::nullopt);
  // The sweep clears the lease and the token but keeps the count as it was.
  EXPECT_EQ(failed.claim_attempts, 3);
}

TEST_F(IndexJobQueueTest, TheSweepFailsSpentJobsOfEveryNamespace) {
  enqueue("spent", "e1", "a");
  enqueue("fresh", "e2", "a");
  // Both jobs become DOING in namespace "a"; the updates below then age their leases.
  claim(2, 60, "a");
  sql("UPDATE {} SET claim_attempts=3, lease_until=NOW()-interval '1 second' WHERE job_id='spent'");
  // One take-over below the threshold: expired and claimable, but not for the sweep.
  sql("UPDATE {} SET claim_attempts=2, lease_until=NOW()-interval '1 second' WHERE job_id='fresh'");
  // A claim of another namespace, and one with the empty namespace, which
  // no job has: nothing claimed, the spent job failed.
  EXPECT_TRUE(claim(5, 60, "b").empty());
  // An empty namespace is a filter like any other text; only an absent one becomes NULL and lifts
  // the restriction.
  EXPECT_TRUE(claim(5, 60, "").empty());
  // Claims for other namespaces failed this job, since the sweep has no namespace condition. The
  // picking step has one, so "fresh" was left alone.
  EXPECT_EQ(stored("spent")->status, "FAILED");
  EXPECT_EQ(stored("fresh")->status, "DOING");
  // No namespace claims in every namespace.
  EXPECT_EQ(ids(claim(5, 60, std::nullopt)), std::vector<std::string>{"fresh"});
}

TEST_F(IndexJobQueueTest, LeaseLengthsAreTakenAsGiven) {
  enqueue("zero", "e1");
  enqueue("negative", "e2");
  // One transaction keeps NOW() fixed, so the lease ends can be compared exactly.
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
    auto zero = uow.run(store_op::ClaimIndexJobs{.limit = 1, .lease_seconds = 0});
    if (!zero) return std::unexpected(std::move(zero.error()));
    EXPECT_TRUE(holds(uow.tx(), "SELECT lease_until = NOW() FROM {} WHERE job_id='zero'"));
    // The lease of "zero" ends exactly at NOW() and so has not run out inside this transaction.
    // The second claim therefore takes "negative" and not the first job again.
    auto negative = uow.run(store_op::ClaimIndexJobs{.limit = 1, .lease_seconds = -90});
    if (!negative) return std::unexpected(std::move(negative.error()));
    // The seconds are joined into an interval text, so -90 becomes "-90 seconds" and the lease
    // ends before it began.
    EXPECT_TRUE(holds(uow.tx(), "SELECT lease_until = NOW() - interval '90 seconds' FROM {} WHERE job_id='negative'"));
    return true;
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // Both leases have run out for a later transaction.
  EXPECT_EQ(claim(5).size(), 2u);
}

TEST_F(IndexJobQueueTest, ConcurrentClaimersGetDisjointJobs) {
  for (int i = 0; i < 6; ++i) enqueue("j" + std::to_string(i), "e" + std::to_string(i));
  // A claim that holds its rows while another connection claims.
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<bool> {
    // The open transaction keeps row locks on the three oldest jobs, and its changes are not yet
    // visible to other connections.
    auto mine = uow.run(store_op::ClaimIndexJobs{.limit = 3, .lease_seconds = 60});
    if (!mine) return std::unexpected(std::move(mine.error()));
    EXPECT_EQ(ids(*mine).size(), 3u);
    // SKIP LOCKED passes over those three. Waiting for them instead would never end, because the
    // transaction that holds them is on this same thread.
    auto theirs = store().run(store_op::ClaimIndexJobs{.limit = 10, .lease_seconds = 60});
    EXPECT_TRUE(theirs.has_value());
    if (theirs) {
      std::set<std::string> all;
      for (const auto& id : ids(*mine)) all.insert(id);
      for (const auto& id : ids(*theirs)) all.insert(id);
      // Ten were asked for, but only the three unlocked jobs could be given.
      EXPECT_EQ(theirs->size(), 3u);
      EXPECT_EQ(all.size(), 6u);
    }
    return true;
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();

  // Threads claiming one job at a time until none is left.
  for (int i = 0; i < 40; ++i) enqueue("t" + std::to_string(i), "t" + std::to_string(i));
  // Guards claimed_ids, which all four threads append to.
  std::mutex mutex;
  std::vector<std::string> claimed_ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        // A 60-second lease outlasts the loop under normal conditions, so no job comes back as
        // expired and gets counted twice.
        auto jobs = store().run(store_op::ClaimIndexJobs{.limit = 3, .lease_seconds = 60});
        EXPECT_TRUE(jobs.has_value());
        // A thread stops at its first empty answer. Jobs that it skipped are locked by another
        // claimer, which returns them itself, so they still get counted.
        if (!jobs || jobs->empty()) return;
        std::lock_guard lock(mutex);
        for (const IndexJob& job : *jobs) claimed_ids.push_back(job.job_id);
      }
    });
  }
  // After the joins no thread writes any more, so the ids can be read without the mutex.
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct(claimed_ids.begin(), claimed_ids.end());
  // Forty entries mean that no job was lost, and forty distinct ones that none was claimed twice.
  // The six jobs from the first half are still leased and do not appear.
  EXPECT_EQ(claimed_ids.size(), 40u);
  EXPECT_EQ(distinct.size(), 40u);
}

}  // namespace index_job_queue_test
}  // namespace marnivole
