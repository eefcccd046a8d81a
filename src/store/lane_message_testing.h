// The lane-message behaviour every database store answers alike - the
// projection's numbering and links, the values a read gives back, the
// listing and the count, the claim's order and conditions, the settlements
// by a claimer and the plain status, link and payload updates - as tables
// each backend's test executable runs on its own store through its
// LaneBench. Each runner starts from an empty lane table. Times a backend
// keeps in its own form (the claim's lease, a due time ahead of now) are
// set through the bench. Header-only; for tests.
#ifndef MARNIVOLE_STORE_LANE_MESSAGE_TESTING_H_
#define MARNIVOLE_STORE_LANE_MESSAGE_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_operations.h"
#include "store/store_testing.h"

namespace marnivole::testing {

// Gives each database store one shared set of gtest checks for its lane messages, so that the
// backends are compared with the same tables instead of with tests of their own. A backend
// implements LaneBench over its store and calls the run_ functions; the small lane_ helpers build
// messages and filters, run one operation and turn its answer into ids or rows that compare with
// ==. Each runner empties the table first, then projects rows, changes columns behind the store
// with raw SQL where no operation would, runs the operation under test and reads the rows back.
// Inside a runner the steps build on each other: numbering, links and claims depend on what was
// stored before, so cases cannot be reordered freely.
class LaneBench {
 public:
  virtual ~LaneBench() = default;
  // The runners keep the returned reference across many calls, so an implementation must answer
  // the same living store for as long as the bench is in use.
  virtual DatabaseStore& store() = 0;
  // Runs one statement; "{name}" stands for the store's table `name`.
  virtual void sql(std::string_view statement) = 0;
  // The message turns "claimed" by `worker` with the given lease.
  virtual void claim(std::string_view message_id, std::string_view worker, TestLease lease) = 0;
  // The message becomes due an hour from now.
  virtual void due_later(std::string_view message_id) = 0;
  // True when a lease a claim wrote is in this store's own form of a time.
  virtual bool lease_in_store_form(const StoreTime& lease) = 0;
};

using LaneIds = std::vector<std::string>;

// A pending message of inbox "in" and conversation "conv" in namespace
// "ns", available since second 0.
inline NewProjectedLaneMessage lane_test_message(std::string_view id, std::string_view inbox = "in",
                                                 std::string_view conversation = "conv",
                                                 std::string_view namespace_name = "ns") {
  // Every message made here gets the same creation second, 100, so messages of one inbox list in
  // the order they were projected, by seq. Cases that need another order or a due time overwrite
  // the fields afterwards.
  NewProjectedLaneMessage m;
  m.message_id = id;
  m.namespace_name = namespace_name;
  m.purpose = "user_visible";
  m.inbox_id = inbox;
  m.conversation_id = conversation;
  m.recipient_id = "worker";
  m.sender_id = "runtime";
  m.msg_type = "step";
  m.status = "pending";
  m.created_at = 100;
  m.available_at = 0;
  return m;
}

// The order of the messages is kept, so a comparison with a list of ids also checks the order of
// the answer.
inline LaneIds lane_ids(const std::vector<ProjectedLaneMessage>& messages) {
  LaneIds out;
  for (const ProjectedLaneMessage& m : messages) out.push_back(m.message_id);
  return out;
}

// The streamed error() is evaluated only when the expectation fails, which is when the result
// holds an error. The "<error>" entry keeps a failed read from looking like an empty answer: a
// case that expects no ids would otherwise pass its comparison.
inline LaneIds lane_ids(const DatabaseResult<std::vector<ProjectedLaneMessage>>& messages) {
  EXPECT_TRUE(messages.has_value()) << messages.error().display();
  return messages ? lane_ids(*messages) : LaneIds{"<error>"};
}

// Takes its own copy, so the caller's list stays as it was. For answers whose order the test does
// not fix; std::string compares as unsigned bytes, so the sorted form is the same under any
// locale.
inline LaneIds sorted_lane_ids(LaneIds ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A failed ASSERT returns from this helper alone. The runner goes on after it, so the later reads
// of the same message report failures too; the first failure in the output is the one to look at.
inline void lane_project(LaneBench& bench, const NewProjectedLaneMessage& m) {
  auto done = bench.store().run(store_op::ProjectLaneMessage{m});
  ASSERT_TRUE(done.has_value()) << m.message_id << ": " << done.error().display();
}

// The stored message; a default one (with a failure) when it is missing.
inline ProjectedLaneMessage lane_get(LaneBench& bench, std::string_view id) {
  auto found = bench.store().run(store_op::GetProjectedLaneMessage{std::string(id)});
  if (!found || !*found) {
    // A store error and an absent message are told apart in the failure text, since both end in
    // the same default message. The caller can go on comparing fields without dereferencing an
    // empty optional.
    ADD_FAILURE() << "message " << id << ": " << (found ? "missing" : found.error().display());
    return {};
  }
  return std::move(**found);
}

// Every stored message of every namespace, in listing order.
inline std::vector<ProjectedLaneMessage> lane_all(LaneBench& bench) {
  // The limit is raised to the largest value so that no default limit cuts the snapshot. With no
  // namespace set the listing covers all of them, which lets the runners compare whole tables
  // before and after an operation.
  LaneMessageFilter all;
  all.limit = std::numeric_limits<std::uint64_t>::max();
  auto listed = bench.store().run(store_op::ListProjectedLaneMessages{all, std::nullopt});
  EXPECT_TRUE(listed.has_value()) << listed.error().display();
  return listed ? std::move(*listed) : std::vector<ProjectedLaneMessage>{};
}

// Both texts go into the statement unescaped: the assignments are SQL, and the id stands between
// single quotes, so it must not hold a single quote itself. No operation of the store is involved,
// which is how a test reaches states that no operation writes, such as two messages with one seq.
inline void lane_set(LaneBench& bench, std::string_view id, std::string_view assignments) {
  bench.sql("UPDATE {projected_lane_messages} SET " + std::string(assignments) + " WHERE message_id='" +
            std::string(id) + "'");
}

// Deletes across all namespaces, unlike ClearProjectedLaneMessages, which takes one. Numbering
// starts again at 1 afterwards, and the runners count on that.
inline void clear_lane_table(LaneBench& bench) { bench.sql("DELETE FROM {projected_lane_messages}"); }

// A claim of inbox "in" of namespace "ns".
inline LaneMessageClaimFilter lane_claim_of(std::string_view claimer, std::uint64_t limit,
                                            std::int64_t lease_seconds = 60) {
  // The run, type, recipient, id list and byte budget are left unset, so the claim considers the
  // whole inbox; a case adds the conditions it is about. Sixty seconds is long beside a test's own
  // run, so a lease from such a claim is still running when the next claim looks at it.
  LaneMessageClaimFilter filter;
  filter.namespace_name = "ns";
  filter.inbox_id = "in";
  filter.claimed_by = claimer;
  filter.limit = limit;
  filter.lease_seconds = lease_seconds;
  return filter;
}

// The ids come in the order of the claim's answer, and a failed claim shows as "<error>". The
// claim is kept: messages taken here are gone for the next claim of the same test.
inline LaneIds lane_claimed(LaneBench& bench, const LaneMessageClaimFilter& filter) {
  return lane_ids(bench.store().run(store_op::ClaimProjectedLaneMessages{filter}));
}

// ---------------------------------------------------------------------------
// Projection

// One projection in a sequence, then the new row's positions and links;
// every row stored before stays as it was. `known`: the id is taken, the
// projection changes nothing and uses no position.
struct LaneProjectionCase {
  // The name goes into SCOPED_TRACE, so a failure inside the shared loop tells which case it
  // belongs to.
  std::string name{};
  NewProjectedLaneMessage message{};
  std::string before{};  // assignments of an earlier message "id: assignments", run first
  // The expected numbers: seq counts within a namespace and inbox, conversation_seq within a
  // namespace and conversation. Message m3 is the first of inbox "in2" but the third of
  // conversation "c", so it gets 1 and 3. Cases with `known` set leave both at 0, and they are not
  // compared.
  std::int64_t seq = 0;
  std::int64_t conversation_seq = 0;
  // The message before in the same namespace and inbox, not in the conversation: m3 has none
  // although m1 and m2 share its conversation.
  std::optional<std::string> prev{};
  bool known = false;
};

// One sequence over one table, not independent cases: each expected position counts the rows the
// cases before it stored. Inserting or moving a case shifts the numbers and back links of those
// that follow.
inline const std::vector<LaneProjectionCase>& lane_projection_cases() {
  // In namespace "ns", inbox "in" receives m1, m2, m5 and m6 and numbers them 1, 2, 3, 4.
  // Conversation "c" also receives m3 from the other inbox, so the same messages stand at 1, 2, 4
  // and 5 there. The two refused repeats of m1 come between m5 and m6; had either used a position,
  // m6 would get a higher number than 4 and 5.
  static const std::vector<LaneProjectionCase> cases = {
      {"the first of its inbox and conversation", lane_test_message("m1", "in", "c"), "", 1, 1, std::nullopt},
      {"the next of the inbox links back", lane_test_message("m2", "in", "c"), "", 2, 2, "m1"},
      {"a new inbox of the conversation", lane_test_message("m3", "in2", "c"), "", 1, 3, std::nullopt},
      {"the inbox name in another namespace numbers on its own", lane_test_message("m4", "in", "c", "ns2"), "", 1,
       1, std::nullopt},
      {"the back link follows the highest seq, whatever the status", lane_test_message("m5", "in", "c"),
       "m2: status='completed'", 3, 4, "m2"},
      {"a known id elsewhere, with other values",
       [] {
         // Each value differs from the stored m1, namespace included, so any column overwritten by
         // the repeat would show when the tables are compared. An id is thus taken across
         // namespaces, not within one.
         NewProjectedLaneMessage again = lane_test_message("m1", "elsewhere", "other", "ns3");
         again.status = "completed";
         again.purpose = "system";
         again.payload_json = "{}";
         return again;
       }(),
       "", 0, 0, std::nullopt, true},
      {"a known id in another namespace", lane_test_message("m1", "in", "c", "ns2"), "", 0, 0, std::nullopt, true},
      {"a known id used no position", lane_test_message("m6", "in", "c"), "", 4, 5, "m5"},
  };
  return cases;
}

// The table is emptied once, before the loop, because the cases build on each other's rows.
inline void run_lane_projection_cases(LaneBench& bench) {
  clear_lane_table(bench);
  for (const LaneProjectionCase& c : lane_projection_cases()) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      // "m2: status='completed'" splits at index 2: the id is "m2", and the assignments start two
      // characters later, at index 4. A case that fills `before` must hold the ": " separator.
      const std::size_t colon = c.before.find(": ");
      lane_set(bench, c.before.substr(0, colon), c.before.substr(colon + 2));
    }
    // Taken after the case's own assignment has run, so that change is part of the starting state
    // and not mistaken for an effect of the projection.
    const std::vector<ProjectedLaneMessage> before = lane_all(bench);
    lane_project(bench, c.message);
    const std::vector<ProjectedLaneMessage> after = lane_all(bench);
    if (c.known) {
      // Compares the full rows and their order, which proves that the repeat neither added a row
      // nor touched the one that holds the id.
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1);
    // This holds for the links too: when m2 arrives, m1 gets no next_message_id and keeps itself
    // as its recorded tail. A projection writes the back link in the new row and leaves the older
    // rows alone.
    for (const ProjectedLaneMessage& earlier : before) {
      EXPECT_EQ(lane_get(bench, earlier.message_id), earlier) << earlier.message_id;
    }
    const ProjectedLaneMessage m = lane_get(bench, c.message.message_id);
    EXPECT_EQ(m.seq, c.seq);
    EXPECT_EQ(m.conversation_seq, c.conversation_seq);
    EXPECT_EQ(m.prev_message_id, c.prev);
    EXPECT_EQ(m.next_message_id, std::nullopt);
    // At the moment of its projection a message is the last of its inbox and its conversation, so
    // both tails name the message itself.
    EXPECT_EQ(m.inbox_tail_message_id, c.message.message_id);
    EXPECT_EQ(m.conversation_tail_message_id, c.message.message_id);
    EXPECT_EQ(m.claimed_by, std::nullopt);
    EXPECT_EQ(m.lease_until, std::nullopt);
    EXPECT_EQ(m.retry_count, 0);
    EXPECT_EQ(m.namespace_name, c.message.namespace_name);
  }
}

