// The conditions that select graph rows by scope and by metadata equality.
//
// append_graph_filter(query, scope, filter, column) walks the scope pairs
// (graph/scope.h) and then the filter's entries in ascending key bytes, and
// appends to the query, for entry i, the condition
//
//   {column} -> $k::TEXT = $v::JSONB       k = n + 2i, v = k + 1
//
// where $n is the query's next parameter (core/query.h)
// with the key text bound to $k and the value's compact JSON text bound to
// $v: nothing of a key or value is ever spliced into the statement. The
// comparison is the server's JSONB equality (1 matches 1.0; objects match
// whatever their member order) and a missing key never matches. For the
// legacy default scope the namespace condition also admits rows whose
// metadata has none of the three scope keys:
//
//   ({column} -> $1::TEXT = $2::JSONB OR (NOT ({column} ? 'namespace') AND
//    NOT ({column} ? 'workspace_id') AND NOT ({column} ? 'graph_space')))
//
// The conditions are joined by " AND "; there is always at least one. An
// empty namespace is EmptyNamespace (nothing appended). `column` is "metadata" for the reads
// and the qualified column of the upsert's conflict guard.
//
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_FILTER_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_FILTER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/query.h"
#include "store/database_error.h"
#include "store/graph_records.h"
#include "store/metadata_filter.h"

namespace marnivole {

DatabaseResult<void> append_graph_filter(PgQuery& query, const GraphScope& scope, const MetadataFilter& filter,
                                         std::string_view column = "metadata");

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_FILTER_H_
