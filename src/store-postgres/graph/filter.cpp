/*
 * Appends to a query the conditions that limit graph rows to a scope and to given metadata values.
 * Scope pairs come first, then the filter's entries, all through add_condition, which binds both
 * key and value.
 */
#include "store-postgres/graph/filter.h"

#include "json/error_text.h"
#include "json/json_writer.h"
#include "store-postgres/graph/scope.h"

namespace marnivole {
namespace {

// value_json must already be JSON text: the string team has to arrive as "team" with its quotes,
// or the JSONB cast fails.
void add_condition(PgQuery& query, std::string_view column, std::string_view key, const std::string& value_json) {
  query.append(column);
  query.append(" -> ");
  query.param(key);
  query.append("::TEXT = ");
  query.param(value_json);
  query.append("::JSONB");
}

}  // namespace

DatabaseResult<void> append_graph_filter(PgQuery& query, const GraphScope& scope, const MetadataFilter& filter,
                                         std::string_view column) {
  // Resolved before the query is touched, so an error leaves it unchanged.
  auto pairs = graph_scope_pairs(scope);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // The legacy default scope has the namespace pair only: its condition is
  // wrapped with the one that takes rows without any scope key.
  const bool legacy = is_legacy_default_scope(scope);
  // AND binds tighter than OR, so without the parentheses the filter's conditions would apply only
  // to the second alternative.
  if (legacy) query.append("(");
  bool first = true;
  for (const GraphScopePair& pair : *pairs) {
    if (!first) query.append(" AND ");
    first = false;
    std::string value_json;
    push_compact_json_string(value_json, pair.value);
    add_condition(query, column, pair.key, value_json);
  }
  if (legacy) {
    query.append(error_text(" OR (NOT ({} ? 'namespace') AND NOT ({} ? 'workspace_id') AND NOT ({} ? 'graph_space')))",
                            {column, column, column}));
  }
  for (const auto& [key, value] : filter) {
    if (!first) query.append(" AND ");
    first = false;
    add_condition(query, column, key, compact_json(value));
  }
  return {};
}

}  // namespace marnivole
