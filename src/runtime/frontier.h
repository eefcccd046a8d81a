// RuntimeFrontier: the execution frontier of one workflow run.
//
// `pending` holds the tokens ready to run a step, `suspended` the tokens
// parked on a suspension; `join_node_ids` names the run's join nodes (bit i
// of a join mask stands for the id at position i), `join_outstanding` holds
// one counter per join node (the arrivals it still awaits) and
// `join_waiters` the tokens waiting at each join node, keyed by its id in
// ascending byte order.
//
// JSON (json_record.h), "struct RuntimeFrontier", every key defaulted to the
// empty list or map, written in the order pending, suspended, join_node_ids,
// join_outstanding, join_waiters. A token is always the fixed list
// [node_id, join_mask, token_id, parent_token_id or null] ("a tuple of size
// 4"), a waiter [join_mask, token_id, parent_token_id or null] ("a tuple of
// size 3"). A key repeated inside `join_waiters` keeps its later list.
// Reading checks types only; `normalize` checks content.
//
// normalize: validates a frontier and puts it in canonical order, or fails
// with the first RecordedRuntimeError (EmptyField / InvalidFrontier) met:
//   1. join_node_ids: none empty ("frontier.join_node_ids"), none repeated;
//   2. join_outstanding as long as join_node_ids;  3. no counter below 0;
//   4. every join_waiters key is a join node (an empty list included);
//   5. per join node in list order: its waiter list (inserted empty when
//      missing) has masks >= 0, non-empty token ids and parents absent or
//      non-empty; the list is sorted;
//   6. pending then suspended: non-empty node and token ids, masks >= 0,
//      parents absent or non-empty, no token id twice across both lists;
//   7. pending and suspended are sorted.
// Canonical order: field by field in position order, strings by bytes, masks
// as signed integers, an absent parent before any present one; stable.
// normalize accepts its own output unchanged.
//
// Thread-safety: plain value type; the functions are pure.
#ifndef MARNIVOLE_RUNTIME_FRONTIER_H_
#define MARNIVOLE_RUNTIME_FRONTIER_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "runtime/recorded_runtime_error.h"

namespace marnivole {

struct RuntimeFrontierToken {
  std::string node_id;
  std::int64_t join_mask = 0;
  std::string token_id;
  std::optional<std::string> parent_token_id;

  friend bool operator==(const RuntimeFrontierToken&, const RuntimeFrontierToken&) = default;
};

struct RuntimeFrontierWaiter {
  std::int64_t join_mask = 0;
  std::string token_id;
  std::optional<std::string> parent_token_id;

  friend bool operator==(const RuntimeFrontierWaiter&, const RuntimeFrontierWaiter&) = default;
};

struct RuntimeFrontier {
  std::vector<RuntimeFrontierToken> pending;
  std::vector<RuntimeFrontierToken> suspended;
  std::vector<std::string> join_node_ids;
  std::vector<std::int64_t> join_outstanding;
  std::map<std::string, std::vector<RuntimeFrontierWaiter>> join_waiters;

  // The frontier validated and in canonical order (see the file comment).
  static std::expected<RuntimeFrontier, RecordedRuntimeError> normalize(RuntimeFrontier frontier);

  // Pending or suspended tokens, a counter above or below zero, or a waiter.
  bool has_unfinished_work() const noexcept;

  // Whether `tokens` holds a token with this node id, token id and parent
  // (absent matches only absent); the join mask plays no part.
  static bool contains_pending(const std::vector<RuntimeFrontierToken>& tokens, std::string_view node_id,
                               std::string_view token_id, std::optional<std::string_view> parent_token_id) noexcept;

  friend bool operator==(const RuntimeFrontier&, const RuntimeFrontier&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeFrontierToken>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeFrontierWaiter>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeFrontier>);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_FRONTIER_H_
