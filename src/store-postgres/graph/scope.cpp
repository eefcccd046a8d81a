/*
 * Maps a graph scope to key and value pairs and uses those pairs both to stamp metadata and to
 * test who owns it. Stamping and the ownership test start from graph_scope_pairs, so an empty
 * namespace fails in both before any metadata is looked at. vector_literal stands apart and
 * renders an embedding as text.
 */
#include "store-postgres/graph/scope.h"

#include "json/error_text.h"
#include "json/json_writer.h"
#include "store-postgres/core/error.h"

namespace marnivole {
namespace {

// graph_scope_pairs picks these by index, so the order here decides which key is paired with which
// scope field.
constexpr std::string_view kScopeKeys[] = {"namespace", "workspace_id", "graph_space"};

// A missing key (null pointer) and a value that is not a string both count as no match: the number
// 1 does not equal the text "1".
bool holds_string(const JsonValue* value, std::string_view text) {
  const std::string* held = value != nullptr ? value->if_string() : nullptr;
  return held != nullptr && *held == text;
}

}  // namespace

DatabaseResult<std::vector<GraphScopePair>> graph_scope_pairs(const GraphScope& scope) {
  if (scope.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  std::vector<GraphScopePair> pairs;
  pairs.push_back({kScopeKeys[0], scope.namespace_name});
  if (scope.workspace_id) pairs.push_back({kScopeKeys[1], *scope.workspace_id});
  if (scope.graph_space) pairs.push_back({kScopeKeys[2], *scope.graph_space});
  return pairs;
}

bool is_legacy_default_scope(const GraphScope& scope) noexcept {
  return scope.namespace_name == "default" && !scope.workspace_id && !scope.graph_space;
}

DatabaseResult<JsonObject> graph_metadata(const GraphScope& scope, const JsonObject& metadata) {
  auto pairs = graph_scope_pairs(scope);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  for (const GraphScopePair& pair : *pairs) {
    const JsonValue* present = metadata.find(pair.key);
    if (present != nullptr && !holds_string(present, pair.value)) {
      return std::unexpected(
          backend_error(error_text("graph metadata scope {} conflicts with request scope", {Quoted{pair.key}})));
    }
  }
  // Copied once every pair has passed, so a refusal never yields half-stamped metadata.
  JsonObject stamped = metadata;
  for (const GraphScopePair& pair : *pairs) stamped.insert_or_assign(std::string(pair.key), JsonValue(pair.value));
  return stamped;
}

DatabaseResult<bool> graph_scope_matches_or_legacy_default(const GraphScope& scope, const JsonObject& stored) {
  auto pairs = graph_scope_pairs(scope);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  bool matches = true;
  // Scope n with workspace w against {"namespace":"n"}: the first pair holds, the second finds no
  // key, so matches ends false.
  for (const GraphScopePair& pair : *pairs) matches = matches && holds_string(stored.find(pair.key), pair.value);
  if (matches) return true;
  if (!is_legacy_default_scope(scope)) return false;
  for (std::string_view key : kScopeKeys) {
    // Presence alone decides: a scope key holding null or a number also keeps the row from the
    // legacy default scope.
    if (stored.contains(key)) return false;
  }
  return true;
}

std::string vector_literal(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The comma goes before each component but the first, so an empty span gives "[]".
    if (i != 0) out.push_back(',');
    push_positional_float32(out, values[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace marnivole
