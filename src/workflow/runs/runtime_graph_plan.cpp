/*
 * Derives a run's frozen graph from the JSON of a workflow design and compares a submitted graph
 * with it. The nodes are read before the edges, because a route takes its aliases and its fanout
 * flag from what the node pass collected. Join masks come last: they need the sorted join list for
 * their bit numbers and all edges for reachability. exact_runtime_graph_plan puts version checks
 * in front of that derivation, and submitted_runtime_graph_conflicts works on a finished plan. The
 * helpers at the top turn missing or wrongly typed JSON into null pointers or empty optionals, so
 * the main pass needs few checks of its own.
 */
#include "workflow/runs/runtime_graph_plan.h"

#include <algorithm>
#include <utility>

#include "contracts/workflow_topology.h"
#include "json/json_reader.h"
#include "json/string_member.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace {

// The pointer leads into item and is valid only as long as item's JSON tree; null stands both for
// no metadata and for metadata that is no object.
const JsonObject* metadata_of(const JsonValue& item) {
  const JsonValue* metadata = item.find("metadata");
  return metadata == nullptr ? nullptr : metadata->if_object();
}

// The string under key of an object that may be missing (string_member).
const std::string* string_at(const JsonObject* object, std::string_view key) {
  return object == nullptr ? nullptr : string_member(*object, key);
}
// For keys where an empty string means the same as no key, such as wf_predicate.
const std::string* non_empty_string_at(const JsonObject* object, std::string_view key) {
  const std::string* text = string_at(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// Keeps three outcomes apart: true, false, and nullopt for a missing object, a missing key or a
// value that is no JSON boolean.
std::optional<bool> bool_at(const JsonObject* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const JsonValue* value = object->find(key);
  return value == nullptr ? std::nullopt : value->get_bool();
}
// An empty optional compares unequal to true, so a missing key and the string "true" both count as
// not set.
bool is_true_at(const JsonObject* object, std::string_view key) { return bool_at(object, key) == true; }

// The part of an id after its last "|" (the whole id without one).
std::string_view last_segment(std::string_view id) {
  // For example "p|q|n" gives "n", and an id ending in the bar gives an empty part. The result is
  // a view into id's own characters.
  const std::size_t bar = id.rfind('|');
  return bar == std::string_view::npos ? id : id.substr(bar + 1);
}

void sort_unique(std::vector<std::string>& texts) {
  // std::unique drops only equal neighbours, so the sort has to come first.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// The string elements of an array under key, in order (others skipped).
std::vector<std::string> string_elements(const JsonValue& item, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* value = item.find(key);
  const JsonArray* array = value == nullptr ? nullptr : value->if_array();
  if (array == nullptr) return out;
  for (const JsonValue& element : *array) {
    if (const std::string* text = element.if_string()) out.push_back(*text);
  }
  return out;
}

// The joins reachable from node_id as a mask (bit i: join i).
std::int64_t join_mask_of(const WorkflowJoinReach& reach, std::string_view node_id) {
  const std::vector<std::uint32_t>* joins = reach.joins_from(node_id);
  // A node the reach index does not know, such as an edge target that names no node, reaches no
  // join.
  if (joins == nullptr) return 0;
  std::uint64_t mask = 0;
  for (const std::uint32_t bit : *joins) {
    // Shifting a 64-bit value by 64 or more is undefined, hence the bound. The plan allows at most
    // 63 joins, so bit 63 stays clear and the signed result is not negative. Joins 0 and 1 give 1
    // | 2 = 3.
    if (bit < 64) mask |= std::uint64_t{1} << bit;
  }
  return static_cast<std::int64_t>(mask);
}

// A route's comparison key: its compact JSON with the aliases sorted and
// without repeats.
std::string route_key(const RuntimeStaticRoute& route) {
  // Works on a copy because the caller's route must keep its aliases as they were given.
  RuntimeStaticRoute copy = route;
  sort_unique(copy.aliases);
  return record_to_text(copy);
}

// Sorting makes two route tables comparable regardless of order. Repeated routes stay in the list,
// so a route given twice differs from the same route given once.
std::vector<std::string> sorted_route_keys(const std::vector<RuntimeStaticRoute>& routes) {
  std::vector<std::string> keys;
  keys.reserve(routes.size());
  for (const RuntimeStaticRoute& route : routes) keys.push_back(route_key(route));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::optional<RuntimeGraphPlan> runtime_graph_plan_from_snapshot(std::string_view payload_json) {
  auto payload = parse_json(payload_json);
  if (!payload) return std::nullopt;
  const JsonValue* nodes_value = payload->find("nodes");
  const JsonValue* edges_value = payload->find("edges");
  const JsonArray* nodes = nodes_value == nullptr ? nullptr : nodes_value->if_array();
  const JsonArray* edges = edges_value == nullptr ? nullptr : edges_value->if_array();
  if (nodes == nullptr || edges == nullptr) return std::nullopt;

  // The start node: the first marked one, whose id must be a string.
  RuntimeGraphPlan plan;
  // Points into payload, which lives until the function returns.
  const JsonValue* start = nullptr;
  for (const JsonValue& node : *nodes) {
    if (is_true_at(metadata_of(node), "wf_start")) {
      // The first marked node settles the matter: if its id turns out to be no string there is no
      // plan, even when a later marked node has a usable id.
      start = &node;
      break;
    }
  }
  if (start == nullptr) return std::nullopt;
  const std::string* start_id = string_member(*start, "id");
  if (start_id == nullptr) return std::nullopt;
  plan.start_node_id = *start_id;

  // Scratch data for the edge pass and the reach index: node ids in document order, the alias list
  // of each id, and the ids of fanout nodes.
  std::vector<std::string> node_ids;
  std::map<std::string, std::vector<std::string>, std::less<>> node_aliases;
  std::vector<std::string> fanout;
  for (const JsonValue& node : *nodes) {
    const std::string* id = string_member(node, "id");
    // A node without a string id cannot be named by an edge, so it adds no operation, alias, join
    // or fanout entry.
    if (id == nullptr) continue;
    const JsonObject* metadata = metadata_of(node);
    node_ids.push_back(*id);

    const std::string* wf_op = string_at(metadata, "wf_op");
    // An empty wf_op still wins over op; only a missing or non-string wf_op lets op through.
    const std::string* op = wf_op != nullptr ? wf_op : string_at(metadata, "op");
    plan.node_ops.insert_or_assign(*id, op != nullptr ? *op : std::string("noop"));

    std::vector<std::string> aliases{*id, std::string(last_segment(*id))};
    if (const std::string* label = string_member(node, "label"); label != nullptr && !label->empty()) {
      aliases.push_back(*label);
    }
    if (wf_op != nullptr && !wf_op->empty()) aliases.push_back(*wf_op);
    sort_unique(aliases);
    // When two nodes share an id, the later one replaces the operation and the aliases of the
    // earlier one.
    node_aliases.insert_or_assign(*id, std::move(aliases));

    if (is_true_at(metadata, "wf_join")) plan.join_node_ids.push_back(*id);
    if (is_true_at(metadata, "wf_fanout")) fanout.push_back(*id);
  }
  // The position after this sort is the join's bit number in every mask, so the order must not
  // change between here and the reach index below.
  std::sort(plan.join_node_ids.begin(), plan.join_node_ids.end());
  if (plan.join_node_ids.size() >= 64) return std::nullopt;
  // The edge pass looks sources up with binary_search, which needs sorted input.
  std::sort(fanout.begin(), fanout.end());

  // One route per (source, target) pair of each edge, source-major; the
  // join masks are filled in once reachability is known.
  std::vector<std::pair<std::string, std::string>> reach_edges;
  for (const JsonValue& edge : *edges) {
    const JsonObject* metadata = metadata_of(edge);
    const std::string* edge_id = string_member(edge, "id");
    const std::string* label = string_member(edge, "label");
    // An empty label is treated as none, so no empty alias gets into the routes.
    if (label != nullptr && label->empty()) label = nullptr;
    const std::string* predicate = non_empty_string_at(metadata, "wf_predicate");
    // Unlike the predicate, an empty multiplicity is kept as it is; only a missing or non-string
    // one becomes "one".
    const std::string* multiplicity = string_at(metadata, "wf_multiplicity");
    const std::optional<bool> is_default = bool_at(metadata, "wf_is_default");
    std::int64_t priority = 100;
    if (metadata != nullptr) {
      // A value that does not fit an i64 falls back to 100: 5.5, "7" and 9223372036854775808 all
      // do, while -3 is kept.
      if (const JsonValue* value = metadata->find("wf_priority")) priority = value->get_i64().value_or(100);
    }
    const std::vector<std::string> sources = string_elements(edge, "source_ids");
    const std::vector<std::string> targets = string_elements(edge, "target_ids");
    for (const std::string& source : sources) {
      for (const std::string& target : targets) {
        // Recorded for each pair, even when the source or target names no node, so that
        // reachability sees the same edges as the route table.
        reach_edges.emplace_back(source, target);
        RuntimeStaticRoute route;
        route.edge_id = edge_id != nullptr ? *edge_id : std::string();
        route.source_node_id = source;
        route.target_node_id = target;
        if (auto known = node_aliases.find(target); known != node_aliases.end()) {
          // Copied, since the edge's own label is added next and must not leak into other routes
          // to the same target.
          route.aliases = known->second;
        } else {
          route.aliases = {target, std::string(last_segment(target))};
        }
        if (label != nullptr) route.aliases.push_back(*label);
        sort_unique(route.aliases);
        if (predicate != nullptr) route.predicate = *predicate;
        route.multiplicity = multiplicity != nullptr ? *multiplicity : std::string("one");
        route.is_default = is_default.value_or(false);
        route.priority = priority;
        route.source_fanout = std::binary_search(fanout.begin(), fanout.end(), source);
        plan.static_routes.push_back(std::move(route));
      }
    }
  }

  // These views borrow from node_ids, plan.join_node_ids and reach_edges, so none of the three may
  // change while the reach index is in use.
  const std::vector<std::string_view> node_views(node_ids.begin(), node_ids.end());
  const std::vector<std::string_view> join_views(plan.join_node_ids.begin(), plan.join_node_ids.end());
  const std::vector<std::pair<std::string_view, std::string_view>> edge_views(reach_edges.begin(), reach_edges.end());
  const WorkflowJoinReach reach({node_views, join_views, edge_views});
  for (RuntimeStaticRoute& route : plan.static_routes) route.join_mask = join_mask_of(reach, route.target_node_id);
  plan.start_join_mask = join_mask_of(reach, plan.start_node_id);
  return plan;
}

std::optional<RuntimeGraphPlan> exact_runtime_graph_plan(std::optional<NamedProjection> projection,
                                                         std::optional<WorkflowDesignSnapshot> snapshot) {
  if (!projection || !snapshot) return std::nullopt;
  if (projection->materialization_status != "ready") return std::nullopt;
  const JsonValue* current = projection->payload.find("current_version");
  // An empty optional is unequal to any number, so a current_version that is no i64 is refused as
  // well.
  if (current == nullptr || current->get_i64() != snapshot->version) return std::nullopt;
  if (const JsonValue* schema = projection->payload.find("snapshot_schema_version")) {
    // A schema version that cannot be read as an i64 is passed over rather than refused.
    if (const std::optional<std::int64_t> version = schema->get_i64(); version && *version != snapshot->schema_version) {
      return std::nullopt;
    }
  }
  return runtime_graph_plan_from_snapshot(snapshot->payload_json);
}

bool submitted_runtime_graph_conflicts(const RuntimeGraphPlan& plan, const RuntimeSubmitRun& submission) {
  // These two tests must precede all comparisons: without a start node and operations the other
  // graph fields say nothing, whatever they hold.
  if (!submission.start_node_id) return false;
  const std::string_view start = trim_unicode_white_space(*submission.start_node_id);
  if (start.empty() || submission.node_ops.empty()) return false;
  if (start != plan.start_node_id) return true;
  if (submission.join_node_ids != plan.join_node_ids) return true;
  if (submission.start_join_mask != plan.start_join_mask) return true;
  // Order of routes and of aliases does not matter here, but the number of equal routes does.
  if (sorted_route_keys(submission.runtime_routes) != sorted_route_keys(plan.static_routes)) return true;
  return submission.node_ops != plan.node_ops;
}

}  // namespace marnivole
