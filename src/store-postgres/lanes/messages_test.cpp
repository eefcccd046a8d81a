#include "store-postgres/lanes/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store-postgres/lanes/test_support.h"

namespace marnivole {
namespace lane_messages_test {

using pg_testing::scalar;

class LaneProjectionTest : public pg_testing::LaneTest {};

TEST_F(LaneProjectionTest, NumbersInboxAndConversationAndLinksBack) {
  project(message("m1", "in", "c"));
  ProjectedLaneMessage first = get("m1");
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.conversation_seq, 1);
  EXPECT_FALSE(first.prev_message_id.has_value());
  EXPECT_FALSE(first.next_message_id.has_value());
  EXPECT_EQ(first.inbox_tail_message_id, "m1");
  EXPECT_EQ(first.conversation_tail_message_id, "m1");
  EXPECT_FALSE(first.claimed_by.has_value());
  EXPECT_FALSE(first.lease_until.has_value());
  EXPECT_EQ(first.retry_count, 0);

  project(message("m2", "in", "c"));
  ProjectedLaneMessage second = get("m2");
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(second.conversation_seq, 2);
  EXPECT_EQ(second.prev_message_id, "m1");
  EXPECT_EQ(second.inbox_tail_message_id, "m2");
  EXPECT_EQ(get("m1"), first);  // the earlier message keeps its links

  // A new inbox in an existing conversation.
  project(message("m3", "in2", "c"));
  ProjectedLaneMessage third = get("m3");
  EXPECT_EQ(third.seq, 1);
  EXPECT_EQ(third.conversation_seq, 3);
  EXPECT_FALSE(third.prev_message_id.has_value());

  // The same inbox name in another namespace numbers on its own.
  NewProjectedLaneMessage other = message("m4", "in", "c");
  other.namespace_name = "ns2";
  project(other);
  EXPECT_EQ(get("m4").seq, 1);
  EXPECT_EQ(get("m4").conversation_seq, 1);
  EXPECT_FALSE(get("m4").prev_message_id.has_value());

  // The back link follows the highest seq, whatever the status.
  set("m2", "status='completed'");
  project(message("m5", "in", "c"));
  EXPECT_EQ(get("m5").seq, 3);
  EXPECT_EQ(get("m5").prev_message_id, "m2");
}

TEST_F(LaneProjectionTest, AKnownMessageIdChangesNothingAndUsesNoPosition) {
  project(message("m1"));
  const ProjectedLaneMessage stored = get("m1");
  NewProjectedLaneMessage again = message("m1", "elsewhere", "other");
  again.status = "completed";
  again.payload_json = "{}";
  project(again);
  NewProjectedLaneMessage other_namespace = message("m1");
  other_namespace.namespace_name = "ns2";
  project(other_namespace);
  EXPECT_EQ(get("m1"), stored);
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("projected_lane_messages")), 1);
  project(message("m2"));
  EXPECT_EQ(get("m2").seq, 2);
}

TEST_F(LaneProjectionTest, StoresTheCallersValuesAsGiven) {
  struct Case {
    std::string purpose;
    std::string stored_purpose;
  };
  const std::vector<Case> cases = {{"", "user_visible"}, {"  ", "  "}, {"audit", "audit"}};
  int n = 0;
  for (const Case& c : cases) {
    NewProjectedLaneMessage m = message("p" + std::to_string(++n));
    m.purpose = c.purpose;
    m.status = "no such status";
    m.created_at = -5;
    m.available_at = std::numeric_limits<std::int64_t>::max();
    m.payload_json = "not json";
    m.error_json = "";
    m.correlation_id = "c\xc3\xa9'\"";
    project(m);
    ProjectedLaneMessage stored = get(m.message_id);
    EXPECT_EQ(stored.purpose, c.stored_purpose);
    EXPECT_EQ(stored.status, m.status);
    EXPECT_EQ(stored.created_at, m.created_at);
    EXPECT_EQ(stored.available_at, m.available_at);
    EXPECT_EQ(stored.payload_json, m.payload_json);
    EXPECT_EQ(stored.error_json, m.error_json);
    EXPECT_EQ(stored.correlation_id, m.correlation_id);
    EXPECT_EQ(stored.namespace_name, "ns");
  }
}

