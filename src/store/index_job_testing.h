// The index-job queue behaviour every database store answers alike -
// enqueue and its coalescing, the listing's filters and order, which jobs a
// claim takes, the settlements and their guards, lease renewal, write-once
// results and applied fingerprints - as tables each backend's test
// executable runs on its own store through its IndexJobBench. Each runner
// starts from empty job tables. Times a backend keeps in its own form (a
// lease, a due time, a creation time) are set through the bench; the form
// of a claim token and the count of claims taken over are each store's own.
// Header-only; for tests.
#ifndef MARNIVOLE_STORE_INDEX_JOB_TESTING_H_
#define MARNIVOLE_STORE_INDEX_JOB_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/sha_digest.h"
#include "store/store_operations.h"
#include "store/store_testing.h"

namespace marnivole::testing {

// What a backend supplies so that the shared cases can run on its store. The cases act through
// store() and use the other methods to arrange states that no queue operation sets directly, or to
// check what differs between backends, such as the form of a time.
class IndexJobBench {
 public:
  virtual ~IndexJobBench() = default;
  virtual DatabaseStore& store() = 0;
  // Runs one statement; "{name}" stands for the store's table `name`.
  virtual void sql(std::string_view statement) = 0;
  // Puts the job's lease into one of the states the cases need: run out, still live, or unset
  // (kNone). Cases use it on jobs of different statuses, so it must work whether or not the job is
  // claimed.
  virtual void lease(std::string_view job_id, TestLease lease) = 0;
  // The job becomes due an hour from now.
  virtual void due_later(std::string_view job_id) = 0;
  // The job's creation time becomes `rank` seconds after a fixed past time.
  virtual void created(std::string_view job_id, std::int64_t rank) = 0;
  // True when a time the store wrote is in its own form.
  virtual bool time_in_store_form(const StoreTime& time) = 0;
  // The text every engine error of this store's display starts with.
  virtual std::string engine_error_prefix() = 0;
  // The job id recorded with the applied fingerprint of (namespace, key).
  virtual std::optional<std::string> applied_job_id(std::string_view namespace_name, std::string_view key) = 0;
};

using JobIds = std::vector<std::string>;

// An UPSERT of entity `entity` ("doc") for index "vector" in `ns`.
inline NewIndexJob index_test_job(std::string job_id, std::string entity = "e1", std::string ns = "default") {
  // With the default arguments the job's key is doc:e1:vector in "default", so two such jobs
  // coalesce unless a case gives them different entities or namespaces. max_retries keeps its
  // default of 10, which the retry cases count on.
  NewIndexJob job;
  job.job_id = std::move(job_id);
  job.namespace_name = std::move(ns);
  job.entity_kind = "doc";
  job.entity_id = std::move(entity);
  job.index_kind = "vector";
  job.op = "UPSERT";
  job.payload_json = "{}";
  return job;
}

inline JobIds job_ids(const std::vector<IndexJob>& jobs) {
  JobIds out;
  for (const IndexJob& job : jobs) out.push_back(job.job_id);
  return out;
}

// For comparing a claim's answer, whose order is not promised. Listings are compared unsorted,
// because their order is part of what is tested.
inline JobIds sorted_job_ids(JobIds ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Both tables are emptied, so a runner depends neither on the one before it nor on fingerprints
// left behind.
inline void clear_index_job_tables(IndexJobBench& bench) {
  bench.sql("DELETE FROM {index_jobs}");
  bench.sql("DELETE FROM {index_applied_state}");
}

inline std::string job_enqueue(IndexJobBench& bench, const NewIndexJob& job) {
  // The answer is the id of the job that now stands for the key. When the enqueue is folded into a
  // waiting job that is the waiting job's id, so cases compare it with the id they passed in.
  auto id = bench.store().run(store_op::EnqueueIndexJob{job});
  // The streamed message is evaluated only when the expectation fails, which is also the only time
  // the result holds an error to display.
  EXPECT_TRUE(id.has_value()) << job.job_id << ": " << id.error().display();
  return id ? *id : std::string();
}

// A store error is reported as a test failure and gives an empty list, so the calling case goes
// on. An absent namespace claims across all of them; the default keeps to "default".
inline std::vector<IndexJob> job_claim(IndexJobBench& bench, std::uint64_t limit, std::int64_t lease_seconds = 60,
                                       std::optional<std::string> ns = "default") {
  auto jobs = bench.store().run(store_op::ClaimIndexJobs{limit, lease_seconds, std::move(ns)});
  EXPECT_TRUE(jobs.has_value()) << jobs.error().display();
  return jobs ? std::move(*jobs) : std::vector<IndexJob>();
}

// Every job of every namespace, in listing order.
inline std::vector<IndexJob> job_all(IndexJobBench& bench) {
  store_op::ListIndexJobs all;
  // The namespace is reset and the limit raised to the maximum so that neither narrows the
  // listing. Cases compare the whole answer before and after a call to show that nothing changed.
  all.namespace_name.reset();
  all.limit = std::numeric_limits<std::uint64_t>::max();
  auto jobs = bench.store().run(all);
  EXPECT_TRUE(jobs.has_value()) << jobs.error().display();
  return jobs ? std::move(*jobs) : std::vector<IndexJob>();
}

// Finds the job by listing everything, so it works for any status and namespace. The record can be
// moved out because the list is a temporary that lives until the loop ends. Empty when no job has
// the id.
inline std::optional<IndexJob> job_stored(IndexJobBench& bench, std::string_view job_id) {
  for (IndexJob& job : job_all(bench)) {
    if (job.job_id == job_id) return std::move(job);
  }
  return std::nullopt;
}

// Enqueues one job in a namespace of its own ("ns-" job_id) and claims it;
// the claimed record.
inline IndexJob job_claimed(IndexJobBench& bench, const std::string& job_id, std::string entity = "e1") {
  // A namespace of its own makes the claim of 1 certain to meet this job and no other, and keeps
  // the default entity "e1" from coalescing with a job of the same entity elsewhere. A later
  // enqueue meant to share the key must use this namespace too.
  const std::string ns = "ns-" + job_id;
  job_enqueue(bench, index_test_job(job_id, std::move(entity), ns));
  std::vector<IndexJob> jobs = job_claim(bench, 1, 60, ns);
  EXPECT_TRUE(jobs.size() == 1 && jobs[0].job_id == job_id) << job_id;
  return jobs.size() == 1 ? jobs[0] : IndexJob();
}

// Writes columns directly, past the guards of the queue operations, to reach states such as DONE
// with a token still set. Both texts are pasted into the statement as they are, so assignments
// must be valid SQL and the id must contain no single quote.
inline void job_set(IndexJobBench& bench, std::string_view job_id, std::string_view assignments) {
  bench.sql("UPDATE {index_jobs} SET " + std::string(assignments) + " WHERE job_id='" + std::string(job_id) + "'");
}

// ---------------------------------------------------------------------------
// Enqueue

inline void run_index_job_enqueue_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  DatabaseStore& store = bench.store();
  {
    SCOPED_TRACE("a fresh job reads back with every field");
    NewIndexJob job = index_test_job("j1");
    job.max_retries = 7;
    job.payload_json = R"({"a":1})";
    ASSERT_EQ(job_enqueue(bench, job), "j1");
    const std::vector<IndexJob> listed = job_all(bench);
    ASSERT_EQ(listed.size(), 1u);
    const IndexJob& got = listed[0];
    // Fields not assigned here keep their defaults, so the comparison also shows that a fresh job
    // has no lease, due time, error, token or accepted result, and 0 retries and claim attempts.
    IndexJob expected;
    expected.job_id = "j1";
    expected.namespace_name = "default";
    expected.entity_kind = "doc";
    expected.entity_id = "e1";
    expected.index_kind = "vector";
    expected.coalesce_key = "doc:e1:vector";
    expected.op = "UPSERT";
    expected.status = "PENDING";
    expected.max_retries = 7;
    expected.payload_json = R"({"a":1})";
    // The creation time is the store's to choose, so it is taken from the answer; its form is
    // checked separately. Using it for both fields also demands that updated_at equals created_at.
    expected.created_at = expected.updated_at = got.created_at;
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(bench.time_in_store_form(got.created_at));
    EXPECT_EQ(got.updated_at, got.created_at);
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a pending job absorbs later enqueues of its key");
    NewIndexJob first = index_test_job("first");
    first.max_retries = 4;
    ASSERT_EQ(job_enqueue(bench, first), "first");
    // A due time an hour ahead and a creation time in the past differ from what a fresh enqueue
    // would set. If folding rewrote either one, the comparisons with `before` would show it.
    bench.due_later("first");
    bench.created("first", 0);
    const IndexJob before = *job_stored(bench, "first");
    NewIndexJob second = index_test_job("second");
    second.op = "REINDEX";
    second.payload_json = R"({"v":2})";
    second.max_retries = 9;
    // The waiting job answers for the key: the id is "first", and no job "second" is stored.
    EXPECT_EQ(job_enqueue(bench, second), "first");
    EXPECT_EQ(job_ids(job_all(bench)), JobIds{"first"});
    const IndexJob after = *job_stored(bench, "first");
    EXPECT_EQ(after.op, "REINDEX");
    EXPECT_EQ(after.payload_json, R"({"v":2})");
    // The limit stays 4 although the second enqueue asked for 9. Op and payload follow the newer
    // enqueue, while the limit, due time and creation time stay those of the waiting job.
    EXPECT_EQ(after.max_retries, 4);
    EXPECT_EQ(after.next_run_at, before.next_run_at);
    EXPECT_EQ(after.created_at, before.created_at);
    // Without a payload the waiting payload is cleared, not kept.
    NewIndexJob bare = index_test_job("third");
    bare.payload_json.reset();
    EXPECT_EQ(job_enqueue(bench, bare), "first");
    EXPECT_EQ(job_stored(bench, "first")->payload_json, std::nullopt);
    // The waiting job's own id coalesces too.
    EXPECT_EQ(job_enqueue(bench, index_test_job("first")), "first");
    EXPECT_EQ(job_ids(job_all(bench)), JobIds{"first"});
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a key whose job left PENDING, or of another namespace, gets a new job");
    job_enqueue(bench, index_test_job("doing"));
    // The claim moves the job to DOING, which frees its key: the next enqueue of doc:e1:vector
    // must create a job rather than change the one being worked on.
    ASSERT_EQ(job_claim(bench, 1).size(), 1u);
    EXPECT_EQ(job_enqueue(bench, index_test_job("next")), "next");
    EXPECT_EQ(job_stored(bench, "next")->status, "PENDING");
    EXPECT_EQ(job_enqueue(bench, index_test_job("elsewhere", "e1", "other")), "elsewhere");
    for (const char* final_status : {"DONE", "FAILED"}) {
      // Each final status gets an entity of its own, so old-DONE and new-DONE share a key with
      // each other but not with the FAILED pair or the jobs above.
      const std::string entity = std::string("f-") + final_status;
      job_enqueue(bench, index_test_job(std::string("old-") + final_status, entity));
      job_set(bench, std::string("old-") + final_status, std::string("status='") + final_status + "'");
      EXPECT_EQ(job_enqueue(bench, index_test_job(std::string("new-") + final_status, entity)),
                std::string("new-") + final_status);
    }
  }
  {
    SCOPED_TRACE("an empty namespace is refused; a refusal leaves the unit of work usable");
    // Built only to compare index(), the kind of the error. The text is checked on its own below,
    // so a backend has to match both.
    const DatabaseError empty_namespace(store.backend(), DatabaseError::EmptyNamespace{});
    NewIndexJob empty = index_test_job("empty");
    empty.namespace_name = "";
    auto refused = store.run(store_op::EnqueueIndexJob{empty});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().index(), empty_namespace.index());
    EXPECT_EQ(refused.error().display(), "namespace must not be empty");
    // The refused enqueue must not spoil the transaction: "kept" is enqueued in the same unit of
    // work and has to be committed. Its entity "e3" keeps it from being folded into "next", which
    // still waits under "e1".
    auto done = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<std::string> {
      EXPECT_FALSE(uow.run(store_op::EnqueueIndexJob{empty}).has_value());
      return uow.run(store_op::EnqueueIndexJob{index_test_job("kept", "e3")});
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(*done, "kept");
    EXPECT_FALSE(job_stored(bench, "empty").has_value());
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("coalesce keys keep colons apart; the jobs of one transaction share their creation time");
    // Joined without escaping, both jobs would have the key a:b:c:vector and the second enqueue
    // would be folded into the first, answering "left" instead of "right".
    NewIndexJob left = index_test_job("left", "c");
    left.entity_kind = "a:b";
    NewIndexJob right = index_test_job("right", "b:c");
    right.entity_kind = "a";
    auto done = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<std::string> {
      // An error is returned at once, so the transaction ends with the first enqueue's failure
      // instead of going on to the second.
      if (auto id = uow.run(store_op::EnqueueIndexJob{left}); !id) return id;
      return uow.run(store_op::EnqueueIndexJob{right});
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(*done, "right");
    EXPECT_EQ(job_stored(bench, "left")->coalesce_key, "a\\:b:c:vector");
    EXPECT_EQ(job_stored(bench, "right")->coalesce_key, "a:b\\:c:vector");
    EXPECT_EQ(job_stored(bench, "left")->created_at, job_stored(bench, "right")->created_at);
  }
}

// A waiting job's op, then the op of an enqueue folded into it.
struct JobOpFoldCase {
  std::string waiting{};
  std::string incoming{};
  std::string result{};
};

// In these cases the incoming op replaces the waiting one, except that a waiting DELETE survives
// an UPSERT, so a pending removal is not lost. The comparison is by exact case: a waiting "delete"
// is not a DELETE and gives way to UPSERT.
inline const std::vector<JobOpFoldCase>& job_op_fold_cases() {
  static const std::vector<JobOpFoldCase> cases = {
      {"DELETE", "UPSERT", "DELETE"},  {"UPSERT", "DELETE", "DELETE"}, {"UPSERT", "REINDEX", "REINDEX"},
      {"DELETE", "DELETE", "DELETE"},  {"delete", "UPSERT", "UPSERT"},
  };
  return cases;
}

inline void run_index_job_op_fold_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  int n = 0;
  for (const JobOpFoldCase& c : job_op_fold_cases()) {
    SCOPED_TRACE(c.waiting + " then " + c.incoming);
    // A fresh entity per case gives each pair its own key. The first case uses w-e0 and i-e0, both
    // under doc:e0:vector, and leaves the later pairs alone.
    const std::string entity = "e" + std::to_string(n++);
    NewIndexJob waiting = index_test_job("w-" + entity, entity);
    waiting.op = c.waiting;
    NewIndexJob incoming = index_test_job("i-" + entity, entity);
    incoming.op = c.incoming;
    job_enqueue(bench, waiting);
    EXPECT_EQ(job_enqueue(bench, incoming), "w-" + entity);
    EXPECT_EQ(job_stored(bench, "w-" + entity)->op, c.result);
  }
}

// ---------------------------------------------------------------------------
// Listing

struct JobListingCase {
  std::string name{};
  store_op::ListIndexJobs filter{};
  JobIds ids{};  // in listing order
};

// An absent filter matches everything, whereas an empty text is a value to be matched: the cases
// with "" for namespace or entity_id expect no jobs. The arguments follow the field order of the
// aggregate built below.
inline store_op::ListIndexJobs job_listing(std::optional<std::string> ns = "default",
                                           std::optional<std::string> status = std::nullopt,
                                           std::optional<std::string> entity_kind = std::nullopt,
                                           std::optional<std::string> entity_id = std::nullopt,
                                           std::optional<std::string> index_kind = std::nullopt,
                                           std::uint64_t limit = 1000) {
  return store_op::ListIndexJobs{std::move(ns),        std::move(status),     std::move(entity_kind),
                                 std::move(entity_id), std::move(index_kind), limit};
}

// p1 (rank 1), p2 (rank 2, not due) PENDING in "default"; o1 (rank 0,
// index "text") DOING in "other"; q1 and q0 (rank 3, a tie) PENDING.
inline const std::vector<JobListingCase>& job_listing_cases() {
  // The limit applies after ordering, so a limit of 2 leaves o1 and p1. The largest 64-bit
  // unsigned limit exceeds what a signed BIGINT holds and must still list everything, not fail or
  // wrap to a negative number.
  static const std::vector<JobListingCase> cases = {
      {"default namespace, oldest first, ties by id", job_listing(), {"p1", "p2", "q0", "q1"}},
      {"every namespace", job_listing(std::nullopt), {"o1", "p1", "p2", "q0", "q1"}},
      {"status", job_listing(std::nullopt, "PENDING"), {"p1", "p2", "q0", "q1"}},
      {"status in another case", job_listing(std::nullopt, "pending"), {}},
      {"status DOING", job_listing(std::nullopt, "DOING"), {"o1"}},
      {"entity_kind", job_listing(std::nullopt, std::nullopt, "doc"), {"o1", "p1", "p2", "q0", "q1"}},
      {"entity_id", job_listing(std::nullopt, std::nullopt, std::nullopt, "e1"), {"o1", "p1"}},
      {"index_kind", job_listing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "text"), {"o1"}},
      {"combined", job_listing("default", std::nullopt, std::nullopt, "e1", "vector"), {"p1"}},
      {"empty namespace text", job_listing(""), {}},
      {"empty entity_id text", job_listing(std::nullopt, std::nullopt, std::nullopt, ""), {}},
      {"limit", job_listing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2), {"o1", "p1"}},
      {"limit 0", job_listing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0), {}},
      {"limit beyond BIGINT",
       job_listing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::numeric_limits<std::uint64_t>::max()),
       {"o1", "p1", "p2", "q0", "q1"}},
  };
  return cases;
}

