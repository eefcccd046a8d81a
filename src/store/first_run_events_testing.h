// Test support for the store component: the cases of ListFirstServerRunEvents
// that the tests of both stores run against a real database. Every answer
// must equal ListServerRunEvents with after_seq 0 called for each id in turn
// (the per-run loop it replaces); a few answers are also spelled out, so
// that a store whose operation is that loop is checked too. Header-only;
// for tests.
#ifndef MARNIVOLE_STORE_FIRST_RUN_EVENTS_TESTING_H_
#define MARNIVOLE_STORE_FIRST_RUN_EVENTS_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/store_operations.h"

namespace marnivole::testing {

// Appends the fixture's events to `store` (which must hold no events of
// these run ids) and checks every case.
inline void expect_first_run_events_equal_per_run_loop(DatabaseStore& store) {
  // Ids that an array literal or a text comparison could get wrong.
  const std::vector<std::string> odd = {"", "NULL", "q\"u\\o,te {x}", " padded ", "\xc3\xbc-run"};
  // Events appended round-robin over the runs, so that the runs' seqs
  // interleave: "a" gets 5, "b" 1, each odd id 2, "d" 3; "c" gets none.
  const std::vector<std::pair<std::string, int>> counts = {{"a", 5}, {"b", 1}, {"d", 3}, {odd[0], 2}, {odd[1], 2},
                                                           {odd[2], 2}, {odd[3], 2}, {odd[4], 2}};
  std::map<std::string, std::vector<std::int64_t>> seqs;
  for (int round = 0; round < 5; ++round) {
    for (const auto& [run, count] : counts) {
      if (round >= count) continue;
      auto appended = store.run(store_op::AppendServerRunEvent{
          .run_id = run, .event_type = "step", .payload_json = "{\"round\":" + std::to_string(round) + "}"});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
      seqs[run].push_back(appended->seq);
    }
  }

  auto first = [&](std::vector<std::string> ids, std::uint64_t limit) {
    auto events = store.run(store_op::ListFirstServerRunEvents{.run_ids = std::move(ids), .limit = limit});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    return events.value_or(std::vector<ServerRunEvent>());
  };
  auto per_run_loop = [&](const std::vector<std::string>& ids, std::uint64_t limit) {
    std::vector<ServerRunEvent> out;
    for (const std::string& id : ids) {
      auto events = store.run(store_op::ListServerRunEvents{.run_id = id, .after_seq = 0, .limit = limit});
      EXPECT_TRUE(events.has_value()) << events.error().display();
      if (events) out.insert(out.end(), events->begin(), events->end());
    }
    return out;
  };
  auto seqs_of = [](const std::vector<ServerRunEvent>& events) {
    std::vector<std::int64_t> out;
    for (const ServerRunEvent& event : events) out.push_back(event.seq);
    return out;
  };

  std::vector<std::string> all = {"a", "b", "c", "d"};
  all.insert(all.end(), odd.begin(), odd.end());
  const std::vector<std::vector<std::string>> id_lists = {
      {},
      {"a"},
      {"c"},
      {"missing"},
      {"d", "a"},  // not the order of creation
      {"a", "a"},  // a repeated id adds its events again
      {"b", "missing", "c", "d"},
      odd,
      all,
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kAboveBigint = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  const std::vector<std::uint64_t> limits = {0, 1, 2, 3, 5, 6, 200, 10000, kAboveBigint, kMax};
  for (const auto& ids : id_lists) {
    for (std::uint64_t limit : limits) {
      SCOPED_TRACE(::testing::Message() << "ids " << ::testing::PrintToString(ids) << " limit " << limit);
      EXPECT_EQ(first(ids, limit), per_run_loop(ids, limit));
    }
  }

  using S = std::vector<std::int64_t>;
  const S& a = seqs["a"];
  const S& d = seqs["d"];
  EXPECT_EQ(seqs_of(first({"d", "a"}, 2)), (S{d[0], d[1], a[0], a[1]}));
  EXPECT_EQ(seqs_of(first({"a", "a"}, 1)), (S{a[0], a[0]}));
  EXPECT_EQ(seqs_of(first({"a", "c", "b"}, kMax)), (S{a[0], a[1], a[2], a[3], a[4], seqs["b"][0]}));
  EXPECT_EQ(seqs_of(first(odd, 1)), (S{seqs[odd[0]][0], seqs[odd[1]][0], seqs[odd[2]][0], seqs[odd[3]][0],
                                       seqs[odd[4]][0]}));
  EXPECT_EQ(seqs_of(first(all, 0)), S{});
  // Whole events, not only their seqs.
  const std::vector<ServerRunEvent> b = first({"b"}, 1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].run_id, "b");
  EXPECT_EQ(b[0].event_type, "step");
  EXPECT_EQ(b[0].payload_json, "{\"round\":0}");
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_FIRST_RUN_EVENTS_TESTING_H_
