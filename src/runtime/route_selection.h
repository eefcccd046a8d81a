// Route selection: where a workflow run goes after a step.
//
// The caller hands over the outgoing edges of the node that has just run,
// each already carrying the outcome of its condition (`predicate_result` for
// an edge with a predicate, `base_result` for one without), the route names
// the step asked for explicitly, and two switches. The selection combines
// these outcomes with the edges' aliases, priorities, multiplicities and
// default flags in up to five phases (explicit names, predicate edges, the
// failure stop, base edges, the default edge) and answers with the next node
// ids, the indices of the edges taken, every condition looked at
// (`evaluated`) and every edge that matched with its reason (`selected`).
// Conditions are never evaluated here.
//
// An edge leads to its first target only, except the default edge under
// fanout, which leads to all of them; edges without targets take part in no
// phase and leave no trace. `multiplicity` is compared with "many" byte for
// byte; every other value marks a plain edge.
//
// `select_runtime_route` cannot fail. `select_runtime_route_from_str` reads
// a RuntimeRouteRequest from JSON text (runtime record reading rules: object
// or array form, undeclared and repeated keys refused) and writes the
// decision as compact JSON; its only failures are the reader's.
//
// Thread-safety: pure functions; no shared state.
#ifndef MARNIVOLE_RUNTIME_ROUTE_SELECTION_H_
#define MARNIVOLE_RUNTIME_ROUTE_SELECTION_H_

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

// The multiplicity an edge has when none is given.
inline constexpr std::string_view kDefaultRouteMultiplicity = "one";

struct RuntimeRouteEdge {
  std::string edge_id;
  std::vector<std::string> target_ids;
  std::vector<std::string> aliases;
  std::optional<std::string> predicate;
  std::string multiplicity{kDefaultRouteMultiplicity};
  bool is_default = false;
  std::int64_t priority = 100;
  std::optional<bool> predicate_result;
  std::optional<bool> base_result;

  friend bool operator==(const RuntimeRouteEdge&, const RuntimeRouteEdge&) = default;
};

struct RuntimeRouteRequest {
  std::vector<RuntimeRouteEdge> edges;
  std::vector<std::string> explicit_next;
  bool fanout = false;
  bool failure_only = false;

  friend bool operator==(const RuntimeRouteRequest&, const RuntimeRouteRequest&) = default;
};

// One condition looked at: its label and its outcome.
struct RuntimeRouteEvaluation {
  std::string label;
  bool matched = false;

  friend bool operator==(const RuntimeRouteEvaluation&, const RuntimeRouteEvaluation&) = default;
};

// One edge that matched: its id, its (first) target and the reason, one of
// "explicit", "predicate", "base", "default".
struct RuntimeRouteMatch {
  std::string edge_id;
  std::string target;
  std::string reason;

  friend bool operator==(const RuntimeRouteMatch&, const RuntimeRouteMatch&) = default;
};

struct RuntimeRouteDecision {
  std::vector<std::string> next_node_ids;
  std::vector<std::size_t> selected_edge_indices;
  std::vector<RuntimeRouteEvaluation> evaluated;
  std::vector<RuntimeRouteMatch> selected;

  friend bool operator==(const RuntimeRouteDecision&, const RuntimeRouteDecision&) = default;
};

// JSON forms of the records above (runtime record rules, json_record.h).
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteEdge>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteEvaluation>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteMatch>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteDecision>);

RuntimeRouteDecision select_runtime_route(const RuntimeRouteRequest& request);

// The decision as compact JSON: {"next_node_ids":[..],"selected_edge_indices":[..],
// "evaluated":[[label,bool],..],"selected":[[edge_id,target,reason],..]}.
std::string runtime_route_decision_json(const RuntimeRouteDecision& decision);

std::expected<std::string, JsonError> select_runtime_route_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_ROUTE_SELECTION_H_