inline void run_index_job_listing_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  job_enqueue(bench, index_test_job("p1", "e1"));
  job_enqueue(bench, index_test_job("p2", "e2"));
  bench.due_later("p2");  // not due: still listed
  NewIndexJob other = index_test_job("o1", "e1", "other");
  other.index_kind = "text";
  job_enqueue(bench, other);
  // "o1" is the only job in "other", so this claim makes it DOING and leaves the jobs in "default"
  // PENDING.
  job_claim(bench, 1, 60, "other");
  // q1 is enqueued before q0, against the order expected for their tie, so an answer in insertion
  // order would fail.
  job_enqueue(bench, index_test_job("q1", "e4"));
  job_enqueue(bench, index_test_job("q0", "e5"));
  // Creation times are set by rank because jobs enqueued in quick succession may share a stored
  // time. o1 gets the lowest rank although it was enqueued third, and q1 and q0 share rank 3, so
  // that the id decides between them.
  bench.created("o1", 0);
  bench.created("p1", 1);
  bench.created("p2", 2);
  bench.created("q1", 3);
  bench.created("q0", 3);
  for (const JobListingCase& c : job_listing_cases()) {
    SCOPED_TRACE(c.name);
    auto jobs = bench.store().run(c.filter);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().display();
    EXPECT_EQ(job_ids(*jobs), c.ids);
  }
}

