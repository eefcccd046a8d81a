// Successor planning: the tokens that carry a run on after one finished token.
//
// The first successor continues the finished token under its own id and
// parent; every further successor spawns a new token whose parent is the
// finished token and whose id is derived deterministically from the finished
// token's id, the step's sequence number, the successor's position and its
// node id (planning the same step twice gives the same ids).
//
// Join counters follow the tokens (bookkeeping and adjustment rule in
// join_arrival.h): for the first successor with mask m the counters are
// lowered by `current_join_mask & ~m` (joins no longer expected) and then
// raised by `m & ~current_join_mask` (joins newly expected); each spawned
// token raises them by its mask. Adjustments run successor by successor in
// that order, which matters where a counter is clamped at 0. No successors:
// nothing is planned and the counters come back unchanged.
//
// Spawned token id of position i >= 1: the stable id of kind "token_id" and
// the one text "{token_id}/{step_seq}:{i}:{node_id}", written as 32
// lowercase hexadecimal digits without hyphens.
//
// `plan_runtime_successors` cannot fail. The `_from_str` entry point reads a
// RuntimeSuccessorPlanRequest from JSON text and writes the plan as compact
// JSON; its only failures are the JSON reader's.
//
// Thread-safety: pure functions; no shared state.
#ifndef MARNIVOLE_RUNTIME_SUCCESSOR_PLANNING_H_
#define MARNIVOLE_RUNTIME_SUCCESSOR_PLANNING_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {

struct JsonRecordDescription;

// A chosen successor: the node to run and the joins its token is expected at.
struct RuntimeSuccessor {
  std::string node_id;
  std::int64_t join_mask = 0;

  friend bool operator==(const RuntimeSuccessor&, const RuntimeSuccessor&) = default;
};

struct RuntimeSuccessorPlanRequest {
  std::string token_id;
  std::optional<std::string> parent_token_id;
  std::int64_t step_seq = 0;
  std::int64_t current_join_mask = 0;
  std::vector<std::int64_t> join_outstanding;
  std::vector<RuntimeSuccessor> successors;

  friend bool operator==(const RuntimeSuccessorPlanRequest&, const RuntimeSuccessorPlanRequest&) = default;
};

struct RuntimePlannedToken {
  std::string node_id;
  std::int64_t join_mask = 0;
  std::string token_id;
  std::optional<std::string> parent_token_id;
  bool spawned = false;

  friend bool operator==(const RuntimePlannedToken&, const RuntimePlannedToken&) = default;
};

struct RuntimeSuccessorPlan {
  std::vector<RuntimePlannedToken> tokens;      // one per successor, in order
  std::vector<std::int64_t> join_outstanding;  // same length as the request's

  friend bool operator==(const RuntimeSuccessorPlan&, const RuntimeSuccessorPlan&) = default;
};

// JSON forms of the records above (runtime record rules, json_record.h).
const JsonRecordDescription& json_description(std::type_identity<RuntimeSuccessor>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeSuccessorPlanRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimePlannedToken>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeSuccessorPlan>);

// The id of the token spawned for the successor at `position` (>= 1).
std::string runtime_spawned_token_id(std::string_view token_id, std::int64_t step_seq, std::size_t position,
                                     std::string_view node_id);

RuntimeSuccessorPlan plan_runtime_successors(const RuntimeSuccessorPlanRequest& request);

// The plan as compact JSON: {"tokens":[{"node_id":..,"join_mask":..,
// "token_id":..,"parent_token_id":..|null,"spawned":bool},..],"join_outstanding":[..]}.
std::string runtime_successor_plan_json(const RuntimeSuccessorPlan& plan);

std::expected<std::string, JsonError> plan_runtime_successors_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_SUCCESSOR_PLANNING_H_
