// Reads of the graph tables, on a pooled connection outside any transaction
// (committed rows only): records by scope, metadata filter and ids, and the
// nearest-neighbour query. One statement each; every value is a text
// parameter, so the statement text depends only on the shape of the request.
//
// graph_projection_records, in this order: graph_table (InvalidIdentifier),
// append_graph_filter from $1 (EmptyNamespace), then the ids: absent, no
// condition; present and empty, the answer [] with no statement; else
// "id IN ($k, ...)" (duplicates bound as given). The limit, capped at
// 2^63-1, is the last parameter, as decimal text:
//   SELECT id, document, metadata::TEXT, embedding::TEXT FROM {table}
//   WHERE {conditions} ORDER BY id ASC LIMIT $n::TEXT::BIGINT
//
// graph_projection_vector_query, in this order: the query's length must be
// embedding_dim (VectorDimensionMismatch(embedding_dim, length)), its
// components finite (NonFiniteVector), then graph_table and the filter. The
// query vector (vector_literal) follows the filter's parameters, the limit
// comes last:
//   SELECT id, document, metadata::TEXT, embedding::TEXT,
//          embedding {<=> | <-> | <#>} $q::vector AS distance FROM {table}
//   WHERE embedding IS NOT NULL AND {conditions}
//   ORDER BY distance ASC, id ASC LIMIT $n::TEXT::BIGINT
// (cosine, l2, ip). The distance is the server's double as returned; a zero
// query vector is not refused (cosine then answers NaN).
//
// Rows are read with graph_record_from_row (graph/rows.h); the first row
// that fails fails the read.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_READS_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_READS_H_

#include <optional>
#include <string>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/query.h"
#include "store-postgres/core/tables.h"
#include "store/graph_records.h"

namespace marnivole {

// The read's statement after its checks; none when the id list is empty.
DatabaseResult<std::optional<PgQuery>> graph_records_statement(const Tables& tables, const GraphProjectionRead& read);
// The vector query's statement after its checks.
DatabaseResult<PgQuery> graph_vector_statement(const Tables& tables, const GraphProjectionVectorQuery& query);

DatabaseResult<std::vector<GraphRecord>> graph_projection_records(PgConnection& conn, const Tables& tables,
                                                                  const GraphProjectionRead& read);

DatabaseResult<std::vector<VectorMatch>> graph_projection_vector_query(PgConnection& conn, const Tables& tables,
                                                                       const GraphProjectionVectorQuery& query);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_READS_H_
