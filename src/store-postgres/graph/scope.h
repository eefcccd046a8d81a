// Graph scopes on PostgreSQL: a record's GraphScope lives in its metadata
// object under the keys "namespace", "workspace_id" and "graph_space"
// (always in that order, JSON strings), not in a column.
//
//   graph_scope_pairs     ("namespace", ns), then ("workspace_id", w) and
//                         ("graph_space", g) when the scope has them (an
//                         empty text included); EmptyNamespace for an empty
//                         namespace
//   graph_metadata        a copy of the metadata with every pair set: a key
//                         already there keeps its place, a new one is
//                         appended. A key present with another value (a
//                         number or null included) refuses the whole stamp
//                         with Backend "graph metadata scope "{key}"
//                         conflicts with request scope", the first such key
//                         in pair order. Keys the scope does not name stay
//                         as they are.
//   graph_scope_matches_or_legacy_default
//                         true when every pair is in the stored metadata
//                         with an equal value (other keys ignored, so a
//                         scope without workspace_id matches every
//                         workspace of its namespace); else true only for
//                         the legacy default scope (namespace "default",
//                         nothing else) and stored metadata holding none of
//                         the three keys
//   vector_literal        the pgvector text "[c1,c2,...]": each component
//                         in the shortest positional text that reads back to
//                         the same float ("1", "-0.5", "-0", never an
//                         exponent); callers check finite_vector first
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_SCOPE_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_SCOPE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/database_error.h"
#include "store/graph_records.h"

namespace marnivole {

struct GraphScopePair {
  std::string_view key;
  std::string_view value;  // the text of the JSON string
};

// Borrow the scope's texts: the scope must outlive the pairs.
DatabaseResult<std::vector<GraphScopePair>> graph_scope_pairs(const GraphScope& scope);

bool is_legacy_default_scope(const GraphScope& scope) noexcept;

DatabaseResult<JsonObject> graph_metadata(const GraphScope& scope, const JsonObject& metadata);

DatabaseResult<bool> graph_scope_matches_or_legacy_default(const GraphScope& scope, const JsonObject& stored);

std::string vector_literal(std::span<const float> values);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_SCOPE_H_