// ---------------------------------------------------------------------------
// Claims

// Jobs in one state each before one claim of 10 in "default". A claim takes
// the oldest due jobs; the order of its answer is no contract.
struct JobClaimState {
  // The id describes the state and is also used as the entity, which gives each job its own key.
  std::string job_id{};
  std::string status{};  // "" keeps PENDING
  std::optional<TestLease> lease{};
  bool due_later = false;
  bool claimed = false;
};

// A claim takes a PENDING job that is due, or a DOING job whose lease has run out. DOING without
// any lease is not taken, so an unset lease does not count as run out, and a leftover lease on a
// PENDING job does not matter.
inline const std::vector<JobClaimState>& job_claim_states() {
  static const std::vector<JobClaimState> states = {
      {"due", "", std::nullopt, false, true},
      {"not due", "", std::nullopt, true, false},
      {"doing, lease ran out", "DOING", TestLease::kRanOut, false, true},
      {"doing, lease live", "DOING", TestLease::kLive, false, false},
      {"doing, no lease", "DOING", TestLease::kNone, false, false},
      {"done", "DONE", std::nullopt, false, false},
      {"failed", "FAILED", std::nullopt, false, false},
      {"pending, lease ran out", "", TestLease::kRanOut, false, true},
  };
  return states;
}

