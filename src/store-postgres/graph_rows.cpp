/*
 * Decodes rows of a graph table and supports changes to a stored record. The listing and vector
 * queries share one row decoder, which expects id, document, metadata and embedding in columns 0
 * to 3. For a change, locked_graph_metadata reads the metadata under a row lock, and
 * require_graph_scope decides from such metadata whether the given scope may go on.
 */
#include "store-postgres/graph_rows.h"

#include <vector>

#include "json/json_record.h"
#include "store-postgres/graph_scope.h"
#include "store-postgres/tables.h"

namespace marnivole {
namespace {

// Text that does not parse becomes InvalidPayload with the parser's message; errors from reading a
// column are passed on as they are.
DatabaseError invalid_payload(const JsonError& error) {
  return postgres_error(DatabaseError::InvalidPayload{error.to_string()});
}

}  // namespace

DatabaseResult<JsonObject> graph_metadata_object(std::string_view text) {
  auto object = record_from_text<JsonObject>(text);
  if (!object) return std::unexpected(invalid_payload(object.error()));
  return std::move(*object);
}

DatabaseResult<GraphRecord> graph_record_from_row(const PgRow& row) {
  GraphRecord record;
  auto metadata_text = row.text(2);
  if (!metadata_text) return std::unexpected(std::move(metadata_text.error()));
  auto metadata = graph_metadata_object(*metadata_text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  record.metadata = std::move(*metadata);
  // A NULL embedding leaves the field as it was constructed. pgvector prints a vector as
  // "[1,2,3]", which is also a JSON array, so the JSON reader can parse it.
  auto embedding_text = row.optional_text(3);
  if (!embedding_text) return std::unexpected(std::move(embedding_text.error()));
  if (*embedding_text) {
    auto embedding = record_from_text<std::vector<float>>(**embedding_text);
    if (!embedding) return std::unexpected(invalid_payload(embedding.error()));
    record.embedding = std::move(*embedding);
  }
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  record.id.assign(*id);
  auto document = row.optional_text(1);
  if (!document) return std::unexpected(std::move(document.error()));
  // A NULL document stays absent, distinct from an empty one.
  if (*document) record.document.emplace(**document);
  return record;
}

// FOR UPDATE holds the row until the transaction ends, so what is read here still stands when the
// caller writes. An unknown id gives an empty optional and locks nothing. The table name goes into
// the SQL text, the id is bound.
DatabaseResult<std::optional<JsonObject>> locked_graph_metadata(PgConnection& tx, std::string_view table,
                                                                std::string_view id) {
  auto rows = tx.query_opt(compose_sql("SELECT metadata::TEXT FROM {} WHERE id = $1 FOR UPDATE", {table}),
                           {PgParam::text(id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<JsonObject>();
  auto text = rows->row(0).text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto metadata = graph_metadata_object(*text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return std::optional<JsonObject>(std::move(*metadata));
}

// A failed comparison passes its own error on; a clean mismatch becomes a backend error with
// kOtherScopeText.
DatabaseResult<void> require_graph_scope(const GraphScope& scope, const JsonObject& stored) {
  auto owned = graph_scope_matches_or_legacy_default(scope, stored);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (!*owned) return std::unexpected(backend_error(std::string(kOtherScopeText)));
  return {};
}

}  // namespace marnivole
