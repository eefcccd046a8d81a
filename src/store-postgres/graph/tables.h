// The graph tables of the PostgreSQL store: four tables of graph records
// (nodes, edges, documents, domains; default names in GraphTableNames) in the
// store's schema, each
//
//   id VARCHAR PRIMARY KEY, document TEXT NULL,
//   metadata JSONB NOT NULL DEFAULT '{}'::jsonb, embedding vector(n) NULL,
//   created_at, updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
//
// with no other index. A record's scope lives in its metadata
// (graph/scope.h); the id alone is the key.
//
// graph_table() qualifies a table name that a graph operation is given: the
// identifier rule of core/schema_identifier.h (InvalidIdentifier with the name),
// then "schema"."table". Any valid name is accepted; a table that does not
// exist fails at the statement that names it.
//
// graph_schema_batch() is what create_graph_schema sends, after its checks
// (dimension: 0 -> Backend "graph embedding dimension must be positive",
// above 2^31-1 -> Backend "graph embedding dimension exceeds INTEGER"; then
// the names in the order nodes, edges, documents, domains, the first invalid
// one refused), as one simple query: the store's schema batch (the
// schema-creation lock and every store table, core/schema.h), the pgvector
// extension, the schema once more and the four CREATE TABLE IF NOT EXISTS.
// A table's dimension is fixed by its first creation.
//
// Thread-safety: pure functions; create_graph_schema uses the connection it
// is given.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_TABLES_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_TABLES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/graph_records.h"

namespace marnivole {

DatabaseResult<std::string> graph_table(const Tables& tables, std::string_view name);

DatabaseResult<std::string> graph_schema_batch(const Tables& tables, const GraphTableNames& names,
                                               std::uint64_t embedding_dim);

// graph_schema_batch() sent on conn.
DatabaseResult<void> create_graph_schema(PgConnection& conn, const Tables& tables, const GraphTableNames& names,
                                         std::uint64_t embedding_dim);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_TABLES_H_
