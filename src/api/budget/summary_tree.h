// An ordered set of distinct keys, each with a value, whose subtrees carry a
// summary of their values: it finds the first entry after a key whose value
// passes a test, skipping whole every subtree whose summary says none of its
// entries does (the memory budget's index of waits: the first small wait
// that the reserve has room for, a client's first wait that its part
// holds back). Insert, erase and find cost O(log n) expected (a treap whose
// priorities come from a fixed generator, so runs repeat exactly).
//
// `Traits` gives `static Summary of(const Value&)` and
// `static Summary join(const Summary&, const Summary&)` (associative, in
// key order). A test `admits(const Summary&)` must hold of the join of
// summaries whenever it holds of one of them.
//
// Thread-safety: none; its owner locks.
#ifndef MARNIVOLE_API_BUDGET_SUMMARY_TREE_H_
#define MARNIVOLE_API_BUDGET_SUMMARY_TREE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace marnivole {

template <class Key, class Value, class Summary, class Traits>
class SummaryTree {
 public:
  struct Entry {
    Key key;
    Value value;
  };

  bool empty() const noexcept { return root_ == kNone; }
  std::size_t size() const noexcept { return nodes_.size() - free_.size(); }

  // Adds `key` (not yet in the set) with `value`.
  void insert(Key key, Value value) {
    const Index node = allocate(std::move(key), std::move(value));
    auto [less, rest] = split(root_, nodes_[node].entry.key);
    root_ = merge(merge(less, node), rest);
  }
  // Removes every key.
  void clear() noexcept {
    nodes_.clear();
    free_.clear();
    root_ = kNone;
  }
  // Removes `key`: true when it was there.
  bool erase(const Key& key) {
    bool found = false;
    root_ = erase(root_, key, found);
    return found;
  }
  // The first entry (after `after`, when given) whose value's summary
  // passes `admits`; null when none does.
  template <class Admits>
  const Entry* first(const Admits& admits, const Key* after = nullptr) const {
    const Index node = after == nullptr ? first_in(root_, admits) : first_after(root_, *after, admits);
    return node == kNone ? nullptr : &nodes_[node].entry;
  }

 private:
  using Index = std::uint32_t;
  static constexpr Index kNone = ~Index{0};
  struct Node {
    Entry entry;
    Summary summary;
    std::uint64_t priority;
    Index left = kNone;
    Index right = kNone;
  };

  Index allocate(Key key, Value value) {
    // splitmix64: the priorities only need to look random.
    seed_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t priority = seed_;
    priority = (priority ^ (priority >> 30)) * 0xBF58476D1CE4E5B9ull;
    priority = (priority ^ (priority >> 27)) * 0x94D049BB133111EBull;
    priority ^= priority >> 31;
    Summary summary = Traits::of(value);
    Node node{Entry{std::move(key), std::move(value)}, std::move(summary), priority};
    if (free_.empty()) {
      nodes_.push_back(std::move(node));
      return static_cast<Index>(nodes_.size() - 1);
    }
    const Index index = free_.back();
    free_.pop_back();
    nodes_[index] = std::move(node);
    return index;
  }

  void update(Index node) {
    Node& n = nodes_[node];
    Summary summary = Traits::of(n.entry.value);
    if (n.left != kNone) summary = Traits::join(nodes_[n.left].summary, summary);
    if (n.right != kNone) summary = Traits::join(summary, nodes_[n.right].summary);
    n.summary = std::move(summary);
  }

  // The keys below `key`, and the others.
  std::pair<Index, Index> split(Index node, const Key& key) {
    if (node == kNone) return {kNone, kNone};
    if (nodes_[node].entry.key < key) {
      auto [less, rest] = split(nodes_[node].right, key);
      nodes_[node].right = less;
      update(node);
      return {node, rest};
    }
    auto [less, rest] = split(nodes_[node].left, key);
    nodes_[node].left = rest;
    update(node);
    return {less, node};
  }

  // Every key of `low` is below every key of `high`.
  Index merge(Index low, Index high) {
    if (low == kNone) return high;
    if (high == kNone) return low;
    if (nodes_[low].priority > nodes_[high].priority) {
      nodes_[low].right = merge(nodes_[low].right, high);
      update(low);
      return low;
    }
    nodes_[high].left = merge(low, nodes_[high].left);
    update(high);
    return high;
  }

  Index erase(Index node, const Key& key, bool& found) {
    if (node == kNone) return kNone;
    Node& n = nodes_[node];
    if (key < n.entry.key) {
      const Index left = erase(n.left, key, found);
      nodes_[node].left = left;
    } else if (n.entry.key < key) {
      const Index right = erase(n.right, key, found);
      nodes_[node].right = right;
    } else {
      found = true;
      const Index joined = merge(n.left, n.right);
      nodes_[node] = Node{};
      free_.push_back(node);
      return joined;
    }
    update(node);
    return node;
  }

  template <class Admits>
  Index first_in(Index node, const Admits& admits) const {
    while (node != kNone && admits(nodes_[node].summary)) {
      const Node& n = nodes_[node];
      if (n.left != kNone && admits(nodes_[n.left].summary)) {
        node = n.left;
      } else if (admits(Traits::of(n.entry.value))) {
        return node;
      } else {
        node = n.right;
      }
    }
    return kNone;
  }

  template <class Admits>
  Index first_after(Index node, const Key& after, const Admits& admits) const {
    if (node == kNone || !admits(nodes_[node].summary)) return kNone;
    const Node& n = nodes_[node];
    if (!(after < n.entry.key)) return first_after(n.right, after, admits);
    if (const Index found = first_after(n.left, after, admits); found != kNone) return found;
    if (admits(Traits::of(n.entry.value))) return node;
    return first_in(n.right, admits);
  }

  std::vector<Node> nodes_;
  std::vector<Index> free_;
  Index root_ = kNone;
  std::uint64_t seed_ = 0;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_BUDGET_SUMMARY_TREE_H_
