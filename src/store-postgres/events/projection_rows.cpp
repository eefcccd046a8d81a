#include "store-postgres/events/projection_rows.h"

#include "json/json_reader.h"
#include "store-postgres/core/row_reader.h"

namespace marnivole {

DatabaseResult<NamedProjection> projection_from_row(const PgRow& row) {
  NamedProjection projection;
  // The payload first: its decoding failure is reported before any other
  // column's.
  std::string_view payload_text;
  RowReader payload_read(row, 2);
  payload_read.text(payload_text);
  if (payload_read.failed()) return std::unexpected(payload_read.take_error());
  auto payload = parse_json(payload_text);
  if (!payload) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  if (!payload->is_object()) {
    return std::unexpected(backend_error("named projection payload must deserialize to an object"));
  }
  projection.payload = std::move(payload->as_object());
  RowReader read(row);
  read.text(projection.namespace_name);
  read.text(projection.key);
  read.skip();  // the payload
  read.int64(projection.last_authoritative_seq);
  read.int64(projection.last_materialized_seq);
  read.int4(projection.projection_schema_version);
  read.text(projection.materialization_status);
  read.int64(projection.updated_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return projection;
}

}  // namespace marnivole