// One projection of values no check looks at; the stored row keeps them as
// given (an empty purpose reads as "user_visible").
struct LaneStoredValueCase {
  // The purpose is the one value that varies; the runner gives the other columns the same odd
  // values in every case.
  std::string name{};
  std::string purpose{};
  std::string stored_purpose{};
};

// Only the empty text is replaced by the default. Two blanks count as a purpose and stay as they
// are, so the store must not trim before it decides.
inline const std::vector<LaneStoredValueCase>& lane_stored_value_cases() {
  static const std::vector<LaneStoredValueCase> cases = {
      {"an empty purpose", "", "user_visible"},
      {"a blank purpose", "  ", "  "},
      {"a purpose of the caller's", "audit", "audit"},
      {"another purpose", "system", "system"},
  };
  return cases;
}

inline void run_lane_stored_value_cases(LaneBench& bench) {
  clear_lane_table(bench);
  int n = 0;
  for (const LaneStoredValueCase& c : lane_stored_value_cases()) {
    SCOPED_TRACE(c.name);
    // Ids run p1, p2, p3 and so on, because a repeated id would change nothing and the read would
    // then show the earlier case's row.
    NewProjectedLaneMessage m = lane_test_message("p" + std::to_string(++n));
    m.purpose = c.purpose;
    // From here the fields get values a stricter store might refuse or alter: an unknown status, a
    // negative time, the largest 64-bit time and a payload that is not JSON. A projection must
    // take them as they are.
    m.status = "no such status";
    m.created_at = -5;
    m.available_at = std::numeric_limits<std::int64_t>::max();
    m.payload_json = "not json";
    m.error_json = "";
    // Holds a two-byte UTF-8 letter and both kinds of quote, so it comes back whole only if the
    // text travels as a value and is not pasted into SQL.
    m.correlation_id = "c\xc3\xa9'\"";
    // An empty text in an optional column must come back as present and empty; a store that turned
    // it into NULL would fail the comparison below.
    m.step_id = "";
    m.run_id = "run";
    lane_project(bench, m);
    const ProjectedLaneMessage stored = lane_get(bench, m.message_id);
    EXPECT_EQ(stored.purpose, c.stored_purpose);
    EXPECT_EQ(stored.status, m.status);
    EXPECT_EQ(stored.created_at, m.created_at);
    EXPECT_EQ(stored.available_at, m.available_at);
    EXPECT_EQ(stored.payload_json, m.payload_json);
    EXPECT_EQ(stored.error_json, m.error_json);
    EXPECT_EQ(stored.correlation_id, m.correlation_id);
    EXPECT_EQ(stored.step_id, m.step_id);
    EXPECT_EQ(stored.run_id, m.run_id);
    EXPECT_EQ(stored.namespace_name, "ns");
  }
}

// Values written behind the store into a stored message: the read gives
// them back as stored (an empty text is a text, not an absent one).
struct LaneReadBackCase {
  // The assignments write the row, and `expect` makes the matching change to a copy of the row as
  // projected. Comparing whole rows then also shows that no other column is read differently.
  std::string name{};
  std::string assignments{};
  std::function<void(ProjectedLaneMessage&)> expect{};
};

// The retry counts are the edges the reader must carry through: -1, and 2147483647, the largest
// signed 32-bit number.
inline const std::vector<LaneReadBackCase>& lane_read_back_cases() {
  static const std::vector<LaneReadBackCase> cases = {
      {"an empty claimer", "claimed_by=''", [](auto& m) { m.claimed_by = ""; }},
      {"a negative retry count", "retry_count=-1", [](auto& m) { m.retry_count = -1; }},
      {"the largest 32-bit retry count", "retry_count=2147483647", [](auto& m) { m.retry_count = 2147483647; }},
      {"links and an error", "prev_message_id='', next_message_id='n', error_json='e'",
       [](auto& m) { m.prev_message_id = "", m.next_message_id = "n", m.error_json = "e"; }},
  };
  return cases;
}

inline void run_lane_read_back_cases(LaneBench& bench) {
  clear_lane_table(bench);
  NewProjectedLaneMessage m = lane_test_message("m1");
  m.step_id = "";
  m.payload_json = "{\"k\": [1, 2]}";
  m.run_id = "run";
  lane_project(bench, m);
  // The baseline for the cases below. It is read from the store and not built by hand, so it holds
  // the numbering and links that the projection gave the row.
  const ProjectedLaneMessage projected = lane_get(bench, "m1");
  {
    SCOPED_TRACE("as projected");
    // The explicit optional separates an empty text from an absent one; correlation_id, which was
    // never set, must come back absent.
    EXPECT_EQ(projected.step_id, std::optional<std::string>(""));
    EXPECT_EQ(projected.correlation_id, std::nullopt);
    EXPECT_EQ(projected.claimed_by, std::nullopt);
    EXPECT_EQ(projected.lease_until, std::nullopt);
    EXPECT_EQ(projected.payload_json, m.payload_json);
    EXPECT_EQ(projected.run_id, "run");
  }
  for (const LaneReadBackCase& c : lane_read_back_cases()) {
    SCOPED_TRACE(c.name);
    lane_set(bench, "m1", c.assignments);
    ProjectedLaneMessage expected = projected;
    c.expect(expected);
    EXPECT_EQ(lane_get(bench, "m1"), expected);
    // Puts the row back to the baseline for the next case. In an emptied table the repeated
    // projection gets seq 1 and the same links again, so it equals `projected`; without the
    // delete, the known id would make the projection do nothing and the changed columns would
    // stay.
    bench.sql("DELETE FROM {projected_lane_messages}");
    lane_project(bench, m);
  }
}