inline void run_index_job_claim_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  DatabaseStore& store = bench.store();
  {
    SCOPED_TRACE("which jobs are due");
    std::int64_t rank = 0;
    for (const JobClaimState& s : job_claim_states()) {
      job_enqueue(bench, index_test_job(s.job_id, s.job_id));
      // The planted token "t" shows afterwards which jobs were taken: a claimed one must carry a
      // different token, and the one with a live lease must still have "t".
      if (!s.status.empty()) job_set(bench, s.job_id, "status='" + s.status + "', claim_token='t'");
      if (s.lease) bench.lease(s.job_id, *s.lease);
      if (s.due_later) bench.due_later(s.job_id);
      bench.created(s.job_id, rank++);
    }
    // The limit of 10 is above the 8 prepared jobs, so a job missing from the answer was left out
    // for its state and not for lack of room.
    const std::vector<IndexJob> got = job_claim(bench, 10, 30);
    JobIds expected;
    for (const JobClaimState& s : job_claim_states()) {
      if (s.claimed) expected.push_back(s.job_id);
    }
    EXPECT_EQ(sorted_job_ids(job_ids(got)), sorted_job_ids(expected));  // the answer's order is no contract
    for (const IndexJob& job : got) {
      SCOPED_TRACE(job.job_id);
      EXPECT_EQ(job.status, "DOING");
      ASSERT_TRUE(job.claim_token.has_value());
      EXPECT_NE(job.claim_token, "t");
      ASSERT_TRUE(job.lease_until.has_value());
      EXPECT_TRUE(bench.time_in_store_form(*job.lease_until));
      EXPECT_EQ(job.payload_json, "{}");
      // The claim's answer must equal the stored row in every field, so a worker can rely on the
      // record it was given without reading it again.
      EXPECT_EQ(job_stored(bench, job.job_id), job);
    }
    EXPECT_EQ(job_stored(bench, "doing, lease live")->claim_token, "t");
    EXPECT_EQ(job_stored(bench, "doing, no lease")->status, "DOING");
    // The jobs just taken hold leases of 30 seconds and the rest were not claimable before, so a
    // second claim finds nothing.
    EXPECT_TRUE(job_claim(bench, 10).empty());
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("oldest first, ties by job id; other namespaces stay out; a limit of 0 takes nothing");
    auto both = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<std::string> {
      // "b" goes in before "a", so when both get rank 1 below, taking "a" first shows that the tie
      // is broken by job id and not by insertion.
      if (auto id = uow.run(store_op::EnqueueIndexJob{index_test_job("b", "e1")}); !id) return id;
      return uow.run(store_op::EnqueueIndexJob{index_test_job("a", "e2")});
    });
    ASSERT_TRUE(both.has_value()) << both.error().display();
    job_enqueue(bench, index_test_job("c", "e3"));
    job_enqueue(bench, index_test_job("other", "e4", "elsewhere"));
    bench.created("a", 1);
    bench.created("b", 1);
    bench.created("c", 2);
    bench.created("other", 0);
    EXPECT_TRUE(job_claim(bench, 0).empty());
    EXPECT_EQ(job_stored(bench, "a")->status, "PENDING");
    EXPECT_EQ(job_ids(job_claim(bench, 1)), JobIds{"a"});
    EXPECT_EQ(job_ids(job_claim(bench, 1)), JobIds{"b"});
    // Neither an unknown namespace nor an empty one matches a job; an empty text does not mean
    // every namespace. "c" is still waiting afterwards, as the last claim shows.
    EXPECT_EQ(job_ids(job_claim(bench, 10, 60, "nowhere")), JobIds{});
    EXPECT_EQ(job_ids(job_claim(bench, 10, 60, "")), JobIds{});
    // Without a namespace the age decides across all of them: "other" has rank 0 and goes before
    // "c" with rank 2.
    EXPECT_EQ(job_ids(job_claim(bench, 1, 60, std::nullopt)), JobIds{"other"});
    EXPECT_EQ(job_ids(job_claim(bench, 10, 60, std::nullopt)), JobIds{"c"});
  }
}

// ---------------------------------------------------------------------------
// Settlements

inline bool job_done(IndexJobBench& bench, const std::string& job_id, std::optional<std::string> token) {
  auto changed = bench.store().run(store_op::MarkIndexJobDone{job_id, std::move(token)});
  EXPECT_TRUE(changed.has_value()) << changed.error().display();
  return changed && *changed;
}

// Nothing tells the caller whether a job matched, so cases read the row back to see the effect.
inline void job_failed(IndexJobBench& bench, const std::string& job_id, std::string error, bool final,
                       std::optional<std::string> token) {
  auto r = bench.store().run(store_op::MarkIndexJobFailed{job_id, std::move(error), final, std::move(token)});
  EXPECT_TRUE(r.has_value()) << r.error().display();
}

// Hands the result back unchecked, because some cases expect an error here. `seconds` is the delay
// until the job is due again; 0 makes it claimable at once.
inline DatabaseResult<void> job_bump(IndexJobBench& bench, const std::string& job_id, std::optional<std::string> token,
                                     std::int64_t seconds = 0, std::string error = "boom") {
  return bench.store().run(store_op::BumpRetryAndRequeue{job_id, std::move(error), seconds, std::move(token)});
}

// The default payload differs from the "{}" of index_test_job, so a requeue that took effect shows
// in the stored payload.
inline DatabaseResult<void> job_requeue(IndexJobBench& bench, const std::string& job_id,
                                        std::optional<std::string> token, std::string payload = "{\"n\":2}",
                                        std::int64_t delay = 0) {
  return bench.store().run(store_op::RequeueIndexJobAtTail{job_id, std::move(payload), delay, std::move(token)});
}

// A call to mark done that matches nothing: false, nothing changes.
struct JobDoneGuardCase {
  std::string job_id{};
  // Absent means that the caller gives no token and the token is not compared; an empty text is
  // compared like any other and matches no claim.
  std::optional<std::string> token{};
};

// Each case breaks a guard: a wrong or empty token on a claimed job, a job still PENDING, finished
// jobs, and an id that does not exist. The DONE job is offered its own token "tok", so its status
// alone has to stop the call.
inline const std::vector<JobDoneGuardCase>& job_done_guard_cases() {
  static const std::vector<JobDoneGuardCase> cases = {
      {"doing", std::string("0123456789abcdef0123456789abcdef")},
      {"doing", std::string("")},  // an empty token is a token
      {"pending", std::nullopt},
      {"DONE", std::string("tok")},
      {"FAILED", std::nullopt},
      {"nobody", std::nullopt},
  };
  return cases;
}

