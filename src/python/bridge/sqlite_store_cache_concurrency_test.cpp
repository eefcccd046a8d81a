// The SQLite store cache used from several threads at once, as the module
// uses it when Python threads call the bridge: transactions of one entry
// take turns, entries of other contexts share the file, and entries leave
// and come back while others work.
#include "python/bridge/sqlite_store_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "python/bridge/sqlite_bridge_testing.h"

namespace marnivole {
namespace sqlite_store_cache_concurrency_test {

using namespace testing::sqlite_operations;
using testing::SqliteBridgeFixture;

const std::string kAlreadyActive =
    "STORE_TRANSACTION_ABORTED: transaction aborted: SQLite external transaction is already active";

// The value of an answer "=<n>", or -1.
long long seq_of(const std::string& answer) {
  return answer.size() > 1 && answer[0] == '=' ? std::stoll(answer.substr(1)) : -1;
}

// Each thread, in turn, opens its own transaction on the one entry of
// (path, "A"), takes a number inside it and commits; a begin while another
// holds the entry is refused and tried again. Every number is taken once.
TEST_F(SqliteBridgeFixture, TransactionsOfOneEntryTakeTurns) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<std::vector<long long>> taken(kThreads);
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine =
          R"("context_id":"A","reuse_session":true,"transaction_id":"T)" + std::to_string(t) + '"';
      for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
        for (;;) {
          const std::string begun = call(kBegin, mine);
          if (begun == "=null") break;
          if (begun != kAlreadyActive) {
            faults[t] = "begin: " + begun;
            return;
          }
          std::this_thread::yield();
        }
        const std::string next = call(kNext, mine);
        const std::string committed = call(kCommit, mine);
        if (seq_of(next) < 0 || committed != "=null") faults[t] = "next: " + next + ", commit: " + committed;
        taken[t].push_back(seq_of(next));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<long long> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[t], "") << "thread " << t;
    all.insert(all.end(), taken[t].begin(), taken[t].end());
  }
  std::sort(all.begin(), all.end());
  std::vector<long long> expected(kThreads * kRounds);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long long>(i) + 1;
  EXPECT_EQ(all, expected);
  EXPECT_EQ(count("SELECT value FROM global_seq"), kThreads * kRounds);
  EXPECT_FALSE(cache.entry_state(path, "A")->transaction_id.has_value());
}

// Entries of two contexts write one file through connections of their own,
// and plain requests open stores of their own, while a third context's
// entry is closed and opened again and again.
TEST_F(SqliteBridgeFixture, EntriesComeAndGoWhileOthersWrite) {
  constexpr int kWriters = 4;
  constexpr int kTakes = 20;
  ASSERT_EQ(call(kNext, R"("context_id":"A","reuse_session":true)"), "=1");
  std::vector<std::vector<long long>> taken(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // A and B through their cached entries; the others without a session.
      const std::string envelope = t == 0   ? R"("context_id":"A","reuse_session":true)"
                                   : t == 1 ? R"("context_id":"B","reuse_session":true)"
                                            : R"("context_id":"A")";
      for (int i = 0; i < kTakes; ++i) taken[t].push_back(seq_of(call(kNext, envelope)));
    });
  }
  std::string churn_fault;
  threads.emplace_back([&] {
    for (int i = 0; i < kTakes && churn_fault.empty(); ++i) {
      const std::string opened = call(kCurrent, R"("context_id":"C","reuse_session":true)");
      const std::string closed = call(kClose, R"("context_id":"C")");
      if (seq_of(opened) < 0 || closed != "=null") churn_fault = opened + ", " + closed;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(churn_fault, "");
  std::vector<long long> all = {1};
  for (const auto& one : taken) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  std::vector<long long> expected(all.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long long>(i) + 1;
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(cache.entry_state(path, "C").has_value());
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace sqlite_store_cache_concurrency_test
}  // namespace marnivole