// The namespace rule, clearing one namespace and reads by id alone.
inline void run_lane_namespace_cases(LaneBench& bench) {
  clear_lane_table(bench);
  DatabaseStore& store = bench.store();
  // Built with the store's own backend, since the backend is part of a DatabaseError. The kind and
  // the displayed text are compared with it below.
  const DatabaseError empty_namespace(store.backend(), DatabaseError::EmptyNamespace{});
  {
    SCOPED_TRACE("an empty namespace is refused; a blank one is a name");
    // The refusal must be an error, not a silent skip, and it must leave no row: the list of all
    // messages further down holds "blank" and "u1" but not "e1".
    auto refused = store.run(store_op::ProjectLaneMessage{lane_test_message("e1", "in", "conv", "")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().index(), empty_namespace.index());
    EXPECT_EQ(refused.error().display(), empty_namespace.display());
    lane_project(bench, lane_test_message("blank", "in", "conv", " "));
    EXPECT_EQ(lane_get(bench, "blank").namespace_name, " ");
  }
  {
    SCOPED_TRACE("a refusal on a unit of work leaves it usable");
    // After the refused projection the same unit of work must still project u1 and run a clear. A
    // backend whose transaction is spoiled by any failed statement has to refuse before it sends
    // one, or recover from it.
    auto after = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<std::uint64_t> {
      EXPECT_FALSE(uow.run(store_op::ProjectLaneMessage{lane_test_message("e1", "in", "conv", "")}).has_value());
      if (auto projected = uow.run(store_op::ProjectLaneMessage{lane_test_message("u1")}); !projected) {
        return std::unexpected(std::move(projected.error()));
      }
      // Clearing the empty namespace is allowed and deletes nothing, so its count of 0 becomes the
      // transaction's value. It serves as one more operation after the refusal.
      return uow.run(store_op::ClearProjectedLaneMessages{""});
    });
    EXPECT_EQ(after, 0u);
    // Shows that the transaction committed u1. Both messages have created_at 100 and seq 1, each
    // being the first of its own namespace, so the id decides the order: "blank" before "u1".
    EXPECT_EQ(lane_ids(lane_all(bench)), (LaneIds{"blank", "u1"}));
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("clearing deletes one namespace, whatever the status, and restarts its numbering");
    // A namespace without messages answers 0 and is not an error.
    EXPECT_EQ(store.run(store_op::ClearProjectedLaneMessages{"ns"}), 0u);
    lane_project(bench, lane_test_message("m1"));
    lane_project(bench, lane_test_message("m2", "in2"));
    lane_project(bench, lane_test_message("m3"));
    // The claimed message must be deleted as well, lease or not: m1, m2 and m3 make the 3 expected
    // below, while k1 in "ns2" stays.
    bench.claim("m3", "w", TestLease::kLive);
    lane_project(bench, lane_test_message("k1", "in", "conv", "ns2"));
    EXPECT_EQ(store.run(store_op::ClearProjectedLaneMessages{"ns"}), 3u);
    EXPECT_EQ(lane_ids(lane_all(bench)), LaneIds{"k1"});
    lane_project(bench, lane_test_message("m4"));
    // Positions follow from the rows that are stored, so nothing remembers the deleted ones: m4 is
    // first in inbox and conversation and has nothing to link back to.
    EXPECT_EQ(lane_get(bench, "m4").seq, 1);
    EXPECT_EQ(lane_get(bench, "m4").conversation_seq, 1);
    EXPECT_FALSE(lane_get(bench, "m4").prev_message_id.has_value());
  }
  {
    SCOPED_TRACE("a read finds any message by its id alone, and the exact id only");
    NewProjectedLaneMessage m = lane_test_message("x1", "in", "conv", "elsewhere");
    m.status = "dead-letter";
    lane_project(bench, m);
    EXPECT_EQ(lane_get(bench, "x1").namespace_name, "elsewhere");
    // An unknown id, an empty one and one that differs in case. Each is a successful read that
    // holds no message, so callers must check the inner optional as well as the result.
    for (const char* id : {"nope", "", "X1"}) {
      auto missing = store.run(store_op::GetProjectedLaneMessage{id});
      ASSERT_TRUE(missing.has_value()) << missing.error().display();
      EXPECT_FALSE(missing->has_value()) << id;
    }
  }
}

// ---------------------------------------------------------------------------
// Listing and count

// id  namespace inbox conv created avail  other
// a   ns        in    c1   10      5      corr "x", run r1
// b   ns        in    c1   10      6      corr "", run r2, purpose audit, status claimed, type note
// c   ns        in2   c2   10      7      recipient other
// d   ns        in    c1   20      8      run r1, sender user
// e   other     in    c1   5       9
// f   ns        in2   c3   30      10     run r1
inline void project_lane_listing_rows(LaneBench& bench) {
  // The order of the projections below matters as much as their values. In "ns", inbox "in"
  // numbers a, b, d as 1, 2, 3 and inbox "in2" numbers c, f as 1, 2; e is 1 in its own namespace.
  clear_lane_table(bench);
  // Projects one row with the columns of the table above; `more` sets what differs beyond them.
  auto add = [&](std::string_view id, std::string_view ns, std::string_view inbox, std::string_view conv,
                 std::int64_t created, std::int64_t available,
                 const std::function<void(NewProjectedLaneMessage&)>& more) {
    NewProjectedLaneMessage m = lane_test_message(id, inbox, conv, ns);
    m.created_at = created;
    m.available_at = available;
    more(m);
    lane_project(bench, m);
  };
  add("a", "ns", "in", "c1", 10, 5, [](auto& m) { m.correlation_id = "x", m.run_id = "r1"; });
  add("b", "ns", "in", "c1", 10, 6, [](auto& m) {
    m.correlation_id = "";
    m.run_id = "r2";
    m.purpose = "audit";
    m.status = "claimed";
    m.msg_type = "note";
  });
  // Stored after b but listed before it: a, b and c share second 10, c has seq 1 in its inbox and
  // b has seq 2. Against a, which also has seq 1, the id decides. That gives a, c, b.
  add("c", "ns", "in2", "c2", 10, 7, [](auto& m) { m.recipient_id = "other"; });
  add("d", "ns", "in", "c1", 20, 8, [](auto& m) { m.run_id = "r1", m.sender_id = "user"; });
  add("e", "other", "in", "c1", 5, 9, [](auto&) {});
  add("f", "ns", "in2", "c3", 30, 10, [](auto& m) { m.run_id = "r1"; });
}

// One listing of the rows above: created_at, then seq, then id.
struct LaneListingCase {
  std::string name{};
  // Changes a default filter, so a case names just the conditions it is about.
  std::function<void(LaneMessageFilter&)> edit{};
  // Kept beside the filter because the run is an argument of the listing operation and not a
  // member of LaneMessageFilter.
  std::optional<std::string> run_id{};
  LaneIds expected{};
};

// The full order is e, a, c, b, d, f, and the other expected lists are parts of it or its reverse.
// A condition given as an empty text must compare with the empty text and not count as unset: an
// empty correlation finds b, whose text is empty, and none of the rows where it is absent.
inline const std::vector<LaneListingCase>& lane_listing_cases() {
  // Limits apply last: "newest first" with limit 2 gives f and d, the first two of the reversed
  // list, not e and a turned round. The largest unsigned limit does not fit a signed 64-bit
  // parameter, so a store has to bring it into range instead of binding it as it is.
  static const std::vector<LaneListingCase> cases = {
      {"every namespace, oldest first", [](auto&) {}, std::nullopt, {"e", "a", "c", "b", "d", "f"}},
      {"newest first reverses all three keys", [](auto& f) { f.newest_first = true; }, std::nullopt,
       {"f", "d", "b", "c", "a", "e"}},
      {"the limit cuts after ordering", [](auto& f) { f.newest_first = true, f.limit = 2; }, std::nullopt,
       {"f", "d"}},
      {"limit", [](auto& f) { f.limit = 2; }, std::nullopt, {"e", "a"}},
      {"limit 0", [](auto& f) { f.limit = 0; }, std::nullopt, {}},
      {"limit beyond BIGINT", [](auto& f) { f.limit = std::numeric_limits<std::uint64_t>::max(); }, std::nullopt,
       {"e", "a", "c", "b", "d", "f"}},
      {"namespace", [](auto& f) { f.namespace_name = "ns"; }, std::nullopt, {"a", "c", "b", "d", "f"}},
      {"unknown namespace", [](auto& f) { f.namespace_name = "nope"; }, std::nullopt, {}},
      {"purpose", [](auto& f) { f.purpose = "audit"; }, std::nullopt, {"b"}},
      {"inbox", [](auto& f) { f.inbox_id = "in2"; }, std::nullopt, {"c", "f"}},
      {"conversation", [](auto& f) { f.conversation_id = "c2"; }, std::nullopt, {"c"}},
      {"status", [](auto& f) { f.status = "claimed"; }, std::nullopt, {"b"}},
      {"type", [](auto& f) { f.msg_type = "note"; }, std::nullopt, {"b"}},
      {"sender", [](auto& f) { f.sender_id = "user"; }, std::nullopt, {"d"}},
      {"recipient", [](auto& f) { f.recipient_id = "other"; }, std::nullopt, {"c"}},
      {"an empty text matches only the empty text", [](auto& f) { f.correlation_id = ""; }, std::nullopt, {"b"}},
      {"correlation", [](auto& f) { f.correlation_id = "x"; }, std::nullopt, {"a"}},
      {"an empty inbox text", [](auto& f) { f.inbox_id = ""; }, std::nullopt, {}},
      {"one creation second", [](auto& f) { f.created_at_gte = 10, f.created_at_lte = 10; }, std::nullopt,
       {"a", "c", "b"}},
      {"one creation second, limit 0", [](auto& f) { f.created_at_gte = 10, f.created_at_lte = 10, f.limit = 0; },
       std::nullopt, {}},
      {"crossed bounds", [](auto& f) { f.created_at_gte = 11, f.created_at_lte = 10; }, std::nullopt, {}},
      {"availability bounds are inclusive", [](auto& f) { f.available_at_gte = 6, f.available_at_lte = 8; },
       std::nullopt, {"c", "b", "d"}},
      {"conditions combine", [](auto& f) { f.namespace_name = "ns", f.inbox_id = "in", f.created_at_gte = 10; },
       std::nullopt, {"a", "b", "d"}},
      {"reply_to_message_id is not applied", [](auto& f) { f.reply_to_message_id = "zzz"; }, std::nullopt,
       {"e", "a", "c", "b", "d", "f"}},
      {"reply_to_message_id beside a condition", [](auto& f) { f.correlation_id = "x", f.reply_to_message_id = "a"; },
       std::nullopt, {"a"}},
      {"a run", [](auto&) {}, "r1", {"a", "d", "f"}},
      {"a run applies before the limit", [](auto& f) { f.limit = 2; }, "r1", {"a", "d"}},
      {"an unknown run", [](auto&) {}, "r9", {}},
  };
  return cases;
}