TEST_F(LaneProjectionTest, AnEmptyNamespaceIsRefusedBeforeAnythingIsSent) {
  NewProjectedLaneMessage m = message("m1");
  m.namespace_name = "";
  auto refused = store().run(store_op::ProjectLaneMessage{.message = m});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(pg_testing::same_error(refused.error(), postgres_error(DatabaseError::EmptyNamespace{})));

  // On a unit of work the transaction stays usable.
  auto after = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::uint64_t> {
    auto again = uow.run(store_op::ProjectLaneMessage{.message = m});
    EXPECT_FALSE(again.has_value());
    if (auto projected = uow.run(store_op::ProjectLaneMessage{.message = message("m2")}); !projected) {
      return std::unexpected(std::move(projected.error()));
    }
    return uow.run(store_op::ClearProjectedLaneMessages{.namespace_name = ""});
  });
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("projected_lane_messages")), 1);
}

TEST_F(LaneProjectionTest, HoldsTheInboxAndConversationLocksUntilTheTransactionEnds) {
  auto held = [&](std::string_view key, std::int64_t lock_class) {
    // Taken and let go again at once when free.
    return scalar(admin(), "SELECT pg_try_advisory_lock(hashtextextended($1, $2))::int::int8",
                  {PgParam::text(key), PgParam::int8(lock_class)}) == 0 ||
           scalar(admin(), "SELECT pg_advisory_unlock(hashtextextended($1, $2))::int::int8",
                  {PgParam::text(key), PgParam::int8(lock_class)}) != 1;
  };
  // Lock keys are database-wide: names of this test's own, so that tests on
  // other schemas running beside it never hold them.
  const std::string inbox_id = "in-" + pg_testing::random_hex();
  const std::string conversation_id = "conv-" + pg_testing::random_hex();
  const std::string inbox = std::string("lane-inbox\x1fns\x1f") + inbox_id;
  const std::string conversation = std::string("lane-conversation\x1fns\x1f") + conversation_id;
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto projected = uow.run(store_op::ProjectLaneMessage{.message = message("m1", inbox_id, conversation_id)});
        !projected) {
      return projected;
    }
    EXPECT_TRUE(held(inbox, 31));
    EXPECT_TRUE(held(conversation, 32));
    EXPECT_FALSE(held(inbox, 32));  // the class is part of the lock
    EXPECT_FALSE(held(inbox + "2", 31));
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_FALSE(held(inbox, 31));
  EXPECT_FALSE(held(conversation, 32));
}

TEST_F(LaneProjectionTest, ConcurrentProjectionsNumberWithoutGapsOrRepeats) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // One inbox; the conversation alternates, so both locks are contended.
        NewProjectedLaneMessage m = message("t" + std::to_string(t) + "-" + std::to_string(i), "in",
                                            i % 2 == 0 ? "even" : "odd");
        if (!store().run(store_op::ProjectLaneMessage{.message = m})) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures, 0);
  const std::string t = table("projected_lane_messages");
  // Positions 1..n per inbox and per conversation, none twice.
  EXPECT_EQ(scalar(admin(), "SELECT count(DISTINCT seq) FROM " + t), kThreads * kEach);
  EXPECT_EQ(scalar(admin(), "SELECT max(seq) FROM " + t), kThreads * kEach);
  EXPECT_EQ(scalar(admin(), "SELECT count(DISTINCT (conversation_id, conversation_seq)) FROM " + t), kThreads * kEach);
  EXPECT_EQ(scalar(admin(), "SELECT max(conversation_seq) FROM " + t), kThreads * kEach / 2);
  // Each message links back to the one numbered just before it.
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + t + " a JOIN " + t +
                                " b ON b.message_id=a.prev_message_id WHERE b.seq=a.seq-1"),
            kThreads * kEach - 1);
}

TEST_F(LaneProjectionTest, ClearingDeletesOneNamespace) {
  EXPECT_EQ(store().run(store_op::ClearProjectedLaneMessages{.namespace_name = "ns"}), 0u);
  project(message("m1"));
  project(message("m2", "in2"));
  project(message("m3"));
  set("m3", "status='claimed', claimed_by='w', lease_until=NOW()+interval '1 hour'");
  NewProjectedLaneMessage kept = message("k1");
  kept.namespace_name = "ns2";
  project(kept);
  EXPECT_EQ(store().run(store_op::ClearProjectedLaneMessages{.namespace_name = "ns"}), 3u);
  EXPECT_EQ(get("k1").message_id, "k1");
  project(message("m4"));
  EXPECT_EQ(get("m4").seq, 1);
  EXPECT_FALSE(get("m4").prev_message_id.has_value());
}

