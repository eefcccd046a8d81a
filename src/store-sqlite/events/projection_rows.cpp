/*
 * Turns a result row into a named projection by supplying the payload read that the shared row
 * reader needs and passing the row to that reader.
 */
#include "store-sqlite/events/projection_rows.h"

#include "json/json_reader.h"
#include "store/named_projection_row.h"

namespace marnivole {

DatabaseResult<JsonObject> RowColumns<SqliteStatement>::projection_payload(const SqliteStatement& row, int column) {
  auto text = row.text_view(column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_json(*text);
  // Malformed text and valid JSON of another type, such as [1], give the same error.
  if (!parsed || !parsed->is_object()) return std::unexpected(sqlite_engine_error(std::string(kInvalidQuery)));
  return std::move(parsed->as_object());
}

DatabaseResult<NamedProjection> projection_from_row(const SqliteStatement& row) { return read_named_projection(row); }

}  // namespace marnivole