inline void run_lane_listing_cases(LaneBench& bench) {
  project_lane_listing_rows(bench);
  for (const LaneListingCase& c : lane_listing_cases()) {
    SCOPED_TRACE(c.name);
    LaneMessageFilter filter;
    c.edit(filter);
    // The list is compared unsorted, since the order is part of what each case checks.
    EXPECT_EQ(lane_ids(bench.store().run(store_op::ListProjectedLaneMessages{filter, c.run_id})), c.expected);
  }
}

// The narrow reads of the listing (ListLaneMessageRows,
// CountLaneMessagesByStatus) against the listing they narrow, over the rows
// above with three statuses: for every listing case without a run, the
// rows are the listing's messages that equal the further conditions, cut to
// the further limit, without their other columns; the counts are the
// listing's messages by status, in the order the statuses first occur, with
// each status's smallest available_at.
inline void run_lane_narrow_read_cases(LaneBench& bench) {
  project_lane_listing_rows(bench);
  // The statuses are now mixed along the listing order: e claimed, a pending, c dead-letter, b
  // claimed, d pending, f dead-letter. Groups that follow the first occurrence thus come out as
  // claimed, pending, dead-letter, which is not alphabetical order.
  lane_set(bench, "e", "status='claimed'");
  lane_set(bench, "c", "status='dead-letter'");
  lane_set(bench, "f", "status='dead-letter'");
  // Gives one row a claimer, a retry count and a step, so that these columns of the narrow row are
  // compared with more than absent values and zeros.
  lane_set(bench, "d", "claimed_by='w', retry_count=3, step_id='s'");
  // The initialisers are positional: they must follow the member order of LaneMessageRow.
  // Neighbours of the same type, such as sender and recipient, could be swapped without a word
  // from the compiler.
  auto row_of = [](const ProjectedLaneMessage& m) {
    return LaneMessageRow{m.message_id, m.conversation_id, m.inbox_id,   m.recipient_id, m.sender_id,
                          m.status,     m.msg_type,        m.seq,        m.conversation_seq, m.claimed_by,
                          m.retry_count, m.run_id,         m.step_id,    m.correlation_id, m.created_at,
                          m.available_at};
  };
  // The further conditions of a narrow read; an unset one keeps every message.
  struct Kept {
    std::optional<std::string> status, conversation_id, run_id;
  };
  const Kept kept[] = {{},
                       {"dead-letter", std::nullopt, std::nullopt},
                       {"pending", std::nullopt, std::nullopt},
                       {std::nullopt, "c1", std::nullopt},
                       {std::nullopt, "c1", "r1"},
                       {std::nullopt, std::nullopt, "r2"},
                       {"dead-letter", std::nullopt, "r1"},
                       // A message without a run never matches, not even "".
                       {std::nullopt, std::nullopt, ""},
                       {std::nullopt, "c%201", std::nullopt}};
  // The further limit, separate from the one inside the listing filter: none, one, two and a value
  // beyond the signed 64-bit range.
  const std::uint64_t limits[] = {0, 1, 2, std::numeric_limits<std::uint64_t>::max()};
  DatabaseStore& store = bench.store();
  for (const LaneListingCase& c : lane_listing_cases()) {
    // The narrow reads take a listing filter without a run, so a listing narrowed to a run has no
    // counterpart here. Their own run condition is a different thing: it applies after the
    // listing's limit.
    if (c.run_id) continue;
    SCOPED_TRACE(c.name);
    LaneMessageFilter filter;
    c.edit(filter);
    auto listed = store.run(store_op::ListProjectedLaneMessages{filter, std::nullopt});
    ASSERT_TRUE(listed.has_value()) << listed.error().display();

    // The expected counts, built by walking the listing: a status gets its entry where it first
    // occurs, which fixes the order of the groups. For the whole listing that is claimed 2 with 6
    // (e at 9, b at 6), pending 2 with 5 (a, d) and dead-letter 2 with 7 (c, f).
    std::vector<LaneStatusCount> counts;
    for (const ProjectedLaneMessage& m : *listed) {
      auto count = std::find_if(counts.begin(), counts.end(), [&](const auto& x) { return x.status == m.status; });
      if (count == counts.end()) {
        counts.push_back(LaneStatusCount{m.status, 1, m.available_at});
      } else {
        ++count->count;
        count->oldest_available_at = std::min(count->oldest_available_at, m.available_at);
      }
    }
    // Takes the same filter, limit included, so it counts the listed messages and not the whole
    // table: with limit 2 the listing is e and a, and the answer is claimed 1 and pending 1.
    auto counted = store.run(store_op::CountLaneMessagesByStatus{filter});
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    EXPECT_TRUE(*counted == counts);

    for (const Kept& k : kept) {
      for (std::uint64_t limit : limits) {
        SCOPED_TRACE(::testing::Message() << k.status.value_or("-") << " " << k.conversation_id.value_or("-") << " "
                                          << k.run_id.value_or("-") << " " << limit);
        std::vector<LaneMessageRow> expected;
        // The conditions narrow the messages that were listed and do not reach behind them. For
        // the listing with limit 2 (e, a) the condition "dead-letter" gives nothing, although c
        // would match in the table.
        for (const ProjectedLaneMessage& m : *listed) {
          // Checked before a message is looked at, so limit 0 yields no row. Messages that fail a
          // condition do not use up the limit.
          if (expected.size() >= limit) break;
          if (k.status && m.status != *k.status) continue;
          if (k.conversation_id && m.conversation_id != *k.conversation_id) continue;
          // Compares two optionals: a message without a run differs from any given run, the empty
          // text included, as NULL never equals a value in SQL.
          if (k.run_id && m.run_id != k.run_id) continue;
          expected.push_back(row_of(m));
        }
        auto rows = store.run(store_op::ListLaneMessageRows{filter, k.status, k.conversation_id, k.run_id, limit});
        ASSERT_TRUE(rows.has_value()) << rows.error().display();
        // Collected for the failure message, where the ids say more than a bare false.
        LaneIds ids;
        for (const LaneMessageRow& row : *rows) ids.push_back(row.message_id);
        EXPECT_TRUE(*rows == expected) << ::testing::PrintToString(ids);
      }
    }
  }
}

// One count of the messages of one inbox whose status is one of the given
// ones, up to a limit, over the rows above.
struct LaneCountCase {
  // Namespace and inbox are both required, as the inbox name "in" exists in two namespaces here.
  std::string namespace_name{}, inbox{};
  std::vector<std::string> statuses{};
  // A cap on the count and not on rows returned: the answer is the number of matches or the limit,
  // whichever is smaller.
  std::uint64_t limit = 0;
  std::uint64_t expected = 0;
};