inline void run_index_job_done_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("done with the token finishes once");
    const IndexJob job = job_claimed(bench, "j");
    EXPECT_TRUE(job_done(bench, "j", job.claim_token));
    const IndexJob after = *job_stored(bench, "j");
    EXPECT_EQ(after.status, "DONE");
    EXPECT_EQ(after.lease_until, std::nullopt);
    EXPECT_EQ(after.claim_token, std::nullopt);
    // The first call cleared the token and left DOING, so repeating it changes nothing, with the
    // old token or with none. The whole row is compared afterwards to show that.
    EXPECT_FALSE(job_done(bench, "j", job.claim_token));
    EXPECT_FALSE(job_done(bench, "j", std::nullopt));
    EXPECT_EQ(*job_stored(bench, "j"), after);
  }
  clear_index_job_tables(bench);
  const IndexJob doing = job_claimed(bench, "doing", "e1");
  job_enqueue(bench, index_test_job("pending", "e2"));
  for (const char* status : {"DONE", "FAILED"}) {
    job_enqueue(bench, index_test_job(status, status));
    job_set(bench, status, std::string("status='") + status + "', claim_token='tok'");
  }
  // All jobs are captured once and compared after the loop, so a call that wrongly changed a
  // different job would be noticed too.
  const std::vector<IndexJob> before = job_all(bench);
  for (const JobDoneGuardCase& c : job_done_guard_cases()) {
    SCOPED_TRACE(c.job_id + " " + c.token.value_or("no token"));
    EXPECT_FALSE(job_done(bench, c.job_id, c.token));
  }
  EXPECT_EQ(job_all(bench), before);
  {
    SCOPED_TRACE("a holder whose lease ran out, not yet taken over, still finishes");
    // Finishing checks the token but not the lease's time: as long as no other claim has replaced
    // the token, late work still counts. Renewing the lease and offering a result are stricter and
    // need the lease to be live.
    bench.lease("doing", TestLease::kRanOut);
    EXPECT_TRUE(job_done(bench, "doing", doing.claim_token));
  }
}

inline std::string repeated_text(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(unit);
  return out;
}

// An error text and the text stored of it: cut to 2000 characters.
struct JobErrorCase {
  std::string name{};
  std::string error{};
  std::string stored{};
};

// The limit counts characters, not bytes: 2000 four-byte characters take 8000 bytes and are kept
// whole. In the mixed case 1000 pairs of a two-byte and a one-byte character make exactly 2000, so
// the one that follows is dropped.
inline const std::vector<JobErrorCase>& job_error_cases() {
  static const std::string emoji = "\xf0\x9f\x98\x80";
  static const std::vector<JobErrorCase> cases = {
      {"2000 one-byte characters", repeated_text("x", 2000), repeated_text("x", 2000)},
      {"2001 one-byte characters", repeated_text("x", 2001), repeated_text("x", 2000)},
      {"2000 four-byte characters", repeated_text(emoji, 2000), repeated_text(emoji, 2000)},
      {"2001 four-byte characters", repeated_text(emoji, 2001), repeated_text(emoji, 2000)},
      {"2001 mixed characters", repeated_text("\xc3\xa9x", 1000) + "\xc3\xa9", repeated_text("\xc3\xa9x", 1000)},
      {"empty", "", ""},
  };
  return cases;
}

// Failures, retries and the requeue at the tail.
inline void run_index_job_failure_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a failure that is not final releases the claim only");
    const IndexJob job = job_claimed(bench, "j");
    // The job stays DOING without lease or token. A claim passes over such a job, so it rests
    // until a call without a token settles it.
    job_failed(bench, "j", "transient", false, job.claim_token);
    const IndexJob after = *job_stored(bench, "j");
    EXPECT_EQ(after.status, "DOING");
    EXPECT_EQ(after.lease_until, std::nullopt);
    EXPECT_EQ(after.claim_token, std::nullopt);
    EXPECT_EQ(after.last_error, "transient");
    // No claim takes it; the old token matches nothing; a tokenless call does.
    EXPECT_TRUE(job_claim(bench, 10, 60, std::nullopt).empty());
    // The call succeeds but matches nothing, since the token was cleared by the first failure;
    // status DOING below shows that the final failure did not take effect.
    job_failed(bench, "j", "again", true, job.claim_token);
    EXPECT_EQ(job_stored(bench, "j")->status, "DOING");
    EXPECT_TRUE(job_done(bench, "j", std::nullopt));
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a final failure keeps the retry count and the due time");
    const IndexJob job = job_claimed(bench, "j");
    // A count of 4 and a due time an hour ahead are values a reset would visibly change, so they
    // show that a final failure leaves both alone.
    job_set(bench, "j", "retry_count=4");
    bench.due_later("j");
    const IndexJob before = *job_stored(bench, "j");
    job_failed(bench, "j", "fatal", true, job.claim_token);
    const IndexJob after = *job_stored(bench, "j");
    EXPECT_EQ(after.status, "FAILED");
    EXPECT_EQ(after.retry_count, 4);
    EXPECT_EQ(after.next_run_at, before.next_run_at);
    EXPECT_EQ(after.last_error, "fatal");
  }
  clear_index_job_tables(bench);
  int n = 0;
  // Both ways of storing an error, marking failed and bumping, are given the same texts and must
  // cut them alike.
  for (const JobErrorCase& c : job_error_cases()) {
    SCOPED_TRACE(c.name);
    const std::string failed_id = "f" + std::to_string(n);
    const std::string bumped_id = "b" + std::to_string(n);
    ++n;
    const IndexJob to_fail = job_claimed(bench, failed_id, failed_id);
    job_failed(bench, failed_id, c.error, true, to_fail.claim_token);
    // Comparing inside EXPECT_TRUE keeps texts of thousands of characters out of a failure
    // message; the label tells which of the two paths failed.
    EXPECT_TRUE(job_stored(bench, failed_id)->last_error == c.stored) << "mark failed";
    const IndexJob to_bump = job_claimed(bench, bumped_id, bumped_id);
    ASSERT_TRUE(job_bump(bench, bumped_id, to_bump.claim_token, 0, c.error).has_value());
    EXPECT_TRUE(job_stored(bench, bumped_id)->last_error == c.stored) << "bump";
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a bump requeues until the retries are used up");
    job_enqueue(bench, index_test_job("j"));  // max_retries 10
    for (int bump_number = 1; bump_number <= 10; ++bump_number) {
      SCOPED_TRACE(bump_number);
      std::vector<IndexJob> jobs = job_claim(bench, 1);
      ASSERT_EQ(jobs.size(), 1u);
      // A negative delay leaves the job due at once, so the next round can claim it without
      // waiting. With the default limit of 10, bumps 1 to 9 return it to PENDING, and the tenth
      // makes it FAILED with no due time.
      ASSERT_TRUE(job_bump(bench, "j", jobs[0].claim_token, -5).has_value());
      const IndexJob after = *job_stored(bench, "j");
      EXPECT_EQ(after.retry_count, bump_number);
      EXPECT_EQ(after.last_error, "boom");
      EXPECT_EQ(after.claim_token, std::nullopt);
      EXPECT_EQ(after.lease_until, std::nullopt);
      EXPECT_EQ(after.status, bump_number < 10 ? "PENDING" : "FAILED");
      EXPECT_EQ(after.next_run_at.has_value(), bump_number < 10);
    }
    EXPECT_TRUE(job_claim(bench, 1).empty());
  }
}

