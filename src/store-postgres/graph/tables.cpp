/*
 * Builds and sends the SQL that creates the four graph tables. The dimension and the names are
 * checked before any text is assembled, so a refused call sends nothing to the server. The text is
 * one batch in dependency order: store schema, vector extension, schema, then the tables.
 */
#include "store-postgres/graph/tables.h"

#include <limits>

#include "store-postgres/core/schema.h"
#include "store-postgres/core/schema_identifier.h"

namespace marnivole {

DatabaseResult<std::string> graph_table(const Tables& tables, std::string_view name) {
  return qualified(tables.quoted_schema, name);
}

DatabaseResult<std::string> graph_schema_batch(const Tables& tables, const GraphTableNames& names,
                                               std::uint64_t embedding_dim) {
  if (embedding_dim == 0) return std::unexpected(backend_error("graph embedding dimension must be positive"));
  // 2147483647 still passes; 2147483648 is refused.
  if (embedding_dim > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(backend_error("graph embedding dimension exceeds INTEGER"));
  }
  std::string qualified_names[4];
  // This order decides both which invalid name is reported and the order in which the tables are
  // created.
  const std::string* given[] = {&names.nodes, &names.edges, &names.documents, &names.domains};
  for (int i = 0; i < 4; ++i) {
    auto table = graph_table(tables, *given[i]);
    if (!table) return std::unexpected(std::move(table.error()));
    qualified_names[i] = std::move(*table);
  }
  std::string batch = schema_batch(tables);
  // The extension has to come before the tables, whose embedding column uses its vector type. The
  // leading space separates this from the store's batch.
  batch += " CREATE EXTENSION IF NOT EXISTS vector; CREATE SCHEMA IF NOT EXISTS ";
  batch += tables.quoted_schema;
  batch += "; ";
  const std::string dimension = std::to_string(embedding_dim);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) batch += ' ';
    batch += "CREATE TABLE IF NOT EXISTS ";
    batch += qualified_names[i];
    batch += " (id VARCHAR PRIMARY KEY, document TEXT NULL, metadata JSONB NOT NULL DEFAULT '{}'::jsonb, embedding vector(";
    // Spliced in as decimal digits, since a type modifier cannot be a bound parameter: a dimension
    // of 3 gives vector(3).
    batch += dimension;
    batch += ") NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW());";
  }
  return batch;
}

DatabaseResult<void> create_graph_schema(PgConnection& conn, const Tables& tables, const GraphTableNames& names,
                                         std::uint64_t embedding_dim) {
  auto batch = graph_schema_batch(tables, names, embedding_dim);
  if (!batch) return std::unexpected(std::move(batch.error()));
  return conn.batch(*batch);
}

}  // namespace marnivole