// Inbox "in" of "ns" holds a and d as pending and b as claimed, so both statuses together give 3,
// and 2 under a limit of 2. A status named twice must not count its messages twice, and an empty
// list of statuses matches nothing rather than everything.
inline const std::vector<LaneCountCase>& lane_count_cases() {
  static const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  static const std::vector<LaneCountCase> cases = {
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
  return cases;
}

inline void run_lane_count_cases(LaneBench& bench) {
  project_lane_listing_rows(bench);
  for (const LaneCountCase& c : lane_count_cases()) {
    std::string statuses;
    // Only for the trace text; the operation gets the statuses as a list.
    for (const std::string& status : c.statuses) statuses += status + ",";
    SCOPED_TRACE(c.namespace_name + " " + c.inbox + " [" + statuses + "] " + std::to_string(c.limit));
    // On a unit of work, where the admission reads it.
    auto counted = bench.store().transaction([&](UnitOfWork& uow) {
      return uow.run(store_op::CountProjectedLaneMessages{c.namespace_name, c.inbox, c.statuses, c.limit});
    });
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    EXPECT_EQ(*counted, c.expected);
  }
}

// The open messages of one run in pages, in lane order, and their count:
// rows of other statuses, runs, inboxes and namespaces left out, and those
// whose run_id and correlation_id are not both the run's; ties of seq broken
// by created_at, then by message_id in byte order ("B" before "a").
inline void run_open_lane_page_cases(LaneBench& bench) {
  // Here the correlation follows the run unless a call gives its own, because the page asks for
  // messages where both equal the run. c1 and c2 each miss on one side, which makes them belong to
  // neither r1 nor r2.
  clear_lane_table(bench);
  auto add = [&](std::string_view id, std::string_view run, std::string_view inbox = "in", std::string_view ns = "ns",
                 std::optional<std::string_view> correlation = std::nullopt) {
    NewProjectedLaneMessage m = lane_test_message(id, inbox, "conv", ns);
    m.run_id = run;
    // Falls back to the run, so a plain add produces a message that the page of its run contains.
    m.correlation_id = correlation.value_or(run);
    lane_project(bench, m);
  };
  for (std::string_view id : {"m1", "m2", "m3"}) add(id, "r1");
  add("m4", "r2");
  add("m5", "r1", "in2");
  add("m6", "r1", "in", "other");
  add("c1", "r2", "in", "ns", "r1");  // the run's correlation, another run
  add("c2", "r1", "in", "ns", "r2");  // the run, another correlation
  // Inbox "in" has numbered m1 to m4 as 1 to 4 and c1, c2 as 5 and 6, so these four get 7 to 10.
  // The updates below then set a, B and m8 to the same seq.
  for (std::string_view id : {"a", "B", "m8", "m9"}) add(id, "r1");
  lane_set(bench, "m2", "status='completed'");
  // Claimed messages are still open and stay in the pages; completed and dead-letter ones drop
  // out.
  lane_set(bench, "m3", "status='claimed', claimed_by='w'");
  lane_set(bench, "m9", "status='dead-letter'");
  // Three messages now share seq 7. m8 was created at 40 and comes first; a and B share second 50,
  // so their ids decide, and the byte of "B" (0x42) is smaller than that of "a" (0x61). A
  // locale-aware collation would turn those two round.
  lane_set(bench, "a", "seq=7, created_at=50");
  lane_set(bench, "B", "seq=7, created_at=50");
  lane_set(bench, "m8", "seq=7, created_at=40");

  // `after` is the place a page starts behind, itself excluded; without it the page starts at the
  // beginning. The three parts compare in the order seq, created_at, message_id, and a later part
  // counts only when the earlier ones are equal.
  auto page = [&](std::string_view run, std::optional<LaneMessagePlace> after, std::uint64_t limit) {
    return lane_ids(bench.store().transaction([&](UnitOfWork& uow) {
      return uow.run(store_op::ListOpenLaneMessagesPage{"ns", "in", std::string(run), after, limit});
    }));
  };
  const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(page("r1", std::nullopt, unbounded), (LaneIds{"m1", "m3", "m8", "B", "a"}));
  EXPECT_EQ(page("r1", std::nullopt, 2), (LaneIds{"m1", "m3"}));
  EXPECT_EQ(page("r1", std::nullopt, 0), LaneIds{});
  // Behind m3 with seq 3 come m8 and then B, both at 7; the limit leaves a for the next page.
  EXPECT_EQ(page("r1", LaneMessagePlace{3, 100, "m3"}, 2), (LaneIds{"m8", "B"}));
  EXPECT_EQ(page("r1", LaneMessagePlace{7, 50, "B"}, 2), LaneIds{"a"});
  EXPECT_EQ(page("r1", LaneMessagePlace{7, 50, "a"}, 2), LaneIds{});
  // A place that no stored message holds.
  EXPECT_EQ(page("r1", LaneMessagePlace{7, 45, "zz"}, unbounded), (LaneIds{"B", "a"}));
  // With seq and time equal, the id decides: "A" sorts before "B" in bytes, so both remaining
  // messages lie behind this place.
  EXPECT_EQ(page("r1", LaneMessagePlace{7, 50, "A"}, unbounded), (LaneIds{"B", "a"}));
  EXPECT_EQ(page("r2", std::nullopt, unbounded), LaneIds{"m4"});
  // An empty run matches no message, as none here has an empty run and correlation. It does not
  // mean "any run".
  EXPECT_EQ(page("", std::nullopt, unbounded), LaneIds{});

  // A walk one message a page, each from the last one's place, sees each once.
  LaneIds walked;
  std::optional<LaneMessagePlace> after;
  // Five messages need six rounds, the last one empty. The bound of ten ends the loop if a page
  // ever repeated a message; the comparison after it then fails instead of the test hanging.
  for (int guard = 0; guard < 10; ++guard) {
    auto one = bench.store().transaction([&](UnitOfWork& uow) {
      return uow.run(store_op::ListOpenLaneMessagesPage{"ns", "in", "r1", after, 1});
    });
    ASSERT_TRUE(one.has_value()) << one.error().display();
    if (one->empty()) break;
    const ProjectedLaneMessage& m = one->front();
    walked.push_back(m.message_id);
    // The place is made from the row's own keys, so the next page does not depend on that row
    // still being open or stored.
    after = LaneMessagePlace{m.seq, m.created_at, m.message_id};
  }
  EXPECT_EQ(walked, (LaneIds{"m1", "m3", "m8", "B", "a"}));

  // The count is the whole walk's length.
  const std::pair<std::string_view, std::uint64_t> counts[] = {{"r1", 5}, {"r2", 1}, {"", 0}, {"r3", 0}};
  // r2 counts m4 alone: c1 has the run but another correlation, c2 the correlation but another
  // run.
  for (const auto& [run, expected] : counts) {
    auto counted = bench.store().transaction([&](UnitOfWork& uow) {
      return uow.run(store_op::CountOpenRunLaneMessages{"ns", "in", std::string(run)});
    });
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    EXPECT_EQ(*counted, expected) << run;
  }
}

// The ids of a list that name stored messages, whatever their namespace and
// status, each once; ids are matched byte for byte, quotes, backslashes and
// commas included.
inline void run_present_lane_id_cases(LaneBench& bench) {
  // The third id holds a double quote, a backslash, a comma and braces, characters with a meaning
  // in JSON arrays and in PostgreSQL array literals. A store that passes the id list as one such
  // text has to escape them.
  clear_lane_table(bench);
  for (std::string_view id : {"m1", "m2", R"(q"\,{})"}) lane_project(bench, lane_test_message(id));
  lane_project(bench, lane_test_message("m3", "in", "conv", "other"));
  lane_set(bench, "m2", "status='completed'");
  // Sorts the answer because the test does not fix its order. An error is turned into a list that
  // no case expects, so it shows with its text in the comparison.
  auto present = [&](LaneIds ids) {
    auto found = bench.store().transaction(
        [&](UnitOfWork& uow) { return uow.run(store_op::ListPresentLaneMessageIds{std::move(ids)}); });
    return found ? sorted_lane_ids(*found) : LaneIds{"<error: " + found.error().display() + ">"};
  };
  // m1 is asked for twice and answered once; m2 counts although it is completed, and m3 although
  // it lies in another namespace. "M1" and "m1 " must not match, so neither case nor trailing
  // blanks may be ignored.
  EXPECT_EQ(present({"m1", "zz", "m2", "m3", "m1", "M1", "m1 "}), (LaneIds{"m1", "m2", "m3"}));
  // The other two entries are the beginnings of the stored id. They would appear if the list were
  // cut at the quote or the comma.
  EXPECT_EQ(present({R"(q"\,{})", R"(q"\)", "q"}), LaneIds{R"(q"\,{})"});
  EXPECT_EQ(present({"absent"}), LaneIds{});
  EXPECT_EQ(present({}), LaneIds{});
}

// ---------------------------------------------------------------------------
// Claims

// Which messages a claim takes, in the order it answers them.
inline void run_lane_claim_order_cases(LaneBench& bench) {
  clear_lane_table(bench);
  DatabaseStore& store = bench.store();
  {
    SCOPED_TRACE("seq decides, not created_at; the answer is the rows as the claim left them");
    // Creation times run against the numbering: m1 has seq 1 and time 300, m3 has seq 3 and time
    // 100. In the listing's order m3 would come first; the claim must start with m1.
    for (auto [id, created] : {std::pair{"m1", 300}, {"m2", 200}, {"m3", 100}}) {
      NewProjectedLaneMessage m = lane_test_message(id);
      m.created_at = created;
      m.payload_json = "{\"n\":1}";
      lane_project(bench, m);
    }
    // A claim must leave the retry count and the old error alone; these values let the checks
    // below see that.
    lane_set(bench, "m2", "retry_count=4, error_json='e'");
    auto result = store.run(store_op::ClaimProjectedLaneMessages{lane_claim_of("w1", 2)});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(lane_ids(*result), (LaneIds{"m1", "m2"}));
    for (const ProjectedLaneMessage& m : *result) {
      EXPECT_EQ(m.status, "claimed");
      EXPECT_EQ(m.claimed_by, "w1");
      ASSERT_TRUE(m.lease_until.has_value());
      EXPECT_TRUE(bench.lease_in_store_form(*m.lease_until));
      // The answer must be the rows after the update, lease included, so a worker need not read
      // its messages again.
      EXPECT_EQ(m, lane_get(bench, m.message_id));
    }
    // Guards the index below: if the claim had answered fewer rows, the access would be out of
    // bounds.
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[1].retry_count, 4);
    EXPECT_EQ((*result)[1].error_json, "e");
    EXPECT_EQ((*result)[1].payload_json, "{\"n\":1}");
    EXPECT_EQ(lane_get(bench, "m3").status, "pending");
    // A limit above the number of claimable messages is fine: w2 gets the one that is left, and w3
    // an empty answer without an error.
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w2", 5)), LaneIds{"m3"});
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w3", 5)), LaneIds{});
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("ties in seq and time go by the bytes of the id");
    // Stored in an order that is not the expected one. In bytes the ids sort as "Z" (0x5A), "a",
    // "ab", "b" and the accented letter (0xC3 first); a language collation would place "Z" and the
    // accented letter elsewhere.
    for (const char* id : {"b", "\xc3\xa9", "ab", "Z", "a"}) lane_project(bench, lane_test_message(id));
    // Without a WHERE it touches each row, which is wanted here: equal seq and time leave the id
    // as the one key that differs.
    bench.sql("UPDATE {projected_lane_messages} SET seq=7, created_at=1");
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w", 3)), (LaneIds{"Z", "a", "ab"}));
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w", 3)), (LaneIds{"b", "\xc3\xa9"}));
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("messages not claimable now do not hide later ones");
    // The two messages that cannot be claimed get seq 1 and 2, ahead of the ready ones at 3 and 4.
    // A store that took the first rows by seq and then dropped the unfit ones would answer nothing
    // for a limit of 1.
    for (const char* id : {"future", "leased", "ready1", "ready2"}) lane_project(bench, lane_test_message(id));
    bench.due_later("future");
    bench.claim("leased", "other", TestLease::kLive);
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w", 1)), LaneIds{"ready1"});
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w", 2)), LaneIds{"ready2"});
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w", 2)), LaneIds{});
    EXPECT_EQ(lane_get(bench, "leased").claimed_by, "other");
    EXPECT_EQ(lane_get(bench, "future").status, "pending");
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("only pending and claimed messages are candidates");
    // The last two are near misses of the open words, one by case and one by a trailing blank. The
    // status must be compared exactly.
    const LaneIds closed = {"completed", "failed", "cancelled", "dead-letter", "Pending", "claimed "};
    for (const std::string& status : closed) {
      NewProjectedLaneMessage m = lane_test_message(status);
      m.status = status;
      lane_project(bench, m);
    }
    // Tried by id as well as through the whole inbox, since a claim by id may run another
    // statement and must apply the same status condition.
    LaneMessageClaimFilter named = lane_claim_of("w", 10);
    named.message_ids = closed;
    EXPECT_EQ(lane_claimed(bench, named), LaneIds{});
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("w", 10)), LaneIds{});
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("a running lease is kept from its own claimer; one that ran out is taken over");
    lane_project(bench, lane_test_message("m1"));
    lane_project(bench, lane_test_message("m2"));
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("a", 1)), LaneIds{"m1"});
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("a", 1)), LaneIds{"m2"});
    // The claimer already holds both messages, and asking again does not hand them out a second
    // time, so a worker cannot renew a lease by claiming.
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("a", 5)), LaneIds{});
    // m1's lease is now over, while m2 keeps its sixty seconds. The claim by "b" may therefore
    // take m1 alone, even with a limit of 5.
    bench.claim("m1", "a", TestLease::kRanOut);
    lane_set(bench, "m1", "retry_count=2");
    auto taken = store.run(store_op::ClaimProjectedLaneMessages{lane_claim_of("b", 5)});
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    ASSERT_EQ(lane_ids(*taken), LaneIds{"m1"});
    EXPECT_EQ((*taken)[0].claimed_by, "b");
    // Taking over a message is not counted as a retry; only a requeue raises the count.
    EXPECT_EQ((*taken)[0].retry_count, 2);
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("a pending message that kept its claimer is claimable by another");
    lane_project(bench, lane_test_message("m1"));
    bench.claim("m1", "a", TestLease::kLive);
    // The plain status update to "pending" leaves the claimer and the running lease in the row.
    // The next claim must still take it, because a lease holds a message only while its status is
    // "claimed".
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "pending", std::nullopt}));
    EXPECT_EQ(lane_get(bench, "m1").claimed_by, "a");
    EXPECT_EQ(lane_claimed(bench, lane_claim_of("b", 1)), LaneIds{"m1"});
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("a byte budget stops after the message that reaches it and touches none after it");
    // Each message counts its payload and ids (the bytes of each text, none
    // for NULL) and the budget's per-message bytes.
    const std::pair<const char*, std::optional<std::string>> messages[] = {
        {"m1", std::string(90, ' ') + "{}"}, {"m2", std::nullopt}, {"m3", "{\"n\":\"\xc3\xa9\"}"}, {"m4", "{}"}};
    for (const auto& [id, payload] : messages) {
      NewProjectedLaneMessage m = lane_test_message(id);
      m.payload_json = payload;
      m.run_id = "r";
      m.step_id = "s";
      lane_project(bench, m);
    }
    // The 96 bytes are 92 of payload, 2 of message id and 1 each of run and step. m2 without a
    // payload keeps the 4 bytes of its ids.
    EXPECT_EQ(lane_claim_bytes(lane_get(bench, "m1")), 96u);
    EXPECT_EQ(lane_claim_bytes(lane_get(bench, "m2")), 4u);
    EXPECT_EQ(lane_claim_bytes(lane_get(bench, "m3")), 14u);  // "é" is two bytes
    LaneMessageClaimFilter budgeted = lane_claim_of("w", 10);
    // The budget is 121. m1 costs 96 + 10 = 106 and m2 costs 4 + 10 = 14, together 120, one short
    // of it, so m3 is still taken. Its 14 + 10 bring the sum to 144, and the claim stops there.
    // With a budget of 120 it would end after m2.
    budgeted.byte_budget = LaneClaimByteBudget{.bytes = 96 + 10 + 4 + 10 + 1, .per_message = 10};
    EXPECT_EQ(lane_claimed(bench, budgeted), (LaneIds{"m1", "m2", "m3"}));
    // Not just left out of the answer: the row itself must be unclaimed, or m4 would be locked
    // until a lease nobody knows of ran out.
    EXPECT_EQ(lane_get(bench, "m4").status, "pending");
    EXPECT_EQ(lane_get(bench, "m4").claimed_by, std::nullopt);
    // Zero takes nothing, while a budget of 1 takes one message of any size, as the sum is
    // compared before each further message. A positive budget can thus never starve a large
    // message.
    budgeted.byte_budget->bytes = 0;
    EXPECT_EQ(lane_claimed(bench, budgeted), LaneIds{});
    budgeted.byte_budget->bytes = 1;  // the first, however large
    EXPECT_EQ(lane_claimed(bench, budgeted), LaneIds{"m4"});
  }
  clear_lane_table(bench);
  {
    SCOPED_TRACE("a run's claim, then any claim, in one transaction");
    lane_project(bench, lane_test_message("plain"));
    NewProjectedLaneMessage of_run = lane_test_message("of run");
    of_run.run_id = "r1";
    lane_project(bench, of_run);
    auto done = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<LaneIds> {
      // The run's message has the higher seq, so a claim that ignored the run would answer "plain"
      // as well.
      LaneMessageClaimFilter run_filter = lane_claim_of("w", 5);
      run_filter.run_id = "r1";
      auto for_run = uow.run(store_op::ClaimProjectedLaneMessages{run_filter});
      if (!for_run) return std::unexpected(std::move(for_run.error()));
      EXPECT_EQ(lane_ids(*for_run), LaneIds{"of run"});
      // Sees the first claim's writes in the same transaction: "of run" is claimed by now and must
      // not be answered again.
      auto any = uow.run(store_op::ClaimProjectedLaneMessages{lane_claim_of("w", 5)});
      if (!any) return std::unexpected(std::move(any.error()));
      return lane_ids(*any);
    });
    EXPECT_EQ(done, LaneIds{"plain"});
  }
}

