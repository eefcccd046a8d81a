/*
 * Patches the metadata of one stored graph row, and optionally its document, inside the caller's
 * transaction. patch_graph_projection_metadata checks the request, locks and reads the row,
 * confirms that it belongs to the scope, computes the new contents and writes them back. The lock
 * must come before the scope check and the merge, since both rely on the metadata just read.
 * Computing the new contents is kept apart from the SQL, in patched_graph_row.
 */
#include "store-postgres/graph/metadata_patch.h"

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/graph/rows.h"
#include "store-postgres/graph/scope.h"
#include "store-postgres/graph/tables.h"

namespace marnivole {
namespace {

// Sets every member of patch into target: present keys keep their place,
// new ones are appended; values are taken whole.
void set_members(JsonObject& target, const JsonObject& patch) {
  for (const JsonMember& member : patch) target.insert_or_assign(member.key, member.value);
}

std::string compact_object(JsonObject object) { return compact_json(JsonValue(std::move(object))); }

}  // namespace

DatabaseResult<std::optional<StoredGraphRow>> locked_graph_row(PgConnection& tx, std::string_view table,
                                                               std::string_view id) {
  // FOR UPDATE keeps other transactions from changing the row until this one ends, so an update
  // based on this read can't overwrite a concurrent change.
  auto rows = tx.query_opt(compose_sql("SELECT document, metadata::TEXT FROM {} WHERE id = $1 FOR UPDATE", {table}),
                           {PgParam::text(id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A missing row is a success holding an empty optional, which callers can tell from a failed
  // query.
  if (rows->empty()) return std::optional<StoredGraphRow>();
  StoredGraphRow row;
  std::string_view metadata_text;
  const PgRow first = rows->row(0);
  RowReader read(first);
  // The reads follow the select list's order. The document may be NULL; the metadata may not.
  read.optional_text(row.document);
  read.text(metadata_text);
  if (read.failed()) return std::unexpected(read.take_error());
  auto metadata = graph_metadata_object(metadata_text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  row.metadata = std::move(*metadata);
  return std::optional<StoredGraphRow>(std::move(row));
}

// With {"a":1,"metadata":{"x":1,"y":2}} stored and {"x":5} as the patch, the result is
// {"a":1,"metadata":{"x":5,"y":2}}. If the stored text is absent or isn't a JSON object, the
// result holds only the metadata member.
std::string patch_document_metadata_text(const std::optional<std::string>& stored, const JsonObject& patch) {
  JsonObject document;
  if (stored) {
    if (auto parsed = parse_json(*stored); parsed && parsed->is_object()) document = std::move(parsed->as_object());
  }
  JsonObject metadata;
  if (JsonValue* held = document.find("metadata"); held != nullptr) {
    // Metadata that isn't an object is dropped, and the patch starts from an empty one.
    if (held->is_object()) metadata = std::move(held->as_object());
    // Removed here and inserted again below, so metadata ends up as the last member. The removal
    // comes after the move because held points into the document.
    document.swap_remove("metadata");
  }
  set_members(metadata, patch);
  document.insert_or_assign("metadata", JsonValue(std::move(metadata)));
  return compact_object(std::move(document));
}

DatabaseResult<PatchedGraphRow> patched_graph_row(const GraphScope& scope, const StoredGraphRow& row,
                                                  const JsonObject& patch, const std::optional<std::string>& document,
                                                  bool patch_document_metadata) {
  // The row's metadata and the patch both pass through graph_metadata with the same scope. The
  // patch is applied second, so its values win: {"a":1,"b":2} patched with {"b":3} keeps a at 1
  // and sets b to 3.
  auto merged = graph_metadata(scope, row.metadata);
  if (!merged) return std::unexpected(std::move(merged.error()));
  auto stamped_patch = graph_metadata(scope, patch);
  if (!stamped_patch) return std::unexpected(std::move(stamped_patch.error()));
  set_members(*merged, *stamped_patch);
  PatchedGraphRow patched;
  // A document given by the caller wins, even when patch_document_metadata is set. Otherwise the
  // stored one is patched or kept, and a NULL kept this way is written back as an empty string.
  if (document) {
    patched.document = *document;
  } else if (patch_document_metadata) {
    patched.document = patch_document_metadata_text(row.document, patch);
  } else {
    patched.document = row.document.value_or(std::string());
  }
  patched.metadata_json = compact_object(std::move(*merged));
  return patched;
}

DatabaseResult<void> update_graph_row(PgConnection& tx, std::string_view table, std::string_view id,
                                      const PatchedGraphRow& row, std::string_view failure_prefix) {
  // The order must match the statement's numbers: $1 document, $2 id, $3 metadata.
  const PgParam params[] = {PgParam::text(row.document), PgParam::text(id), PgParam::text(row.metadata_json)};
  auto updated = tx.exec(
      compose_sql("UPDATE {} SET document = $1, metadata = $3::JSONB, updated_at = NOW() WHERE id = $2", {table}),
      params);
  // Failures become a Backend error whose text is the caller's prefix followed by the original
  // error.
  if (!updated) return std::unexpected(backend_error(std::string(failure_prefix) + debug_rendering(updated.error())));
  return {};
}

DatabaseResult<bool> patch_graph_projection_metadata(PgConnection& tx, const Tables& tables,
                                                     const GraphProjectionMetadataPatch& patch) {
  // Both checks run before any SQL, so a refused request takes no lock.
  if (patch.scope.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  if (patch.entity_id.empty()) {
    return std::unexpected(postgres_error(DatabaseError::Store{StoreError::EmptyGraphRecordId()}));
  }
  auto table = graph_table(tables, patch.table);
  if (!table) return std::unexpected(std::move(table.error()));
  auto row = locked_graph_row(tx, *table, patch.entity_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // False means only that no row has this id; a row that fails the scope check below is an error.
  if (!*row) return false;
  if (auto owned = require_graph_scope(patch.scope, (*row)->metadata); !owned) {
    return std::unexpected(std::move(owned.error()));
  }
  auto patched =
      patched_graph_row(patch.scope, **row, patch.metadata_patch, patch.document, patch.patch_document_metadata);
  if (!patched) return std::unexpected(std::move(patched.error()));
  if (auto updated = update_graph_row(tx, *table, patch.entity_id, *patched, "graph projection patch failed: ");
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return true;
}

// Runs on the unit of work's own connection, so the row stays locked until its transaction ends.
DatabaseResult<bool> PostgresUnitOfWork::run(const store_op::PatchGraphProjectionMetadata& op) {
  return patch_graph_projection_metadata(tx_, *tables_, op.patch);
}

}  // namespace marnivole
