// JSON forms of route selection: reading the request, writing the decision.
#include <algorithm>

#include "json/json_record.h"
#include "runtime/route_selection.h"

namespace marnivole {

// The order of the entries is also the order of the array form, so moving one changes what an
// existing array means: the second position is read as `target_ids`. `edge_id` alone must be
// present.
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteEdge>) {
  using R = RuntimeRouteEdge;
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid.
  static const JsonRecordDescription d = json_struct<R>("RuntimeRouteEdge", {
      json_required<&R::edge_id>("edge_id"),
      json_defaulted<&R::target_ids>("target_ids"),
      json_defaulted<&R::aliases>("aliases"),
      json_optional<&R::predicate>("predicate"),
      json_defaulted<&R::multiplicity>("multiplicity"),
      json_defaulted<&R::is_default>("is_default"),
      json_defaulted<&R::priority>("priority"),
      json_optional<&R::predicate_result>("predicate_result"),
      json_optional<&R::base_result>("base_result"),
  });
  return d;
}

// No member is required: `{}` reads as a request without edges, which selects nothing.
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteRequest>) {
  using R = RuntimeRouteRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeRouteRequest", {
      json_defaulted<&R::edges>("edges"),
      json_defaulted<&R::explicit_next>("explicit_next"),
      json_defaulted<&R::fanout>("fanout"),
      json_defaulted<&R::failure_only>("failure_only"),
  });
  return d;
}

// Written as the pair [label, matched].
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteEvaluation>) {
  using R = RuntimeRouteEvaluation;
  static const JsonRecordDescription d = json_tuple<R>({
      json_required<&R::label>("label"),
      json_required<&R::matched>("matched"),
  });
  return d;
}

// Written as the triple [edge_id, target, reason].
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteMatch>) {
  using R = RuntimeRouteMatch;
  static const JsonRecordDescription d = json_tuple<R>({
      json_required<&R::edge_id>("edge_id"),
      json_required<&R::target>("target"),
      json_required<&R::reason>("reason"),
  });
  return d;
}

// Evaluations and matches nest here as bare arrays, since their descriptions above are tuples;
// renaming or reordering an entry changes the written text.
const JsonRecordDescription& json_description(std::type_identity<RuntimeRouteDecision>) {
  using R = RuntimeRouteDecision;
  static const JsonRecordDescription d = json_struct<R>("RuntimeRouteDecision", {
      json_required<&R::next_node_ids>("next_node_ids"),
      json_required<&R::selected_edge_indices>("selected_edge_indices"),
      json_required<&R::evaluated>("evaluated"),
      json_required<&R::selected>("selected"),
  });
  return d;
}

std::string runtime_route_decision_json(const RuntimeRouteDecision& decision) {
  std::string out;
  // A starting capacity only; longer decisions let the string grow.
  out.reserve(128);
  push_record_text(out, decision);
  return out;
}

std::expected<std::string, JsonError> select_runtime_route_from_str(std::string_view text) {
  auto request = record_from_text<RuntimeRouteRequest>(text);
  // The reader's error is handed on unchanged, and the selection does not run.
  if (!request) return std::unexpected(std::move(request.error()));
  // The answer is about as long as the request (it repeats its texts).
  std::string out;
  // The type is named because the literal is an int and the size is a `std::size_t`, which
  // `std::max` could not deduce to one type. For a text of 40 bytes this reserves 128.
  out.reserve(std::max<std::size_t>(128, text.size()));
  push_record_text(out, select_runtime_route(*request));
  return out;
}

}  // namespace marnivole