// One claim with optional conditions over the messages below, rolled back
// after; the claimed ids in any order.
struct LaneClaimConditionCase {
  std::string name{};
  // Changes a claim of inbox "in" in namespace "ns" that has a limit of 10 and no other condition.
  std::function<void(LaneMessageClaimFilter&)> edit{};
  LaneIds expected{};
};

inline const std::vector<LaneClaimConditionCase>& lane_claim_condition_cases() {
  using V = LaneIds;
  // Conditions join with AND: run1 is asked for in the "every" case but has another run. An id
  // list that is given but empty takes nothing, unlike one that is not given. Among the quoted
  // ids, the empty text is a real id and "NULL" is plain text; both get lost if a list is written
  // into an array literal without quotes.
  static const std::vector<LaneClaimConditionCase> cases = {
      {"run", [](auto& f) { f.run_id = "r1"; }, {"run1"}},
      {"unknown run", [](auto& f) { f.run_id = "r9"; }, {}},
      {"type", [](auto& f) { f.msg_type = "note"; }, {"note"}},
      {"recipient", [](auto& f) { f.recipient_id = "boss"; }, {"boss"}},
      {"type and run", [](auto& f) { f.msg_type = "note", f.run_id = "r1"; }, {}},
      {"an empty id list", [](auto& f) { f.message_ids = V{}; }, {}},
      {"ids elsewhere or unknown", [](auto& f) { f.message_ids = V{"other inbox", "other namespace", "nope"}; }, {}},
      {"ids that need quoting, duplicates once",
       [](auto& f) { f.message_ids = V{"c\\d,{e}", "a\"b", "", "a\"b", "NULL"}; },
       {"a\"b", "c\\d,{e}", "", "NULL"}},
      {"ids and a run", [](auto& f) { f.message_ids = V{"run1", "run2", "plain"}, f.run_id = "r2"; }, {"run2"}},
      {"every condition at once",
       [](auto& f) {
         f.message_ids = V{"every", "run1", "plain"}, f.run_id = "r3", f.msg_type = "alert", f.recipient_id = "ops";
       },
       {"every"}},
      {"every condition, one missing",
       [](auto& f) {
         f.message_ids = V{"every", "run1", "plain"}, f.run_id = "r3", f.msg_type = "alert", f.recipient_id = "boss";
       },
       {}},
      {"none: the whole inbox",
       [](auto&) {},
       {"plain", "run1", "run2", "note", "boss", "every", "a\"b", "c\\d,{e}", "", "NULL"}},
  };
  return cases;
}