// A bump of a job with a retry count and a limit: the new count decides.
struct JobBumpCase {
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;
  std::string status{};
};

// The count is raised first and then compared: below the limit the job returns to PENDING,
// otherwise it is FAILED. So 8 of 10 becomes 9 and waits, 9 of 10 becomes 10 and fails, and a
// limit of 0 or 1 fails on the first bump.
inline const std::vector<JobBumpCase>& job_bump_cases() {
  static const std::vector<JobBumpCase> cases = {
      {8, 10, "PENDING"}, {9, 10, "FAILED"}, {0, 0, "FAILED"}, {0, 1, "FAILED"}, {0, 2, "PENDING"},
  };
  return cases;
}

inline void run_index_job_bump_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  int n = 0;
  for (const JobBumpCase& c : job_bump_cases()) {
    SCOPED_TRACE(std::to_string(c.retry_count) + "/" + std::to_string(c.max_retries));
    const std::string id = "j" + std::to_string(n++);
    const IndexJob job = job_claimed(bench, id, id);
    // The counts are written after the claim, which leaves the job DOING with its token, so the
    // bump's guards pass and the numbers alone decide the outcome.
    job_set(bench, id,
            "retry_count=" + std::to_string(c.retry_count) + ", max_retries=" + std::to_string(c.max_retries));
    ASSERT_TRUE(job_bump(bench, id, job.claim_token).has_value());
    const IndexJob after = *job_stored(bench, id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.retry_count, c.retry_count + 1);
    // A due time remains only on a job that will run again; the FAILED outcome clears it.
    EXPECT_EQ(after.next_run_at.has_value(), c.status == "PENDING");
  }
}

inline void run_index_job_requeue_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a requeue at the tail goes behind every job, also of other namespaces and finished ones");
    job_enqueue(bench, index_test_job("only"));
    job_enqueue(bench, index_test_job("next", "e2"));
    job_enqueue(bench, index_test_job("other-ns", "e3", "elsewhere"));
    job_enqueue(bench, index_test_job("finished", "e4"));
    // "only" starts as the oldest, while the youngest rank, 200, belongs to a finished job and the
    // next, 100, to another namespace. Being listed last afterwards shows that the tail is
    // measured over all jobs, not just the waiting ones of "default".
    bench.created("only", 0);
    bench.created("next", 1);
    bench.created("other-ns", 100);
    bench.created("finished", 200);
    job_set(bench, "finished", "status='DONE'");
    const std::vector<IndexJob> claimed = job_claim(bench, 1);
    ASSERT_EQ(job_ids(claimed), JobIds{"only"});
    // Fills in what a requeue must carry over: the retry count, the last error and an accepted
    // result. The payload is replaced by the new one, and the token and lease are dropped.
    job_set(bench, "only",
            "retry_count=3, last_error='kept', accepted_result_json='r', accepted_result_sha256='s'");
    const IndexJob before = *job_stored(bench, "only");
    ASSERT_TRUE(job_requeue(bench, "only", claimed[0].claim_token, R"({"n":3})", 0).has_value());
    const IndexJob after = *job_stored(bench, "only");
    EXPECT_EQ(after.status, "PENDING");
    EXPECT_EQ(after.payload_json, R"({"n":3})");
    EXPECT_EQ(after.claim_token, std::nullopt);
    EXPECT_EQ(after.lease_until, std::nullopt);
    EXPECT_EQ(after.retry_count, 3);
    EXPECT_EQ(after.last_error, "kept");
    EXPECT_EQ(after.accepted_result_json, "r");
    EXPECT_EQ(after.accepted_result_sha256, "s");
    EXPECT_EQ(after.claim_attempts, before.claim_attempts);
    EXPECT_EQ(job_ids(job_all(bench)), (JobIds{"next", "other-ns", "finished", "only"}));
    // "next" now comes before "only". "other-ns" stays out because the claim is for "default", and
    // "finished" because it is DONE.
    EXPECT_EQ(job_ids(job_claim(bench, 1)), JobIds{"next"});
    EXPECT_EQ(job_ids(job_claim(bench, 1)), JobIds{"only"});
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a requeue or a retry needs the token or none; only a DOING job");
    const IndexJob job = job_claimed(bench, "j");
    const IndexJob before = *job_stored(bench, "j");
    // A wrong token is not an error: both calls succeed and leave the row exactly as it was, so
    // success alone does not prove that the job was requeued.
    ASSERT_TRUE(job_requeue(bench, "j", std::string("other")).has_value());
    ASSERT_TRUE(job_bump(bench, "j", std::string("other")).has_value());
    EXPECT_EQ(*job_stored(bench, "j"), before);
    ASSERT_TRUE(job_requeue(bench, "j", std::nullopt).has_value());
    const IndexJob pending = *job_stored(bench, "j");
    EXPECT_EQ(pending.status, "PENDING");
    // The job is already PENDING, so neither call matches. Had this requeue worked, the payload
    // would have turned from {"n":2} into {} and the comparison below would fail.
    ASSERT_TRUE(job_requeue(bench, "j", std::nullopt, "{}").has_value());
    ASSERT_TRUE(job_bump(bench, "j", std::nullopt).has_value());
    EXPECT_EQ(*job_stored(bench, "j"), pending);
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("returning to PENDING beside a waiting job of the key fails and changes nothing");
    const IndexJob job = job_claimed(bench, "held");
    // Same namespace and same entity "e1", hence the same key as "held". It becomes a job of its
    // own because "held" is DOING and no longer absorbs enqueues.
    job_enqueue(bench, index_test_job("waiting", "e1", job.namespace_name));
    const IndexJob before = *job_stored(bench, "held");
    // Going back to PENDING would put two waiting jobs under one key. The database refuses it, so
    // the answer is an engine error and not a quiet mismatch, and the claim on "held" stays as it
    // was for the worker to settle another way.
    auto bumped = job_bump(bench, "held", job.claim_token);
    ASSERT_FALSE(bumped.has_value());
    EXPECT_TRUE(bumped.error().is<DatabaseError::Engine>()) << bumped.error().display();
    EXPECT_TRUE(bumped.error().display().starts_with(bench.engine_error_prefix())) << bumped.error().display();
    auto requeued = job_requeue(bench, "held", job.claim_token);
    ASSERT_FALSE(requeued.has_value());
    EXPECT_TRUE(requeued.error().is<DatabaseError::Engine>()) << requeued.error().display();
    EXPECT_EQ(*job_stored(bench, "held"), before);
    // The FAILED outcome of a bump does not meet the key's index.
    job_set(bench, "held", "retry_count=9");
    // The count goes from 9 to the limit of 10, so the job ends FAILED and does not compete with
    // the waiting job for the key.
    ASSERT_TRUE(job_bump(bench, "held", job.claim_token).has_value());
    EXPECT_EQ(job_stored(bench, "held")->status, "FAILED");
  }
}

