/*
 * Builds and runs two SELECTs over a graph table: a listing in id order and a nearest-first vector
 * search. Each builder resolves the table name, takes the WHERE text and its parameters from
 * graph_filter_sql, then appends its own parameters behind those. A placeholder's number is the
 * size of the parameter list right after its push, so pushes and SQL text have to stay in step.
 * The two functions that take a connection send the built statement and map its rows, or pass on
 * the first error.
 */
#include "store-postgres/graph_reads.h"

#include <limits>
#include <string>

#include "json/error_text.h"
#include "store-postgres/graph_filter.h"
#include "store-postgres/graph_rows.h"
#include "store-postgres/graph_scope.h"
#include "store-postgres/graph_tables.h"
#include "store-postgres/row_reader.h"

namespace marnivole {
namespace {

// graph_record_from_row reads these four by position, 0 to 3, so the order may change only
// together with it. The vector query adds its distance behind them, as column 4.
constexpr std::string_view kRecordColumns = "id, document, metadata::TEXT, embedding::TEXT";

// The SQL casts this text to BIGINT, which ends at 2^63-1. A limit of 2^63 is therefore written as
// 9223372036854775807 instead of failing the cast.
std::string limit_text(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::to_string(limit > kMax ? kMax : limit);
}

// Each parameter travels as text, which is why the SQL casts the limit and the vector at their
// placeholders.
std::vector<PgParam> text_params(const std::vector<std::string>& texts) {
  std::vector<PgParam> params;
  params.reserve(texts.size());
  for (const std::string& text : texts) params.push_back(PgParam::text(text));
  return params;
}

// These are pgvector's operators. <#> gives the negative inner product, so ascending order puts
// the closest match first for all three metrics.
std::string_view distance_operator(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return "<=>";
    case DistanceMetric::L2:
      return "<->";
    case DistanceMetric::Ip:
      return "<#>";
  }
  return "<=>";
}

}  // namespace

// Answers an empty optional when no row can match, which tells the caller to skip the query.
DatabaseResult<std::optional<GraphStatement>> graph_records_statement(const Tables& tables,
                                                                     const GraphProjectionRead& read) {
  auto table = graph_table(tables, read.table);
  if (!table) return std::unexpected(std::move(table.error()));
  auto filter = graph_filter_sql(read.scope, read.metadata, 1);
  if (!filter) return std::unexpected(std::move(filter.error()));
  GraphStatement statement;
  std::string conditions = std::move(filter->where);
  statement.params = std::move(filter->params);
  // Absent ids mean no restriction by id, while an empty list matches nothing. PostgreSQL rejects
  // "IN ()" as a syntax error, so that case must not reach the SQL.
  if (read.ids) {
    if (read.ids->empty()) return std::optional<GraphStatement>();
    conditions += " AND id IN (";
    for (std::size_t i = 0; i < read.ids->size(); ++i) {
      if (i != 0) conditions += ", ";
      // Push first, number second: behind two filter parameters the first id becomes $3 and the
      // next $4.
      statement.params.push_back((*read.ids)[i]);
      conditions += error_text("${}", {statement.params.size()});
    }
    conditions += ")";
  }
  statement.params.push_back(limit_text(read.limit));
  statement.sql = compose_sql("SELECT {} FROM {} WHERE {} ORDER BY id ASC LIMIT ${}::TEXT::BIGINT",
                              {kRecordColumns, *table, conditions, statement.params.size()});
  return std::optional<GraphStatement>(std::move(statement));
}

DatabaseResult<GraphStatement> graph_vector_statement(const Tables& tables, const GraphProjectionVectorQuery& query) {
  // The embedding is checked before the table and the filter, so a bad vector is the error
  // reported when several things are wrong.
  if (query.embedding.size() != query.embedding_dim) {
    return std::unexpected(store_error(StoreError::VectorDimensionMismatch(query.embedding_dim, query.embedding.size())));
  }
  if (auto finite = finite_vector(query.embedding); !finite) {
    return std::unexpected(store_error(std::move(finite.error())));
  }
  auto table = graph_table(tables, query.table);
  if (!table) return std::unexpected(std::move(table.error()));
  auto filter = graph_filter_sql(query.scope, query.metadata, 1);
  if (!filter) return std::unexpected(std::move(filter.error()));
  GraphStatement statement;
  statement.params = std::move(filter->params);
  statement.params.push_back(vector_literal(query.embedding));
  // Saved before the limit is pushed, since the size moves on: with two filter parameters the
  // vector is $3 and the limit $4.
  const std::size_t vector_parameter = statement.params.size();
  statement.params.push_back(limit_text(query.limit));
  // Rows without an embedding have no distance and are left out. The id breaks ties, so equal
  // distances keep a fixed order and the limit cuts at a fixed place.
  statement.sql =
      compose_sql("SELECT {}, embedding {} ${}::vector AS distance FROM {} WHERE embedding IS NOT NULL AND {} "
                  "ORDER BY distance ASC, id ASC LIMIT ${}::TEXT::BIGINT",
                  {kRecordColumns, distance_operator(query.metric), vector_parameter, *table, filter->where,
                   statement.params.size()});
  return statement;
}

DatabaseResult<std::vector<GraphRecord>> graph_projection_records(PgConnection& conn, const Tables& tables,
                                                                  const GraphProjectionRead& read) {
  auto statement = graph_records_statement(tables, read);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (!*statement) return std::vector<GraphRecord>();
  auto rows = conn.query((*statement)->sql, text_params((*statement)->params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, graph_record_from_row);
}

DatabaseResult<std::vector<VectorMatch>> graph_projection_vector_query(PgConnection& conn, const Tables& tables,
                                                                       const GraphProjectionVectorQuery& query) {
  auto statement = graph_vector_statement(tables, query);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = conn.query(statement->sql, text_params(statement->params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, [](const PgRow& row) -> DatabaseResult<VectorMatch> {
    auto record = graph_record_from_row(row);
    if (!record) return std::unexpected(std::move(record.error()));
    auto distance = row.float8(4);
    if (!distance) return std::unexpected(std::move(distance.error()));
    return VectorMatch{std::move(*record), *distance};
  });
}

}  // namespace marnivole
