#include "store-sqlite/events/projection_rows.h"

#include "json/json_reader.h"

namespace marnivole {

DatabaseResult<NamedProjection> projection_from_row(const SqliteStatement& row) {
  NamedProjection projection;
  {
    // The payload first: its decoding failure is reported before any other
    // column's.
    std::string_view text;
    RowReader payload_read(row, 2);
    payload_read.text(text);
    if (payload_read.failed()) return std::unexpected(payload_read.take_error());
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(sqlite_engine_error(std::string(kInvalidQuery)));
    projection.payload = std::move(parsed->as_object());
  }
  RowReader read(row);
  read.text(projection.namespace_name);
  read.text(projection.key);
  read.skip();  // the payload
  read.int64(projection.last_authoritative_seq);
  read.int64(projection.last_materialized_seq);
  read.int64(projection.projection_schema_version);
  read.text(projection.materialization_status);
  read.int64(projection.updated_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return projection;
}

}  // namespace marnivole
