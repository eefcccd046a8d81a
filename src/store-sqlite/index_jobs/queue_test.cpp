// Index jobs, accepted results, applied fingerprints and design versions.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "contracts/sha_digest.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_index_jobs_test {

NewIndexJob job(std::string id, std::string op = "UPSERT", std::optional<std::string> payload = std::nullopt,
                std::string ns = "ns", std::string entity = "d1") {
  NewIndexJob j;
  j.job_id = std::move(id);
  j.namespace_name = std::move(ns);
  j.entity_kind = "doc";
  j.entity_id = std::move(entity);
  j.index_kind = "vec";
  j.op = std::move(op);
  j.payload_json = std::move(payload);
  return j;
}

struct IndexJobTest : testing::StoreFixture {
  std::string enqueue(NewIndexJob j) { return store.run(store_op::EnqueueIndexJob{std::move(j)}).value(); }
  std::vector<IndexJob> claim(std::uint64_t limit, std::int64_t lease = 60) {
    store_op::ClaimIndexJobs op;
    op.limit = limit;
    op.lease_seconds = lease;
    op.namespace_name = "ns";
    return store.run(op).value();
  }
  IndexJob get(const std::string& id) {
    store_op::ListIndexJobs op;
    op.namespace_name.reset();
    const auto jobs = store.run(op).value();
    for (const auto& j : jobs) {
      if (j.job_id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  void set(const std::string& sql) { ASSERT_TRUE(raw()->execute_batch(sql.c_str())); }
};

TEST_F(IndexJobTest, EnqueueCoalesces) {
  manual.set_seconds(100);
  EXPECT_EQ(enqueue(job("j1", "DELETE", R"({"a":1})")), "j1");
  EXPECT_EQ(enqueue(job("j2", "UPSERT")), "j1");
  IndexJob folded = get("j1");
  EXPECT_EQ(folded.op, "DELETE");
  EXPECT_FALSE(folded.payload_json);
  EXPECT_EQ(folded.coalesce_key, "doc:d1:vec");
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs"), 1);
  // Another namespace, or the key's job in progress: a second job.
  EXPECT_EQ(enqueue(job("j3", "UPSERT", std::nullopt, "ns2")), "j3");
  ASSERT_EQ(claim(1).size(), 1u);
  EXPECT_EQ(enqueue(job("j4")), "j4");
  // A taken id without a pending job of its key: nothing changes.
  EXPECT_EQ(enqueue(job("j1", "UPSERT", std::nullopt, "ns", "d9")), "j1");
  EXPECT_EQ(get("j1").entity_id, "d1");
  auto empty = store.run(store_op::EnqueueIndexJob{job("j5", "UPSERT", std::nullopt, "")});
  EXPECT_EQ(empty.error().display(), "namespace must not be empty");
}

TEST_F(IndexJobTest, ClaimDueJobsAndTokens) {
  manual.set_seconds(1000);
  for (const char* id : {"a", "b", "c", "d", "e"}) enqueue(job(id, "UPSERT", std::nullopt, "ns", id));
  set("UPDATE index_jobs SET next_run_at = 1000 WHERE job_id = 'a';"
      "UPDATE index_jobs SET next_run_at = 1001 WHERE job_id = 'b';"
      "UPDATE index_jobs SET status = 'DOING', lease_until = 1000 WHERE job_id = 'c';"
      "UPDATE index_jobs SET status = 'DOING', lease_until = 999 WHERE job_id = 'd';"
      "UPDATE index_jobs SET status = 'DONE' WHERE job_id = 'e';");
  EXPECT_TRUE(claim(0).empty());
  auto claimed = claim(10, 30);
  std::set<std::string> ids;
  for (const auto& j : claimed) ids.insert(j.job_id);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "d"}));
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].claim_token, claimed[1].claim_token);
  const std::string token = claimed[0].claim_token.value_or("");
  EXPECT_EQ(token.size(), 7u + 32u);
  EXPECT_TRUE(token.starts_with("sqlite-"));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(claimed[0].lease_until, StoreTime::seconds(1030));
  EXPECT_EQ(claimed[0].status, "DOING");
  // A second later: b is due and c's lease has run out. Another token.
  manual.set_seconds(1001);
  auto second = claim(10);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ((std::set<std::string>{second[0].job_id, second[1].job_id}), (std::set<std::string>{"b", "c"}));
  EXPECT_NE(second[0].claim_token, claimed[0].claim_token);
}

