/*
 * Turns a PostgreSQL row into a NamedProjection: read_named_projection does the reading, and the
 * RowColumns member defined here supplies the step that turns the payload text into a JSON object.
 */
#include "store-postgres/events/projection_rows.h"

#include "json/json_reader.h"
#include "store-postgres/core/row_reader.h"
#include "store/named_projection_row.h"

namespace marnivole {

DatabaseResult<JsonObject> RowColumns<PgRow>::projection_payload(const PgRow& row, int column) {
  auto text = row.text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto payload = parse_json(*text);
  if (!payload) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  if (!payload->is_object()) {
    return std::unexpected(backend_error("named projection payload must deserialize to an object"));
  }
  // Moves the object out of the local parse result, so its members aren't copied.
  return std::move(payload->as_object());
}

DatabaseResult<NamedProjection> projection_from_row(const PgRow& row) { return read_named_projection(row); }

}  // namespace marnivole
