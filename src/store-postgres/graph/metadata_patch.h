// Patching the metadata of a stored graph record (PatchGraphProjectionMetadata,
// without an event; the patch mutation adds one, graph/mutations.cpp).
//
// locked_graph_row(tx, table, id): SELECT document, metadata::TEXT ... FOR
// UPDATE on the caller's transaction; the row, locked until the transaction
// ends, or none (no lock then). Metadata that is not a JSON object is
// InvalidPayload.
//
// patched_graph_row(scope, row, patch, document, patch_document_metadata):
//   metadata  the stored metadata stamped with the scope, then every member of
//             the stamped patch set into it in the patch's order (a present
//             key keeps its place, a new one is appended; values whole, null
//             kept, nothing removed). A scope key of either with another value
//             is graph_metadata's conflict.
//   document  the given document, unchanged; else, when
//             patch_document_metadata, the stored document's "metadata" object
//             patched (patch_document_metadata_text); else the stored document,
//             NULL becoming the empty text.
// Both as compact JSON texts.
//
// patch_document_metadata_text(stored, patch): the stored text parsed as one
// JSON value (NULL, unparsable or not an object: {}); its "metadata" member
// taken out, the last member moving into its place; that value when it is
// an object, else {}, patched with the unstamped patch by the rule above,
// and appended as the last member; written compactly.
//
// update_graph_row(tx, table, id, row, failure_prefix):
//   UPDATE {table} SET document = $1, metadata = $3::JSONB,
//   updated_at = NOW() WHERE id = $2
// A failed statement is Backend failure_prefix + the detailed rendering.
//
// patch_graph_projection_metadata: EmptyNamespace, EmptyGraphRecordId,
// graph_table, locked_graph_row (none: false), require_graph_scope,
// patched_graph_row, update_graph_row ("graph projection patch failed: "),
// true. Every successful patch rewrites the row and moves updated_at.
//
// Thread-safety: the functions use the transaction they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_METADATA_PATCH_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_METADATA_PATCH_H_

#include <optional>
#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/graph_records.h"

namespace marnivole {

struct StoredGraphRow {
  std::optional<std::string> document;
  JsonObject metadata;
};

// A row's new document and metadata texts.
struct PatchedGraphRow {
  std::string document;
  std::string metadata_json;
};

DatabaseResult<std::optional<StoredGraphRow>> locked_graph_row(PgConnection& tx, std::string_view table,
                                                               std::string_view id);

DatabaseResult<PatchedGraphRow> patched_graph_row(const GraphScope& scope, const StoredGraphRow& row,
                                                  const JsonObject& patch, const std::optional<std::string>& document,
                                                  bool patch_document_metadata);

std::string patch_document_metadata_text(const std::optional<std::string>& stored, const JsonObject& patch);

DatabaseResult<void> update_graph_row(PgConnection& tx, std::string_view table, std::string_view id,
                                      const PatchedGraphRow& row, std::string_view failure_prefix);

DatabaseResult<bool> patch_graph_projection_metadata(PgConnection& tx, const Tables& tables,
                                                     const GraphProjectionMetadataPatch& patch);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_METADATA_PATCH_H_
