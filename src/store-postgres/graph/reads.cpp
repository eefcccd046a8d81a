/*
 * Turns a graph read request into one SELECT with text parameters, runs it and converts the rows.
 * Each of the two reads calls its statement builder first, so a request that fails a check returns
 * its error before the connection is used. Both builders add the scope and metadata conditions
 * before any other value, which gives those the lowest parameter numbers.
 */
#include "store-postgres/graph/reads.h"

#include <limits>
#include <string>

#include "json/error_text.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/graph/filter.h"
#include "store-postgres/graph/rows.h"
#include "store-postgres/graph/scope.h"
#include "store-postgres/graph/tables.h"

namespace marnivole {
namespace {

// Four columns, so the distance that the vector query appends has index 4, where its reader
// starts. A column added here moves that index.
constexpr std::string_view kRecordColumns = "id, document, metadata::TEXT, embedding::TEXT";

// BIGINT is signed, so a larger number would fail the cast on the server: 18446744073709551615 is
// sent as 9223372036854775807, while 10 stays 10.
std::string limit_text(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::to_string(limit > kMax ? kMax : limit);
}

// With <#> pgvector returns the negated inner product, so one ascending order puts the best match
// first for every metric.
std::string_view distance_operator(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return "<=>";
    case DistanceMetric::L2:
      return "<->";
    case DistanceMetric::Ip:
      return "<#>";
  }
  // A metric value without a case above is measured as cosine.
  return "<=>";
}

}  // namespace

DatabaseResult<std::optional<PgQuery>> graph_records_statement(const Tables& tables, const GraphProjectionRead& read) {
  auto table = graph_table(tables, read.table);
  if (!table) return std::unexpected(std::move(table.error()));
  PgQuery statement(compose_sql("SELECT {} FROM {} WHERE ", {kRecordColumns, *table}));
  if (auto filter = append_graph_filter(statement, read.scope, read.metadata); !filter) {
    return std::unexpected(std::move(filter.error()));
  }
  if (read.ids) {
    // "IN ()" is not valid SQL, so an empty list cannot become a condition.
    if (read.ids->empty()) return std::optional<PgQuery>();
    statement.append(" AND id IN (");
    for (std::size_t i = 0; i < read.ids->size(); ++i) {
      if (i != 0) statement.append(", ");
      statement.param((*read.ids)[i]);
    }
    statement.append(")");
  }
  // Without a fixed order the server would choose which rows a LIMIT keeps.
  statement.append(" ORDER BY id ASC LIMIT ");
  statement.param(limit_text(read.limit));
  statement.append("::TEXT::BIGINT");
  return std::optional<PgQuery>(std::move(statement));
}

DatabaseResult<PgQuery> graph_vector_statement(const Tables& tables, const GraphProjectionVectorQuery& query) {
  // Compares with the dimension stated in the request; the column's own dimension is checked by
  // the server.
  if (query.embedding.size() != query.embedding_dim) {
    return std::unexpected(store_error(StoreError::VectorDimensionMismatch(query.embedding_dim, query.embedding.size())));
  }
  if (auto finite = finite_vector(query.embedding); !finite) {
    return std::unexpected(store_error(std::move(finite.error())));
  }
  auto table = graph_table(tables, query.table);
  if (!table) return std::unexpected(std::move(table.error()));
  // The filter's conditions first (their parameters lead), then the query
  // vector and the limit; the statement is written around the conditions.
  PgQuery statement;
  if (auto filter = append_graph_filter(statement, query.scope, query.metadata); !filter) {
    return std::unexpected(std::move(filter.error()));
  }
  // bind numbers a value without writing it into the text. After a filter with two parameters the
  // vector is $3 and the limit $4, although $3 stands before $1 in the finished SQL.
  const std::size_t vector_parameter = statement.bind(vector_literal(query.embedding));
  const std::size_t limit_parameter = statement.bind(limit_text(query.limit));
  // A row without an embedding would have a NULL distance, so it is left out before the limit
  // counts rows.
  statement.replace_sql(
      compose_sql("SELECT {}, embedding {} ${}::vector AS distance FROM {} WHERE embedding IS NOT NULL AND {} "
                  "ORDER BY distance ASC, id ASC LIMIT ${}::TEXT::BIGINT",
                  {kRecordColumns, distance_operator(query.metric), vector_parameter, *table, statement.sql(),
                   limit_parameter}));
  return statement;
}

DatabaseResult<std::vector<GraphRecord>> graph_projection_records(PgConnection& conn, const Tables& tables,
                                                                  const GraphProjectionRead& read) {
  auto statement = graph_records_statement(tables, read);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (!*statement) return std::vector<GraphRecord>();
  auto rows = conn.query((*statement)->sql(), (*statement)->params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, graph_record_from_row);
}

DatabaseResult<std::vector<VectorMatch>> graph_projection_vector_query(PgConnection& conn, const Tables& tables,
                                                                       const GraphProjectionVectorQuery& query) {
  auto statement = graph_vector_statement(tables, query);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = conn.query(statement->sql(), statement->params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, [](const PgRow& row) -> DatabaseResult<VectorMatch> {
    auto record = graph_record_from_row(row);
    if (!record) return std::unexpected(std::move(record.error()));
    double distance = 0;
    RowReader read(row, 4);
    read.float8(distance);
    if (read.failed()) return std::unexpected(read.take_error());
    return VectorMatch{std::move(*record), distance};
  });
}

}  // namespace marnivole