// Pending jobs and expired leases are read apart (through the status index)
// and merged in one order; finished jobs and other namespaces stay out.
TEST_F(IndexJobTest, ClaimMergesPendingAndExpiredInCreationOrder) {
  manual.set_seconds(1000);
  for (const char* id : {"old", "mid", "new", "other"}) {
    enqueue(job(id, "UPSERT", std::nullopt, std::string(id) == "other" ? "elsewhere" : "ns", id));
  }
  set("UPDATE index_jobs SET created_at = 1 WHERE job_id = 'mid';"
      "UPDATE index_jobs SET created_at = 2, status = 'DOING', lease_until = 10 WHERE job_id = 'old';"
      "UPDATE index_jobs SET created_at = 0 WHERE job_id = 'other';"
      "UPDATE index_jobs SET created_at = 3 WHERE job_id = 'new';");
  for (int i = 0; i < 50; ++i) {
    enqueue(job("done" + std::to_string(i), "UPSERT", std::nullopt, "ns", "x" + std::to_string(i)));
  }
  set("UPDATE index_jobs SET status = 'DONE', created_at = 0 WHERE job_id LIKE 'done%';");
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    for (const IndexJob& j : claim(1)) order.push_back(j.job_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mid", "old", "new"}));
  store_op::ClaimIndexJobs everywhere;
  everywhere.limit = 5;
  everywhere.lease_seconds = 60;
  everywhere.namespace_name.reset();
  const auto rest = store.run(everywhere).value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].job_id, "other");
}

TEST_F(IndexJobTest, SettlementGuardsAndLeases) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  const std::string token = *claim(1, 10)[0].claim_token;
  EXPECT_FALSE(store.run(store_op::MarkIndexJobDone{"j", std::string("wrong")}).value());
  EXPECT_TRUE(store.run(store_op::RenewIndexJobLease{"j", token, 20}).value());
  EXPECT_EQ(get("j").lease_until, StoreTime::seconds(1020));
  manual.set_seconds(1020);  // lease ends exactly now: renewable
  EXPECT_TRUE(store.run(store_op::RenewIndexJobLease{"j", token, 0}).value());
  manual.set_seconds(1021);  // ended before now
  EXPECT_FALSE(store.run(store_op::RenewIndexJobLease{"j", token, 10}).value());
  EXPECT_TRUE(store.run(store_op::MarkIndexJobDone{"j", std::nullopt}).value());
  EXPECT_EQ(get("j").status, "DONE");
  EXPECT_FALSE(store.run(store_op::MarkIndexJobDone{"j", std::nullopt}).value());
  enqueue(job("p", "UPSERT", std::nullopt, "ns", "other"));
  EXPECT_FALSE(store.run(store_op::MarkIndexJobDone{"p", std::nullopt}).value());  // PENDING
}

