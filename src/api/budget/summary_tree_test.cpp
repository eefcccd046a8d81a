#include "api/budget/summary_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <random>

namespace marnivole {
namespace summary_tree_test {

// Values summed up by their least: the first entry whose value is at most a
// bound.
struct Least {
  static int of(int value) { return value; }
  static int join(int low, int high) { return std::min(low, high); }
};
using Tree = SummaryTree<int, int, int, Least>;

std::optional<int> first_at_most(const Tree& tree, int most, std::optional<int> after = std::nullopt) {
  const Tree::Entry* found = tree.first([most](int least) { return least <= most; }, after ? &*after : nullptr);
  if (found == nullptr) return std::nullopt;
  return found->key;
}

TEST(SummaryTree, FindsTheFirstEntryAfterAKeyWhoseValuePasses) {
  Tree tree;
  for (const auto& [key, value] : {std::pair{10, 50}, {20, 5}, {30, 40}, {40, 5}, {50, 1}}) tree.insert(key, value);
  const struct {
    int most;
    std::optional<int> after;
    std::optional<int> first;
  } cases[] = {
      {5, std::nullopt, 20}, {5, 20, 40}, {5, 45, 50}, {45, std::nullopt, 20},
      {0, std::nullopt, std::nullopt}, {100, 50, std::nullopt}, {100, 5, 10}, {40, 20, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_at_most(tree, c.most, c.after), c.first) << c.most << " after " << c.after.value_or(-1);
  }
  EXPECT_TRUE(tree.erase(20));
  EXPECT_FALSE(tree.erase(20));
  EXPECT_EQ(first_at_most(tree, 5), 40);
  EXPECT_EQ(tree.size(), 4u);
  // Cleared, it holds nothing, and takes keys as a new one does.
  tree.clear();
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(first_at_most(tree, 100), std::nullopt);
  tree.insert(40, 7);
  tree.insert(30, 9);
  EXPECT_EQ(first_at_most(tree, 8), 40);
  EXPECT_EQ(tree.size(), 2u);
}

// Against a plain map, over many inserts and erases (freed nodes reused):
// the summaries stay right as the tree reshapes.
TEST(SummaryTree, KeepsItsSummariesThroughInsertsAndErases) {
  Tree tree;
  std::map<int, int> plain;
  std::mt19937 random(7);
  for (int step = 0; step < 5000; ++step) {
    const int key = static_cast<int>(random() % 500);
    if (random() % 2 == 0 && !plain.contains(key)) {
      const int value = static_cast<int>(random() % 1000);
      tree.insert(key, value);
      plain[key] = value;
    } else {
      EXPECT_EQ(tree.erase(key), plain.erase(key) == 1);
    }
    const int most = static_cast<int>(random() % 1000);
    const int after = static_cast<int>(random() % 500);
    std::optional<int> expected;
    for (auto it = plain.upper_bound(after); it != plain.end() && !expected; ++it) {
      if (it->second <= most) expected = it->first;
    }
    ASSERT_EQ(first_at_most(tree, most, after), expected) << "step " << step;
    ASSERT_EQ(tree.size(), plain.size());
  }
}

}  // namespace summary_tree_test
}  // namespace marnivole