TEST_F(LaneProjectionTest, GetFindsAnyMessageByIdAlone) {
  NewProjectedLaneMessage m = message("m1");
  m.namespace_name = "elsewhere";
  m.status = "dead-letter";
  project(m);
  EXPECT_EQ(get("m1").namespace_name, "elsewhere");
  for (const char* id : {"nope", "", "M1"}) {
    auto missing = store().run(store_op::GetProjectedLaneMessage{.message_id = id});
    ASSERT_TRUE(missing.has_value()) << missing.error().display();
    EXPECT_FALSE(missing->has_value()) << id;
  }
}

class LaneListingTest : public pg_testing::LaneTest {
 protected:
  void SetUp() override {
    LaneTest::SetUp();
    if (HasFatalFailure()) return;
    // id  namespace inbox conv created avail  other
    // a   ns        in    c1   10      5      corr "x", run r1
    // b   ns        in    c1   10      6      corr "", run r2, purpose audit, status claimed, type note
    // c   ns        in2   c2   10      7      recipient other
    // d   ns        in    c1   20      8      run r1, sender user
    // e   other     in    c1   5       9
    // f   ns        in2   c3   30      10     run r1
    auto add = [&](std::string_view id, std::string_view ns, std::string_view inbox, std::string_view conv,
                   std::int64_t created, std::int64_t available,
                   const std::function<void(NewProjectedLaneMessage&)>& more) {
      NewProjectedLaneMessage m = message(id, inbox, conv);
      m.namespace_name = ns;
      m.created_at = created;
      m.available_at = available;
      more(m);
      project(m);
    };
    add("a", "ns", "in", "c1", 10, 5, [](auto& m) { m.correlation_id = "x", m.run_id = "r1"; });
    add("b", "ns", "in", "c1", 10, 6, [](auto& m) {
      m.correlation_id = "";
      m.run_id = "r2";
      m.purpose = "audit";
      m.status = "claimed";
      m.msg_type = "note";
    });
    add("c", "ns", "in2", "c2", 10, 7, [](auto& m) { m.recipient_id = "other"; });
    add("d", "ns", "in", "c1", 20, 8, [](auto& m) { m.run_id = "r1", m.sender_id = "user"; });
    add("e", "other", "in", "c1", 5, 9, [](auto&) {});
    add("f", "ns", "in2", "c3", 30, 10, [](auto& m) { m.run_id = "r1"; });
  }

  std::vector<std::string> list(const LaneMessageFilter& filter, std::optional<std::string> run_id = std::nullopt) {
    return ids(store().run(store_op::ListProjectedLaneMessages{.filter = filter, .run_id = std::move(run_id)}));
  }
};