// ---------------------------------------------------------------------------
// Renewal, results and fingerprints

inline bool job_renew(IndexJobBench& bench, const std::string& job_id, const std::string& token,
                      std::int64_t seconds = 60) {
  auto renewed = bench.store().run(store_op::RenewIndexJobLease{job_id, token, seconds});
  EXPECT_TRUE(renewed.has_value()) << renewed.error().display();
  return renewed && *renewed;
}

inline AcceptedIndexJobResult job_accept(IndexJobBench& bench, const std::string& job_id, const std::string& token,
                                         const std::string& result = R"({"ok":true})") {
  // The digest is computed from the very text that is sent, so this helper does not meet the
  // digest check. The case about wrong digests calls the store directly.
  auto answer = bench.store().run(store_op::AcceptIndexJobResult{job_id, token, result, sha256_hex(result)});
  EXPECT_TRUE(answer.has_value()) << answer.error().display();
  return answer ? *answer : AcceptedIndexJobResult{};
}

// Two kinds of nothing are kept apart: no value means there is no such job, while a job without a
// result answers "existing" with its fields absent.
inline std::optional<AcceptedIndexJobResult> job_result(IndexJobBench& bench, const std::string& job_id) {
  auto answer = bench.store().run(store_op::GetIndexJobResult{job_id});
  EXPECT_TRUE(answer.has_value()) << answer.error().display();
  return answer ? *answer : std::nullopt;
}

inline const AcceptedIndexJobResult kRejectedJobResult{"rejected", std::nullopt, std::nullopt, std::nullopt};

inline void run_index_job_renewal_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("the holder of a live lease renews; a renewal of 0 or less ends it");
    const IndexJob job = job_claimed(bench, "j");
    EXPECT_TRUE(job_renew(bench, "j", *job.claim_token, 120));
    EXPECT_TRUE(bench.time_in_store_form(*job_stored(bench, "j")->lease_until));
    // True because the lease was still live when the call came; the new end lies in the past, so
    // the next renewal with the same token is refused.
    EXPECT_TRUE(job_renew(bench, "j", *job.claim_token, -5));
    EXPECT_FALSE(job_renew(bench, "j", *job.claim_token));
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a lease that is unset is still live");
    const IndexJob job = job_claimed(bench, "j");
    bench.lease("j", TestLease::kNone);
    // This agrees with the claim cases, where a DOING job without a lease is not taken over: its
    // holder keeps the job and may set a lease again.
    EXPECT_TRUE(job_renew(bench, "j", *job.claim_token));
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a renewal fails quietly on every other guard");
    const IndexJob job = job_claimed(bench, "expired", "e1");
    bench.lease("expired", TestLease::kRanOut);
    const IndexJob expired = *job_stored(bench, "expired");
    // The token is still the right one, but a lease that has run out cannot be revived, even
    // though no other claim has taken the job.
    EXPECT_FALSE(job_renew(bench, "expired", *job.claim_token));
    EXPECT_EQ(*job_stored(bench, "expired"), expired);
    const IndexJob live = job_claimed(bench, "live", "e2");
    EXPECT_FALSE(job_renew(bench, "live", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(job_renew(bench, "nobody", *live.claim_token));
    for (const char* status : {"PENDING", "DONE", "FAILED"}) {
      // Only the status is changed here, so token and lease would still allow a renewal and the
      // refusal has to come from the status.
      job_set(bench, "live", std::string("status='") + status + "'");
      EXPECT_FALSE(job_renew(bench, "live", *live.claim_token)) << status;
    }
  }
}