inline void run_lane_claim_condition_cases(LaneBench& bench) {
  clear_lane_table(bench);
  const auto add = [&](std::string_view id, const std::function<void(NewProjectedLaneMessage&)>& edit) {
    NewProjectedLaneMessage m = lane_test_message(id);
    edit(m);
    lane_project(bench, m);
  };
  add("plain", [](auto&) {});
  add("run1", [](auto& m) { m.run_id = "r1"; });
  add("run2", [](auto& m) { m.run_id = "r2"; });
  add("note", [](auto& m) { m.msg_type = "note"; });
  add("boss", [](auto& m) { m.recipient_id = "boss"; });
  add("every", [](auto& m) { m.run_id = "r3", m.msg_type = "alert", m.recipient_id = "ops"; });
  add("a\"b", [](auto&) {});
  add("c\\d,{e}", [](auto&) {});
  add("", [](auto&) {});
  add("NULL", [](auto&) {});
  // These two would match by id alone. They show that a claim by id stays inside the filter's
  // namespace and inbox.
  add("other inbox", [](auto& m) { m.inbox_id = "in2"; });
  add("other namespace", [](auto& m) { m.namespace_name = "ns2"; });
  for (const LaneClaimConditionCase& c : lane_claim_condition_cases()) {
    SCOPED_TRACE(c.name);
    // The limit equals the ten messages stored in this inbox and namespace, so the case without
    // conditions gets them all. Another message in the inbox needs a higher limit here.
    LaneMessageClaimFilter filter = lane_claim_of("w", 10);
    c.edit(filter);
    // Returned on purpose to roll the claim back. Each case then finds the same pending messages,
    // whatever the cases before it claimed.
    const DatabaseError undo(bench.store().backend(), DatabaseError::TransactionAborted{"undo"});
    auto done = bench.store().write_transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
      auto result = uow.run(store_op::ClaimProjectedLaneMessages{filter});
      if (!result) return std::unexpected(std::move(result.error()));
      // Checked inside the transaction, since the claim is undone afterwards. Both sides are
      // sorted because the order of claims is covered by its own runner.
      EXPECT_EQ(sorted_lane_ids(lane_ids(*result)), sorted_lane_ids(c.expected));
      return std::unexpected(undo);  // keep the inbox as it was
    });
    ASSERT_FALSE(done.has_value());
    // The transaction must fail with the error returned above. Any other text means that the claim
    // itself or the transaction went wrong.
    EXPECT_EQ(done.error().display(), undo.display());
  }
}

// ---------------------------------------------------------------------------
// Settlements and updates

// m1 claimed by "a" with a live lease, a retry count, an error and links.
inline ProjectedLaneMessage claim_lane_settlement_message(LaneBench& bench) {
  // Called again before each case on the same row, so it must undo what the last settlement did:
  // the claim sets status, claimer and lease, and the assignments put back the retry count, due
  // time, error and links. An operation that changes a further column needs that column added
  // here.
  bench.claim("m1", "a", TestLease::kLive);
  lane_set(bench, "m1",
           "retry_count=3, available_at=7, error_json='old', prev_message_id='p', next_message_id='n', "
           "inbox_tail_message_id='it', conversation_tail_message_id='ct'");
  // Read back after both writes, so callers get the lease in the form the store keeps it and can
  // compare whole rows.
  return lane_get(bench, "m1");
}

// A settlement of m1 as claimed above, asked by `claimer`.
using LaneSettle = std::function<DatabaseResult<void>(DatabaseStore&, const std::string& claimer)>;

// The three ways to end a claim, with the claimer left open, so each guard is tried on all of
// them. The error "new" differs from the stored "old", so a settlement that should have changed
// nothing would show in the row.
inline const std::vector<std::pair<std::string, LaneSettle>>& lane_settlements() {
  static const std::vector<std::pair<std::string, LaneSettle>> settlements = {
      {"ack", [](DatabaseStore& s, const std::string& c) { return s.run(store_op::AckProjectedLaneMessage{"m1", c}); }},
      {"requeue",
       [](DatabaseStore& s, const std::string& c) {
         return s.run(store_op::RequeueProjectedLaneMessage{"m1", c, "new", 5});
       }},
      {"dead-letter",
       [](DatabaseStore& s, const std::string& c) {
         return s.run(store_op::DeadLetterProjectedLaneMessage{"m1", c, "new"});
       }},
  };
  return settlements;
}

// One settlement by the claimer of m1, then m1: the claim is over, the
// rest as the case changes it from the claimed row.
struct LaneSettlementCase {
  std::string name{};
  // Settles m1 as its claimer "a", so the guard on the claimer lets it through.
  std::function<DatabaseResult<void>(DatabaseStore&)> settle{};
  // States just the difference from the claimed row; the runner clears claimer and lease for every
  // case.
  std::function<void(ProjectedLaneMessage&)> expect{};
};

inline const std::vector<LaneSettlementCase>& lane_settlement_cases() {
  // An absent error keeps "old", while an empty text replaces it. A requeue raises the retry count
  // from 3 to 4 and the other two leave it at 3. The delay may be 0 or negative: -100 is accepted
  // like the rest.
  static const std::vector<LaneSettlementCase> cases = {
      {"ack", [](DatabaseStore& s) { return s.run(store_op::AckProjectedLaneMessage{"m1", "a"}); },
       [](auto& m) { m.status = "completed"; }},
      {"dead-letter keeps the error",
       [](DatabaseStore& s) { return s.run(store_op::DeadLetterProjectedLaneMessage{"m1", "a", std::nullopt}); },
       [](auto& m) { m.status = "dead-letter"; }},
      {"dead-letter with an empty error",
       [](DatabaseStore& s) { return s.run(store_op::DeadLetterProjectedLaneMessage{"m1", "a", ""}); },
       [](auto& m) { m.status = "dead-letter", m.error_json = ""; }},
      {"dead-letter with an error",
       [](DatabaseStore& s) { return s.run(store_op::DeadLetterProjectedLaneMessage{"m1", "a", R"({"e":1})"}); },
       [](auto& m) { m.status = "dead-letter", m.error_json = R"({"e":1})"; }},
      // The due time follows each store's clock: not compared here.
      {"requeue counts a retry and keeps the error and links",
       [](DatabaseStore& s) { return s.run(store_op::RequeueProjectedLaneMessage{"m1", "a", std::nullopt, 30}); },
       [](auto& m) { m.status = "pending", m.retry_count = 4; }},
      {"requeue with an error replaces it",
       [](DatabaseStore& s) { return s.run(store_op::RequeueProjectedLaneMessage{"m1", "a", R"({"err":1})", 0}); },
       [](auto& m) { m.status = "pending", m.retry_count = 4, m.error_json = R"({"err":1})"; }},
      {"requeue with an empty error",
       [](DatabaseStore& s) { return s.run(store_op::RequeueProjectedLaneMessage{"m1", "a", "", -100}); },
       [](auto& m) { m.status = "pending", m.retry_count = 4, m.error_json = ""; }},
  };
  return cases;
}

inline void run_lane_settlement_cases(LaneBench& bench) {
  clear_lane_table(bench);
  lane_project(bench, lane_test_message("m1"));
  for (const LaneSettlementCase& c : lane_settlement_cases()) {
    SCOPED_TRACE(c.name);
    // Serves as the expected row, then takes on the changes: first the end of the claim, then
    // those of the case.
    ProjectedLaneMessage expected = claim_lane_settlement_message(bench);
    auto settled = c.settle(bench.store());
    ASSERT_TRUE(settled.has_value()) << settled.error().display();
    ProjectedLaneMessage after = lane_get(bench, "m1");
    expected.claimed_by.reset();
    expected.lease_until.reset();
    c.expect(expected);
    // A requeue computes the due time from the store's clock, so the value read is copied over.
    // For the other settlements available_at is compared and must still be 7.
    if (expected.status == "pending") expected.available_at = after.available_at;
    EXPECT_EQ(after, expected);
  }
}