TEST_F(IndexJobTest, FailuresRetriesAndRequeue) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  claim(1);
  // Errors are cut to 2000 scalar values.
  std::string long_error;
  for (int i = 0; i < 2001; ++i) long_error += i % 2 == 0 ? "\xC3\xA9" : "x";
  ASSERT_TRUE(store.run(store_op::MarkIndexJobFailed{"j", long_error, false, std::nullopt}));
  IndexJob job_now = get("j");
  EXPECT_EQ(job_now.status, "DOING");
  EXPECT_FALSE(job_now.claim_token);
  EXPECT_EQ(job_now.last_error->size(), 3000u);  // 1000 two-byte + 1000 one-byte characters
  // Retry 9 of 10 fails the job; a negative delay with retries left is due now.
  set("UPDATE index_jobs SET retry_count = 8");
  ASSERT_TRUE(store.run(store_op::BumpRetryAndRequeue{"j", "e", -5, std::nullopt}));
  EXPECT_EQ(get("j").status, "PENDING");
  EXPECT_EQ(get("j").next_run_at, StoreTime::seconds(1000));
  claim(1);
  ASSERT_TRUE(store.run(store_op::BumpRetryAndRequeue{"j", "e", 30, std::nullopt}));
  job_now = get("j");
  EXPECT_EQ(job_now.status, "FAILED");
  EXPECT_EQ(job_now.retry_count, 10);
  EXPECT_FALSE(job_now.next_run_at);

  // Requeue at the tail: behind every job, with the new payload.
  enqueue(job("k", "UPSERT", std::nullopt, "ns", "k"));
  enqueue(job("l", "UPSERT", std::nullopt, "ns", "l"));
  set("UPDATE index_jobs SET created_at = 5000 WHERE job_id = 'l'");
  const std::string token = *claim(1)[0].claim_token;  // k
  ASSERT_TRUE(store.run(store_op::RequeueIndexJobAtTail{"k", R"({"v":2})", 0, token}));
  EXPECT_EQ(get("k").created_at, StoreTime::seconds(5001));
  EXPECT_EQ(get("k").payload_json, R"({"v":2})");
  EXPECT_EQ(claim(1)[0].job_id, "l");
  // Retry into a key that has a newer pending job: the unique index refuses.
  const std::string k_token = *claim(1)[0].claim_token;
  enqueue(job("k2", "UPSERT", std::nullopt, "ns", "k"));
  auto clash = store.run(store_op::BumpRetryAndRequeue{"k", "e", 0, k_token});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is<DatabaseError::Engine>());
}

TEST_F(IndexJobTest, ResultsAndFingerprints) {
  manual.set_seconds(1000);
  enqueue(job("j"));
  const std::string token = *claim(1, 10)[0].claim_token;
  const std::string result = R"({"vectors":3})";
  const std::string digest = sha256_hex(result);
  auto accept = [&](std::string job_id, std::string tok, std::string json, std::string sha) {
    return store.run(store_op::AcceptIndexJobResult{std::move(job_id), std::move(tok), std::move(json), std::move(sha)});
  };
  // A digest that is not the result's: refused before any statement.
  auto wrong = accept("j", token, result, "ab");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "transaction aborted: result_sha256 does not match result_json");
  EXPECT_EQ(accept("j", "other", result, digest).value().status, "rejected");
  EXPECT_EQ(accept("nope", token, result, digest).value().status, "rejected");
  manual.set_seconds(1010);  // lease ends exactly now
  auto accepted = accept("j", token, result, digest).value();
  EXPECT_EQ(accepted, (AcceptedIndexJobResult{"accepted", result, digest, StoreTime::seconds(1010)}));
  const std::string other = R"({"vectors":4})";
  auto existing = accept("j", token, other, sha256_hex(other)).value();
  EXPECT_EQ(existing, (AcceptedIndexJobResult{"existing", result, digest, StoreTime::seconds(1010)}));
  EXPECT_EQ(store.run(store_op::GetIndexJobResult{"j"}).value(), existing);
  EXPECT_FALSE(store.run(store_op::GetIndexJobResult{"nope"}).value());

  ASSERT_TRUE(store.run(store_op::SetIndexAppliedFingerprint{"ns", "doc:d1:vec", "fp1", "j"}));
  ASSERT_TRUE(store.run(store_op::SetIndexAppliedFingerprint{"ns", "doc:d1:vec", "fp2", std::nullopt}));
  EXPECT_EQ(store.run(store_op::GetIndexAppliedFingerprint{"ns", "doc:d1:vec"}).value(), "fp2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_applied_state WHERE last_job_id IS NULL"), 1);
  EXPECT_FALSE(store.run(store_op::GetIndexAppliedFingerprint{"other", "doc:d1:vec"}).value());
  // Recorded without a fingerprint: reads as absent.
  ASSERT_TRUE(store.run(store_op::SetIndexAppliedFingerprint{"ns", "k2", std::nullopt, std::nullopt}));
  EXPECT_FALSE(store.run(store_op::GetIndexAppliedFingerprint{"ns", "k2"}).value());
}