TEST_F(LaneListingTest, FiltersOrdersAndLimits) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(LaneMessageFilter&)> edit;
    V expected;
  };
  const std::vector<Case> cases = {
      {"every namespace, oldest first", [](auto&) {}, {"e", "a", "c", "b", "d", "f"}},
      {"newest first reverses all three keys", [](auto& f) { f.newest_first = true; },
       {"f", "d", "b", "c", "a", "e"}},
      {"the limit cuts after ordering", [](auto& f) { f.newest_first = true, f.limit = 2; }, {"f", "d"}},
      {"limit", [](auto& f) { f.limit = 2; }, {"e", "a"}},
      {"limit 0", [](auto& f) { f.limit = 0; }, {}},
      {"limit beyond BIGINT", [](auto& f) { f.limit = std::numeric_limits<std::uint64_t>::max(); },
       {"e", "a", "c", "b", "d", "f"}},
      {"namespace", [](auto& f) { f.namespace_name = "ns"; }, {"a", "c", "b", "d", "f"}},
      {"unknown namespace", [](auto& f) { f.namespace_name = "nope"; }, {}},
      {"purpose", [](auto& f) { f.purpose = "audit"; }, {"b"}},
      {"inbox", [](auto& f) { f.inbox_id = "in2"; }, {"c", "f"}},
      {"conversation", [](auto& f) { f.conversation_id = "c2"; }, {"c"}},
      {"status", [](auto& f) { f.status = "claimed"; }, {"b"}},
      {"type", [](auto& f) { f.msg_type = "note"; }, {"b"}},
      {"sender", [](auto& f) { f.sender_id = "user"; }, {"d"}},
      {"recipient", [](auto& f) { f.recipient_id = "other"; }, {"c"}},
      {"an empty text matches only the empty text", [](auto& f) { f.correlation_id = ""; }, {"b"}},
      {"correlation", [](auto& f) { f.correlation_id = "x"; }, {"a"}},
      {"an empty inbox text", [](auto& f) { f.inbox_id = ""; }, {}},
      {"one creation second", [](auto& f) { f.created_at_gte = 10, f.created_at_lte = 10; }, {"a", "c", "b"}},
      {"crossed bounds", [](auto& f) { f.created_at_gte = 11, f.created_at_lte = 10; }, {}},
      {"availability bounds are inclusive", [](auto& f) { f.available_at_gte = 6, f.available_at_lte = 8; },
       {"c", "b", "d"}},
      {"conditions combine", [](auto& f) { f.namespace_name = "ns", f.inbox_id = "in", f.created_at_gte = 10; },
       {"a", "b", "d"}},
      {"reply_to_message_id is not applied", [](auto& f) { f.reply_to_message_id = "zzz"; },
       {"e", "a", "c", "b", "d", "f"}},
  };
  for (const Case& c : cases) {
    LaneMessageFilter filter;
    c.edit(filter);
    EXPECT_EQ(list(filter), c.expected) << c.name;
  }
  // The run condition of the shared listing applies before the limit.
  LaneMessageFilter two;
  two.limit = 2;
  EXPECT_EQ(list(LaneMessageFilter{}, "r1"), (V{"a", "d", "f"}));
  EXPECT_EQ(list(two, "r1"), (V{"a", "d"}));
  EXPECT_EQ(list(LaneMessageFilter{}, "r9"), V{});
}

TEST_F(LaneListingTest, OnATransactionTheListingSeesItsOwnWrites) {
  LaneMessageFilter filter;
  filter.namespace_name = "fresh";
  NewProjectedLaneMessage m = message("z");
  m.namespace_name = "fresh";
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto projected = uow.run(store_op::ProjectLaneMessage{.message = m}); !projected) return projected;
    EXPECT_EQ(ids(list_projected_lane_messages(uow.tx(), uow.tables(), filter)), std::vector<std::string>{"z"});
    EXPECT_EQ(list(filter), std::vector<std::string>{});  // not committed yet
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(list(filter), std::vector<std::string>{"z"});
}

TEST_F(LaneListingTest, CountsTheGivenStatusesOfOneInboxUpToTheLimit) {
  const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  using Statuses = std::vector<std::string>;
  struct Case {
    std::string_view namespace_name, inbox;
    Statuses statuses;
    std::uint64_t limit;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"ns", "in", {"pending"}, 128, 2},
      {"ns", "in", {"pending"}, 1, 1},
      {"ns", "in", {"pending"}, 0, 0},
      {"ns", "in", {"pending"}, unbounded, 2},
      {"ns", "in", {"claimed"}, 128, 1},
      {"ns", "in2", {"pending"}, 128, 2},
      {"other", "in", {"pending"}, 128, 1},
      {"ns", "in", {"completed"}, 128, 0},
      // Several statuses count together, under the one limit.
      {"ns", "in", {"pending", "claimed"}, 128, 3},
      {"ns", "in", {"claimed", "pending"}, 2, 2},
      {"ns", "in", {"pending", "claimed", "completed"}, unbounded, 3},
      {"ns", "in", {"pending", "pending"}, 128, 2},
      {"ns", "in", {}, 128, 0},
      // A status is a value, quotes and commas included.
      {"ns", "in", {"pending\",claimed"}, 128, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t counted = 0;
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      auto count = uow.run(store_op::CountProjectedLaneMessages{std::string(c.namespace_name), std::string(c.inbox),
                                                                c.statuses, c.limit});
      if (!count) return std::unexpected(std::move(count.error()));
      counted = *count;
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(counted, c.expected) << c.namespace_name << " " << c.inbox << " " << c.statuses.size() << " "
                                   << c.limit;
  }
}

}  // namespace lane_messages_test
}  // namespace marnivole
