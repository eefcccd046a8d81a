// The strict replay cursor advance every database store answers alike, as
// one table of steps each backend's test executable runs on a fresh store of
// its own (namespaces "empty" and "ns"). The backend says how many cursor
// rows its table holds. Header-only; for tests.
#ifndef MARNIVOLE_STORE_REPLAY_CURSOR_TESTING_H_
#define MARNIVOLE_STORE_REPLAY_CURSOR_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store_operations.h"

namespace marnivole::testing {

struct CursorAdvanceStep {
  std::string consumer;
  std::int64_t target;
  std::string error;  // the whole display; empty: accepted
};

// Runs each step as a strict advance in namespace ns.
inline void run_cursor_advance_steps(DatabaseStore& store, const std::string& ns,
                                     const std::vector<CursorAdvanceStep>& steps) {
  for (const CursorAdvanceStep& step : steps) {
    SCOPED_TRACE(step.consumer + " to " + std::to_string(step.target));
    auto advanced = store.run(store_op::StrictCursorAdvance{ns, step.consumer, step.target});
    if (step.error.empty()) {
      ASSERT_TRUE(advanced) << advanced.error().display();
      EXPECT_EQ(*advanced, (ReplayCursor{ns, step.consumer, step.target}));
      EXPECT_EQ(store.run(store_op::CursorGet{ns, step.consumer}).value().last_seq, step.target);
    } else {
      ASSERT_FALSE(advanced);
      EXPECT_TRUE(advanced.error().is<DatabaseError::Store>());
      EXPECT_EQ(advanced.error().display(), step.error);
    }
  }
}

inline void run_strict_advance_cases(DatabaseStore& store, const std::function<std::int64_t()>& cursor_rows) {
  // No events and no row: reading creates none; 0 is accepted and makes the
  // row; anything above 0 is out of range, anything below regresses from 0.
  EXPECT_EQ(store.run(store_op::CursorGet{"empty", "c"}).value(), (ReplayCursor{"empty", "c", 0}));
  EXPECT_EQ(cursor_rows(), 0);
  run_cursor_advance_steps(store, "empty",
                           {{"c", 0, ""},
                            {"d", -1, "replay cursor cannot regress from 0 to -1"},
                            {"d", 1, "replay cursor 1 exceeds latest event sequence 0"}});
  EXPECT_EQ(cursor_rows(), 1);

  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(store.run(store_op::RawAppend{"ns", "ns-" + std::to_string(i), "k", "i", "ADD", "{}"}));
  }
  ASSERT_TRUE(store.run(store_op::LegacyCursorSet{"ns", "c", 3}));
  // The range check comes before the regression check; the current
  // position is accepted again.
  run_cursor_advance_steps(store, "ns",
                           {{"c", 11, "replay cursor 11 exceeds latest event sequence 10"},
                            {"c", 2, "replay cursor cannot regress from 3 to 2"},
                            {"c", 7, ""},
                            {"c", 7, ""},
                            {"c", 10, ""},
                            {"c", 9, "replay cursor cannot regress from 10 to 9"},
                            {"fresh", 4, ""}});  // from no row

  // An unchecked set above the log: lower targets regress, higher ones are
  // out of range. After an unchecked negative set, 0 is an advance.
  ASSERT_TRUE(store.run(store_op::LegacyCursorSet{"ns", "high", 100}));
  EXPECT_EQ(store.run(store_op::CursorGet{"ns", "high"}).value().last_seq, 100);
  ASSERT_TRUE(store.run(store_op::LegacyCursorSet{"ns", "neg", -3}));
  run_cursor_advance_steps(store, "ns",
                           {{"high", 5, "replay cursor cannot regress from 100 to 5"},
                            {"high", 11, "replay cursor 11 exceeds latest event sequence 10"},
                            {"neg", 0, ""}});

  // A cursor beyond the events left after a prune: the range check wins.
  EXPECT_EQ(store.run(store_op::PruneEntityEventsAfter{"ns", 5}), 5u);
  EXPECT_EQ(store.run(store_op::LatestRetainedEventSeq{"ns"}), 5);
  run_cursor_advance_steps(store, "ns",
                           {{"c", 7, "replay cursor 7 exceeds latest event sequence 5"},
                            {"c", 5, "replay cursor cannot regress from 10 to 5"}});
  // Everything pruned: the latest retained sequence is 0 again.
  EXPECT_EQ(store.run(store_op::PruneEntityEventsAfter{"ns", 0}), 5u);
  EXPECT_EQ(store.run(store_op::LatestRetainedEventSeq{"ns"}), 0);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_REPLAY_CURSOR_TESTING_H_