TEST_F(IndexJobTest, TwoThreadsClaimDisjointJobsWithDistinctTokens) {
  manual.set_seconds(1000);
  for (int i = 0; i < 30; ++i) enqueue(job("j" + std::to_string(i), "UPSERT", std::nullopt, "ns", std::to_string(i)));
  SqliteStore second = open_store();
  std::vector<IndexJob> got[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      SqliteStore& handle = t == 0 ? store : second;
      for (;;) {
        store_op::ClaimIndexJobs op;
        op.limit = 2;
        op.namespace_name = "ns";
        auto claimed = handle.run(op);
        ASSERT_TRUE(claimed) << claimed.error().display();
        if (claimed->empty()) return;
        for (auto& j : *claimed) got[t].push_back(std::move(j));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> ids, tokens[2];
  for (int t = 0; t < 2; ++t) {
    for (const auto& j : got[t]) {
      EXPECT_TRUE(ids.insert(j.job_id).second) << j.job_id;
      tokens[t].insert(*j.claim_token);
    }
  }
  EXPECT_EQ(ids.size(), 30u);
  for (const auto& token : tokens[0]) EXPECT_FALSE(tokens[1].contains(token));
}

// ---------------------------------------------------------------------------
// Design versions

TEST_F(IndexJobTest, DesignSnapshotsAndDeltas) {
  auto put = [&](std::int64_t version, std::int64_t schema) {
    ASSERT_TRUE(store.run(store_op::PutWorkflowDesignSnapshot{"wf", version, version * 10, "{}", schema}));
  };
  auto version_at = [&](std::int64_t max, std::int64_t schema) -> std::int64_t {
    auto snapshot = store.run(store_op::GetWorkflowDesignSnapshot{"wf", max, schema}).value();
    return snapshot ? snapshot->version : -1;
  };
  put(1, 1);
  put(2, 1);
  put(5, 1);
  put(6, 2);
  EXPECT_EQ(version_at(4, 1), 2);
  EXPECT_EQ(version_at(0, 1), -1);
  EXPECT_EQ(version_at(std::numeric_limits<std::int64_t>::max(), 1), 5);
  EXPECT_EQ(version_at(9, 2), 6);
  manual.set_ms(777);
  ASSERT_TRUE(store.run(store_op::PutWorkflowDesignSnapshot{"wf", 5, 99, R"({"x":1})", 1}));
  auto replaced = store.run(store_op::GetWorkflowDesignSnapshot{"wf", 5, 1}).value();
  EXPECT_EQ(replaced, (WorkflowDesignSnapshot{"wf", 5, 99, R"({"x":1})", 1, 777}));

  ASSERT_TRUE(store.run(store_op::PutWorkflowDesignDelta{"wf", WorkflowDesignDeltaWrite{3, 2, 30, "[1]", "[2]", 1}}));
  EXPECT_EQ(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 1}).value(),
            (WorkflowDesignDelta{"wf", 3, 2, 30, "[1]", "[2]", 1, 777}));
  EXPECT_FALSE(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 2}).value());
  ASSERT_TRUE(store.run(store_op::ClearWorkflowDesignSnapshots{"wf"}));
  ASSERT_TRUE(store.run(store_op::ClearWorkflowDesignSnapshots{"none"}));
  EXPECT_EQ(version_at(9, 1), -1);
  EXPECT_TRUE(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 1}).value());
  ASSERT_TRUE(store.run(store_op::ClearWorkflowDesignDeltas{"wf"}));
  EXPECT_FALSE(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 1}).value());
}

}  // namespace sqlite_index_jobs_test
}  // namespace marnivole