// Settlements that change nothing: another claimer, a final message, a
// message that does not exist. And those that pass without a claim.
inline void run_lane_settlement_guard_cases(LaneBench& bench) {
  clear_lane_table(bench);
  DatabaseStore& store = bench.store();
  lane_project(bench, lane_test_message("m1"));
  for (const auto& [name, settle] : lane_settlements()) {
    SCOPED_TRACE(name);
    // Another claimer (also one differing only in case, or empty).
    for (const std::string other : {"b", "A", ""}) {
      const ProjectedLaneMessage before = claim_lane_settlement_message(bench);
      // A settlement that does not apply is no error: a worker that lost its message gets success
      // and has to read the row to learn that nothing changed.
      ASSERT_TRUE(settle(store, other).has_value()) << other;
      EXPECT_EQ(lane_get(bench, "m1"), before) << "claimer '" << other << "'";
    }
    // A final status, whoever asks.
    for (const char* status : {"completed", "failed", "cancelled", "dead-letter"}) {
      // The claimer stays "a" with a live lease under the final status, so when the settlement by
      // "a" changes nothing, it is the status that stops it and not the claimer.
      claim_lane_settlement_message(bench);
      lane_set(bench, "m1", std::string("status='") + status + "'");
      const ProjectedLaneMessage final_message = lane_get(bench, "m1");
      ASSERT_TRUE(settle(store, "a").has_value());
      EXPECT_EQ(lane_get(bench, "m1"), final_message) << status;
    }
  }
  {
    SCOPED_TRACE("no such message: nothing changes, no error");
    // The whole table is compared, so an update that lost its condition on the id would show on
    // the m1 that is stored here.
    const std::vector<ProjectedLaneMessage> before = lane_all(bench);
    EXPECT_TRUE(store.run(store_op::AckProjectedLaneMessage{"nope", "a"}).has_value());
    EXPECT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"nope", "a", std::nullopt, 1}).has_value());
    EXPECT_TRUE(store.run(store_op::DeadLetterProjectedLaneMessage{"nope", "a", "e"}).has_value());
    EXPECT_TRUE(store.run(store_op::UpdateProjectedLaneMessageLinks{"nope", std::nullopt, "x", std::nullopt,
                                                                     std::nullopt})
                    .has_value());
    EXPECT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"nope", "completed", std::nullopt}).has_value());
    EXPECT_EQ(lane_all(bench), before);
  }
  {
    SCOPED_TRACE("an open message never claimed settles for any claimer text");
    lane_project(bench, lane_test_message("m2"));
    // The claimer is compared only where the row has one. m2 has none, so any text passes.
    ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m2", "anyone"}));
    EXPECT_EQ(lane_get(bench, "m2").status, "completed");
    lane_project(bench, lane_test_message("m3"));
    // Settlements exclude the final words rather than list the open ones: an unknown status is
    // accepted here, whereas a claim takes none but "pending" and "claimed".
    lane_set(bench, "m3", "status='parked'");  // a word no operation writes is open too
    ASSERT_TRUE(store.run(store_op::DeadLetterProjectedLaneMessage{"m3", "x", std::nullopt}));
    EXPECT_EQ(lane_get(bench, "m3").status, "dead-letter");
    lane_project(bench, lane_test_message("m4"));
    ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m4", "anyone", std::nullopt, 0}));
    EXPECT_EQ(lane_get(bench, "m4").status, "pending");
    // The retry is counted although nobody had claimed the message: it goes from 0 to 1.
    EXPECT_EQ(lane_get(bench, "m4").retry_count, 1);
  }
  {
    SCOPED_TRACE("the lease is not looked at");
    claim_lane_settlement_message(bench);
    // Writes the same claimer with a lease that is over. As long as no other worker has taken the
    // message, its claimer may still settle it.
    bench.claim("m1", "a", TestLease::kRanOut);
    ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m1", "a"}));
    EXPECT_EQ(lane_get(bench, "m1").status, "completed");
  }
}

// One plain status update of m1 as claimed above: three words end the claim.
struct LaneStatusCase {
  std::string status{};
  // True when the update also removes claimer and lease from the row.
  bool clears = false;
};

// Plain "dead-letter" keeps the claimer and lease, unlike the dead-letter settlement, which
// removes them. "Completed" with a capital is just another word and ends nothing.
inline const std::vector<LaneStatusCase>& lane_status_cases() {
  static const std::vector<LaneStatusCase> cases = {
      {"completed", true},   {"failed", true},  {"cancelled", true},  {"dead-letter", false},
      {"pending", false},    {"claimed", false}, {"Completed", false}, {"anything", false},
  };
  return cases;
}

inline void run_lane_update_cases(LaneBench& bench) {
  clear_lane_table(bench);
  DatabaseStore& store = bench.store();
  lane_project(bench, lane_test_message("m1"));
  for (const LaneStatusCase& c : lane_status_cases()) {
    SCOPED_TRACE(c.status);
    ProjectedLaneMessage expected = claim_lane_settlement_message(bench);
    // The absent error must leave "old" in place. Since the whole row is compared, the retry
    // count, due time and links have to stay too.
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", c.status, std::nullopt}));
    expected.status = c.status;
    if (c.clears) {
      expected.claimed_by.reset();
      expected.lease_until.reset();
    }
    EXPECT_EQ(lane_get(bench, "m1"), expected);
  }
  {
    SCOPED_TRACE("a final message can be set back; an error text replaces, also an empty one");
    lane_set(bench, "m1", "status='dead-letter'");
    // No guard on the current status, in contrast to the settlements: this update reopens a
    // message that had reached a final one.
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "pending", ""}));
    EXPECT_EQ(lane_get(bench, "m1").status, "pending");
    EXPECT_EQ(lane_get(bench, "m1").error_json, "");
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "pending", "{\"e\":1}"}));
    EXPECT_EQ(lane_get(bench, "m1").error_json, "{\"e\":1}");
  }
  {
    SCOPED_TRACE("links are written all four, without a guard");
    // The claim and the final status set the scene: neither may stop a link update, and the update
    // must not end the claim.
    claim_lane_settlement_message(bench);
    lane_set(bench, "m1", "status='completed'");
    // An absent link is written as NULL and does not mean "keep the old one", as an absent error
    // does. A caller that wants to change one link has to pass the other three as they stand.
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageLinks{"m1", std::nullopt, "m2", std::nullopt,
                                                                    std::nullopt}));
    ProjectedLaneMessage after = lane_get(bench, "m1");
    EXPECT_FALSE(after.prev_message_id.has_value());
    EXPECT_EQ(after.next_message_id, "m2");
    EXPECT_FALSE(after.inbox_tail_message_id.has_value());
    EXPECT_FALSE(after.conversation_tail_message_id.has_value());
    EXPECT_EQ(after.claimed_by, "a");
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageLinks{"m1", "", "b", "c", "d"}));
    after = lane_get(bench, "m1");
    EXPECT_EQ(after.prev_message_id, "");
    EXPECT_EQ(after.next_message_id, "b");
    EXPECT_EQ(after.inbox_tail_message_id, "c");
    EXPECT_EQ(after.conversation_tail_message_id, "d");
  }
  {
    SCOPED_TRACE("a payload update needs exactly one row; its refusal leaves the transaction usable");
    ProjectedLaneMessage expected = claim_lane_settlement_message(bench);
    lane_set(bench, "m1", "status='completed'");
    // Holds a double quote and a backslash, which the message of the conflict shows escaped inside
    // its quotes.
    const std::string missing_id = "no \"such\\ id";
    const DatabaseError conflict(
        store.backend(),
        DatabaseError::RecordedRuntimeConflict{"lane message \"no \\\"such\\\\ id\" payload update matched 0 rows"});
    // The first update succeeds, the second matches no row and is refused, and a third operation
    // still runs. The commit must keep the first update, which the comparison after the
    // transaction confirms.
    auto done = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<std::uint64_t> {
      if (auto updated = uow.run(store_op::UpdateProjectedLaneMessagePayload{"m1", "not json"}); !updated) {
        return std::unexpected(std::move(updated.error()));
      }
      // The one update here that reports a missing message. Status, link and settlement calls with
      // an unknown id succeed and change nothing.
      auto missing = uow.run(store_op::UpdateProjectedLaneMessagePayload{missing_id, "{}"});
      EXPECT_FALSE(missing.has_value());
      if (!missing) {
        EXPECT_EQ(missing.error().index(), conflict.index());
        EXPECT_EQ(missing.error().display(), conflict.display());
      }
      // No message lies in that namespace, so it deletes none; it is there to run a statement
      // after the refusal and to give the transaction its value.
      return uow.run(store_op::ClearProjectedLaneMessages{"elsewhere"});
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    // The row was final during the update, and its payload changed all the same, to a text that is
    // not JSON. This operation checks neither the status nor the text.
    expected.status = "completed";
    expected.payload_json = "not json";
    EXPECT_EQ(lane_get(bench, "m1"), expected);
    ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessagePayload{"m1", R"({"p":2})"}));
    EXPECT_EQ(lane_get(bench, "m1").payload_json, R"({"p":2})");
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_LANE_MESSAGE_TESTING_H_
