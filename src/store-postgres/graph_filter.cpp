/*
 * Builds a WHERE condition, with its parameter values, that selects rows by scope and by exact
 * metadata values. Scope pairs come first, then the filter's entries, each using two consecutive
 * parameters.
 */
#include "store-postgres/graph_filter.h"

#include "json/error_text.h"
#include "json/json_writer.h"
#include "store-postgres/graph_scope.h"

namespace marnivole {
namespace {

// With key_parameter 3 and column metadata this appends "metadata -> $3::TEXT = $4::JSONB". Key
// and value are pushed in that same order, so params stays aligned with the numbers.
void add_condition(GraphFilter& filter, std::string_view column, std::size_t key_parameter, std::string key,
                   std::string value_json) {
  if (!filter.where.empty()) filter.where += " AND ";
  filter.where += error_text("{} -> ${}::TEXT = ${}::JSONB", {column, key_parameter, key_parameter + 1});
  filter.params.push_back(std::move(key));
  filter.params.push_back(std::move(value_json));
}

}  // namespace

// The column goes into the SQL text as it is, so it must be a column expression and never outside
// input.
DatabaseResult<GraphFilter> graph_filter_sql(const GraphScope& scope, const MetadataFilter& filter,
                                             std::size_t first_parameter, std::string_view column) {
  auto pairs = graph_scope_pairs(scope);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  GraphFilter out;
  std::size_t parameter = first_parameter;
  for (const GraphScopePair& pair : *pairs) {
    std::string value_json;
    push_compact_json_string(value_json, pair.value);
    add_condition(out, column, parameter, std::string(pair.key), std::move(value_json));
    parameter += 2;
  }
  // Must run before the filter's conditions are added, so that they apply to both branches; the
  // outer parentheses keep the OR from splitting the later ANDs.
  if (is_legacy_default_scope(scope)) {
    // The namespace condition is the only one so far.
    out.where = error_text(
        "({} OR (NOT ({} ? 'namespace') AND NOT ({} ? 'workspace_id') AND NOT ({} ? 'graph_space')))",
        {out.where, column, column, column});
  }
  for (const auto& [key, value] : filter) {
    add_condition(out, column, parameter, key, compact_json(value));
    parameter += 2;
  }
  return out;
}

}  // namespace marnivole