inline void run_index_job_result_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  DatabaseStore& store = bench.store();
  {
    SCOPED_TRACE("the first accepted result stays");
    const IndexJob job = job_claimed(bench, "j");
    const AcceptedIndexJobResult first = job_accept(bench, "j", *job.claim_token, R"({"v":1})");
    EXPECT_EQ(first.status, "accepted");
    EXPECT_EQ(first.result_json, R"({"v":1})");
    EXPECT_EQ(first.result_sha256, sha256_hex(R"({"v":1})"));
    ASSERT_TRUE(first.accepted_at.has_value());
    EXPECT_TRUE(bench.time_in_store_form(*first.accepted_at));
    // Accepting a result does not settle the job: status, token, lease and updated_at stay as the
    // claim left them, and the worker still has to mark it done.
    const IndexJob after = *job_stored(bench, "j");
    EXPECT_EQ(after.status, "DOING");
    EXPECT_EQ(after.claim_token, job.claim_token);
    EXPECT_EQ(after.lease_until, job.lease_until);
    EXPECT_EQ(after.updated_at, job.updated_at);
    const AcceptedIndexJobResult existing{"existing", first.result_json, first.result_sha256, first.accepted_at};
    EXPECT_EQ(job_accept(bench, "j", *job.claim_token, R"({"v":1})"), existing);
    // A stored result is answered before the claim matters: even a foreign token with a different
    // text gets the first result back, not a rejection. A worker that repeats its offer therefore
    // learns what was kept.
    EXPECT_EQ(job_accept(bench, "j", "another token", R"({"v":2})"), existing);
    EXPECT_EQ(job_result(bench, "j"), existing);
    // Finished jobs keep answering with it.
    ASSERT_TRUE(store.run(store_op::MarkIndexJobDone{"j", job.claim_token}).has_value());
    EXPECT_EQ(job_accept(bench, "j", *job.claim_token, "{}"), existing);
    EXPECT_EQ(*job_stored(bench, "j")->accepted_result_json, R"({"v":1})");
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("an acceptance needs the live claim");
    const IndexJob job = job_claimed(bench, "j", "e1");
    job_enqueue(bench, index_test_job("pending", "e2"));
    // The refusals, in order: an unknown job, a wrong token, a job that was never claimed and,
    // below, the right token after its lease ran out.
    EXPECT_EQ(job_accept(bench, "nobody", *job.claim_token), kRejectedJobResult);
    EXPECT_EQ(job_accept(bench, "j", "0123456789abcdef0123456789abcdef"), kRejectedJobResult);
    EXPECT_EQ(job_accept(bench, "pending", *job.claim_token), kRejectedJobResult);
    bench.lease("j", TestLease::kRanOut);
    EXPECT_EQ(job_accept(bench, "j", *job.claim_token), kRejectedJobResult);
    // The lease is made live again so that it no longer explains a refusal. The next rejection
    // comes from the job being finished, and shows that only a stored result lets a finished job
    // answer "existing".
    bench.lease("j", TestLease::kLive);
    ASSERT_TRUE(store.run(store_op::MarkIndexJobDone{"j", job.claim_token}).has_value());
    EXPECT_EQ(job_accept(bench, "j", *job.claim_token), kRejectedJobResult);  // finished without a result
    EXPECT_EQ(job_stored(bench, "j")->accepted_result_json, std::nullopt);
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("an empty result is a result");
    const IndexJob job = job_claimed(bench, "j");
    // Whether a result is stored depends on its presence, not on its length: the empty text is
    // kept with its own digest and blocks the later "{}".
    EXPECT_EQ(job_accept(bench, "j", *job.claim_token, "").status, "accepted");
    const AcceptedIndexJobResult again = job_accept(bench, "j", *job.claim_token, "{}");
    EXPECT_EQ(again.status, "existing");
    EXPECT_EQ(again.result_json, "");
    EXPECT_EQ(again.result_sha256, sha256_hex(""));
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("a digest that is not the result's is refused before any statement");
    const IndexJob job = job_claimed(bench, "j");
    const std::string result = R"({"v":1})";
    std::string upper = sha256_hex(result);
    // Turns the letters a to f into capitals, giving the same digest in another case. It has to be
    // refused, so the digest is compared as exact lower-case text.
    for (char& c : upper) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    const DatabaseError refused(store.backend(),
                                DatabaseError::TransactionAborted{"result_sha256 does not match result_json"});
    // Offers five wrong digests and then the right one in a single transaction. If one of the
    // refusals had reached the database as a failed statement, or had stored anything, the last
    // offer could not be answered "accepted".
    auto done = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<AcceptedIndexJobResult> {
      for (const std::string& digest : {sha256_hex("other"), upper, std::string(), std::string("not hex"),
                                        std::string("ab")}) {
        auto answer = uow.run(store_op::AcceptIndexJobResult{"j", *job.claim_token, result, digest});
        EXPECT_FALSE(answer.has_value()) << digest;
        if (!answer) {
          EXPECT_EQ(answer.error().index(), refused.index()) << digest;
          EXPECT_EQ(answer.error().display(), "transaction aborted: result_sha256 does not match result_json");
        }
      }
      // No statement failed: the transaction goes on.
      return uow.run(store_op::AcceptIndexJobResult{"j", *job.claim_token, result, sha256_hex(result)});
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(done->status, "accepted");
  }
  clear_index_job_tables(bench);
  {
    SCOPED_TRACE("the result read tells a job without a result");
    EXPECT_EQ(job_result(bench, "nobody"), std::nullopt);
    const IndexJob job = job_claimed(bench, "j");
    EXPECT_EQ(job_result(bench, "j"), (AcceptedIndexJobResult{"existing", std::nullopt, std::nullopt, std::nullopt}));
    const AcceptedIndexJobResult accepted = job_accept(bench, "j", *job.claim_token);
    // Reading a result back answers "existing", even right after the acceptance; "accepted" is
    // said only to the call that stored it.
    EXPECT_EQ(job_result(bench, "j"),
              (AcceptedIndexJobResult{"existing", accepted.result_json, accepted.result_sha256, accepted.accepted_at}));
  }
}

inline void run_index_job_fingerprint_cases(IndexJobBench& bench) {
  clear_index_job_tables(bench);
  DatabaseStore& store = bench.store();
  // Records a fingerprint and fails the test on a store error. Leaving out the job id records
  // none, which is different from keeping the earlier one.
  auto set = [&](std::string ns, std::string key, std::optional<std::string> fingerprint,
                 std::optional<std::string> job_id = std::nullopt) {
    auto done = store.run(store_op::SetIndexAppliedFingerprint{std::move(ns), std::move(key), std::move(fingerprint),
                                                               std::move(job_id)});
    EXPECT_TRUE(done.has_value()) << done.error().display();
  };
  // A key that was never recorded and one recorded without a fingerprint both read as absent.
  // Cases that must tell them apart ask the bench for the job id of the row.
  auto get = [&](std::string ns, std::string key) -> std::optional<std::string> {
    auto got = store.run(store_op::GetIndexAppliedFingerprint{std::move(ns), std::move(key)});
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got ? *got : std::nullopt;
  };
  {
    SCOPED_TRACE("the last recording of a key wins");
    EXPECT_EQ(get("ns", "doc:1:vector"), std::nullopt);
    set("ns", "doc:1:vector", "f1", "j1");
    EXPECT_EQ(get("ns", "doc:1:vector"), "f1");
    EXPECT_EQ(bench.applied_job_id("ns", "doc:1:vector"), "j1");
    set("ns", "doc:1:vector", "f2");  // without a job id
    EXPECT_EQ(get("ns", "doc:1:vector"), "f2");
    // The second recording replaces the whole row: because it names no job, the earlier "j1" is
    // gone as well.
    EXPECT_EQ(bench.applied_job_id("ns", "doc:1:vector"), std::nullopt);
    EXPECT_EQ(get("other", "doc:1:vector"), std::nullopt);
    set("other", "doc:1:vector", "g1", "j9");
    EXPECT_EQ(get("ns", "doc:1:vector"), "f2");
    EXPECT_EQ(get("other", "doc:1:vector"), "g1");
    EXPECT_EQ(get("ns", "doc:2:vector"), std::nullopt);
    set("", "", "");
    // Empty texts are ordinary values for namespace, key and fingerprint, so this reads back as ""
    // and not as absent.
    EXPECT_EQ(get("", ""), "");
  }
  {
    SCOPED_TRACE("a fingerprint recorded as absent reads as absent");
    set("ns", "k", "f1");
    set("ns", "k", std::nullopt, "j2");
    EXPECT_EQ(get("ns", "k"), std::nullopt);
    // The job id "j2" proves that the second recording was stored and overwrote "f1"; the absent
    // fingerprint alone could also mean that the row was missing.
    EXPECT_EQ(bench.applied_job_id("ns", "k"), "j2");
    set("ns", "k2", std::nullopt, std::nullopt);
    EXPECT_EQ(get("ns", "k2"), std::nullopt);
  }
  {
    SCOPED_TRACE("a rolled back recording leaves the one before");
    set("ns", "k", "before");
    const DatabaseError undo(store.backend(), DatabaseError::TransactionAborted{"undo"});
    auto done = store.write_transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
      EXPECT_TRUE(uow.run(store_op::SetIndexAppliedFingerprint{"ns", "k", "inside", std::nullopt}).has_value());
      // Inside the transaction the new value is already visible to its own reads, which shows that
      // the recording did happen before it was undone.
      auto seen = uow.run(store_op::GetIndexAppliedFingerprint{"ns", "k"});
      EXPECT_TRUE(seen.has_value() && *seen == "inside");
      // Returning an error from the body makes the transaction roll back. The caller gets the
      // error, and the value "before" must still be there.
      return std::unexpected(undo);
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(get("ns", "k"), "before");
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_INDEX_JOB_TESTING_H_
