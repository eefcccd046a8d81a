/*
 * Turns one eight-column result row into a NamedProjection, taking each column by its position, so
 * a query whose rows end up here has to select the columns in that fixed order. The first column
 * that cannot be read or parsed ends the call with its error, and no partly filled projection is
 * returned.
 */
#include "store-postgres/projection_rows.h"

#include "json/json_reader.h"

namespace marnivole {

DatabaseResult<NamedProjection> projection_from_row(const PgRow& row) {
  auto payload_text = row.text(2);
  if (!payload_text) return std::unexpected(std::move(payload_text.error()));
  auto payload = parse_json(*payload_text);
  if (!payload) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  // Text such as [1] or 3 is valid JSON and gets past the parser, but the record keeps an object's
  // members, so as_object() below needs this check first.
  if (!payload->is_object()) {
    return std::unexpected(backend_error("named projection payload must deserialize to an object"));
  }
  NamedProjection projection;
  projection.payload = std::move(payload->as_object());
  auto namespace_name = row.text(0);
  if (!namespace_name) return std::unexpected(std::move(namespace_name.error()));
  projection.namespace_name.assign(*namespace_name);
  auto key = row.text(1);
  if (!key) return std::unexpected(std::move(key.error()));
  projection.key.assign(*key);
  auto authoritative = row.int8(3);
  if (!authoritative) return std::unexpected(std::move(authoritative.error()));
  projection.last_authoritative_seq = *authoritative;
  auto materialized = row.int8(4);
  if (!materialized) return std::unexpected(std::move(materialized.error()));
  projection.last_materialized_seq = *materialized;
  auto version = row.int4(5);
  if (!version) return std::unexpected(std::move(version.error()));
  projection.projection_schema_version = *version;
  auto status = row.text(6);
  if (!status) return std::unexpected(std::move(status.error()));
  projection.materialization_status.assign(*status);
  auto updated = row.int8(7);
  if (!updated) return std::unexpected(std::move(updated.error()));
  projection.updated_at_ms = *updated;
  return projection;
}

}  // namespace marnivole
