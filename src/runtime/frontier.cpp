/*
 * Validates a run's frontier, sorts it into one canonical order and answers simple questions about
 * it. Normalising works on its own copy and stops at the first fault, so the caller gets either a
 * complete canonical frontier or an error, never a half-sorted one. The order of the checks
 * decides which error is reported when several apply. The record descriptions at the end define
 * the JSON shape and do not call the validation.
 */
#include "runtime/frontier.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "json/quote_debug.h"

namespace marnivole {

namespace {

// Compares all four fields, so two tokens that tie are equal in full and the sorted result does
// not depend on the input order.
bool token_less(const RuntimeFrontierToken& a, const RuntimeFrontierToken& b) {
  // std::optional orders nullopt first; std::string compares bytes unsigned.
  return std::tie(a.node_id, a.join_mask, a.token_id, a.parent_token_id) <
         std::tie(b.node_id, b.join_mask, b.token_id, b.parent_token_id);
}

bool waiter_less(const RuntimeFrontierWaiter& a, const RuntimeFrontierWaiter& b) {
  return std::tie(a.join_mask, a.token_id, a.parent_token_id) < std::tie(b.join_mask, b.token_id, b.parent_token_id);
}

// An absent parent is valid and a present but empty one is not; this tells the two apart.
bool empty_parent(const std::optional<std::string>& parent) { return parent.has_value() && parent->empty(); }

}  // namespace

std::expected<RuntimeFrontier, RecordedRuntimeError> RuntimeFrontier::normalize(RuntimeFrontier frontier) {
  // 1. Join node ids: non-empty, unique; a repetition is reported at the
  //    second occurrence, before any later empty id.
  std::unordered_set<std::string_view> join_nodes;
  // The set holds views into frontier.join_node_ids, so that list must not be changed while the
  // set is in use.
  join_nodes.reserve(frontier.join_node_ids.size());
  for (const std::string& id : frontier.join_node_ids) {
    if (id.empty()) return std::unexpected(RecordedRuntimeError::EmptyField("frontier.join_node_ids"));
    if (!join_nodes.insert(id).second) {
      return std::unexpected(
          RecordedRuntimeError::InvalidFrontier("join_node_ids", "duplicate join node " + quote_debug(id)));
    }
  }
  // 2, 3. Counters.
  if (frontier.join_outstanding.size() != frontier.join_node_ids.size()) {
    return std::unexpected(
        RecordedRuntimeError::InvalidFrontier("join_outstanding", "length must equal join_node_ids length"));
  }
  // Counters are checked by value only; which node a counter belongs to follows from its position,
  // which is why the lengths were compared first and the ids are never sorted.
  for (std::int64_t counter : frontier.join_outstanding) {
    if (counter < 0) {
      return std::unexpected(RecordedRuntimeError::InvalidFrontier("join_outstanding", "values must be non-negative"));
    }
  }
  // 4. Waiter keys, in ascending key order: each must be a join node.
  for (const auto& [id, waiters] : frontier.join_waiters) {
    if (!join_nodes.contains(id)) {
      return std::unexpected(
          RecordedRuntimeError::InvalidFrontier("join_waiters", "unknown join node " + quote_debug(id)));
    }
  }
  // 5. Waiter lists in join-node order.
  for (const std::string& id : frontier.join_node_ids) {
    // The subscript inserts an empty list for a join node without one, so afterwards the map has
    // exactly one entry per join node. With nodes a and b and waiters only under b, the result
    // also holds a with an empty list.
    std::vector<RuntimeFrontierWaiter>& waiters = frontier.join_waiters[id];
    for (const RuntimeFrontierWaiter& waiter : waiters) {
      if (waiter.join_mask < 0) {
        return std::unexpected(RecordedRuntimeError::InvalidFrontier("join_waiters", "mask must be non-negative"));
      }
      if (waiter.token_id.empty()) {
        return std::unexpected(RecordedRuntimeError::EmptyField("frontier.join_waiters.token_id"));
      }
      if (empty_parent(waiter.parent_token_id)) {
        return std::unexpected(
            RecordedRuntimeError::InvalidFrontier("join_waiters", "parent_token_id must not be empty"));
      }
    }
    std::stable_sort(waiters.begin(), waiters.end(), waiter_less);
  }
  // 6. Tokens of pending, then suspended.
  std::unordered_set<std::string_view> seen;
  for (const std::vector<RuntimeFrontierToken>* list : {&frontier.pending, &frontier.suspended}) {
    for (const RuntimeFrontierToken& token : *list) {
      if (token.node_id.empty()) return std::unexpected(RecordedRuntimeError::EmptyField("frontier.token.node_id"));
      if (token.token_id.empty()) return std::unexpected(RecordedRuntimeError::EmptyField("frontier.token.token_id"));
      if (token.join_mask < 0) {
        return std::unexpected(
            RecordedRuntimeError::InvalidFrontier("pending/suspended", "mask must be non-negative"));
      }
      if (empty_parent(token.parent_token_id)) {
        return std::unexpected(
            RecordedRuntimeError::InvalidFrontier("pending/suspended", "parent_token_id must not be empty"));
      }
      if (!seen.insert(token.token_id).second) {
        return std::unexpected(RecordedRuntimeError::InvalidFrontier(
            "pending/suspended", "token " + quote_debug(token.token_id) + " appears more than once"));
      }
    }
  }
  // 7. Canonical order.
  std::stable_sort(frontier.pending.begin(), frontier.pending.end(), token_less);
  std::stable_sort(frontier.suspended.begin(), frontier.suspended.end(), token_less);
  return frontier;
}

// Works on a frontier that has not been normalised too: a negative counter counts as unfinished,
// just as a positive one does.
bool RuntimeFrontier::has_unfinished_work() const noexcept {
  if (!pending.empty() || !suspended.empty()) return true;
  for (std::int64_t counter : join_outstanding) {
    if (counter != 0) return true;
  }
  // The lists are examined rather than the map's size, because normalising leaves an empty list
  // for each join node that has no waiters.
  for (const auto& [id, waiters] : join_waiters) {
    if (!waiters.empty()) return true;
  }
  return false;
}

// A linear search over whichever list the caller passes. A token that differs only in its join
// mask still matches.
bool RuntimeFrontier::contains_pending(const std::vector<RuntimeFrontierToken>& tokens, std::string_view node_id,
                                       std::string_view token_id,
                                       std::optional<std::string_view> parent_token_id) noexcept {
  for (const RuntimeFrontierToken& token : tokens) {
    if (token.node_id != node_id || token.token_id != token_id) continue;
    // Once presence agrees, the next line may read both parents. An absent parent and a present
    // empty one do not match.
    if (token.parent_token_id.has_value() != parent_token_id.has_value()) continue;
    if (!parent_token_id.has_value() || *token.parent_token_id == *parent_token_id) return true;
  }
  return false;
}

// A tuple has no keys in its JSON, so the order of these entries is the format: a token without a
// parent reads ["n1", 0, "t1", null]. Moving an entry would change the meaning of stored lists.
const JsonRecordDescription& json_description(std::type_identity<RuntimeFrontierToken>) {
  using T = RuntimeFrontierToken;
  static const JsonRecordDescription description = json_tuple<T>({
      json_required<&T::node_id>("node_id"),
      json_required<&T::join_mask>("join_mask"),
      json_required<&T::token_id>("token_id"),
      json_optional<&T::parent_token_id>("parent_token_id"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeFrontierWaiter>) {
  using W = RuntimeFrontierWaiter;
  static const JsonRecordDescription description = json_tuple<W>({
      json_required<&W::join_mask>("join_mask"),
      json_required<&W::token_id>("token_id"),
      json_optional<&W::parent_token_id>("parent_token_id"),
  });
  return description;
}

// Since each key has a default, an empty object reads as an empty frontier, which normalises
// successfully and has no unfinished work.
const JsonRecordDescription& json_description(std::type_identity<RuntimeFrontier>) {
  using F = RuntimeFrontier;
  static const JsonRecordDescription description = json_struct<F>(
      "RuntimeFrontier", {
                             json_defaulted<&F::pending>("pending"),
                             json_defaulted<&F::suspended>("suspended"),
                             json_defaulted<&F::join_node_ids>("join_node_ids"),
                             json_defaulted<&F::join_outstanding>("join_outstanding"),
                             json_defaulted<&F::join_waiters>("join_waiters"),
                         });
  return description;
}

}  // namespace marnivole
