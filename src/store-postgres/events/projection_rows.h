// Named projections as rows of named_projections.
//
// projection_from_row() reads one row of the select list
//   namespace, key, payload_json, last_authoritative_seq,
//   last_materialized_seq, projection_schema_version,
//   materialization_status, updated_at_ms
// by position (store/named_projection_row.h), payload first (this file
// answers RowColumns' projection_payload read): text that is not JSON (the
// reader's rules: one value, at most 127 nested levels) is InvalidPayload;
// JSON that is not an object is Backend "named projection payload must
// deserialize to an object"; then the other columns in order, any
// unreadable one Backend. The INTEGER schema version is widened with its
// sign. The payload's members keep the order of the stored text.
//
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_POSTGRES_EVENTS_PROJECTION_ROWS_H_
#define MARNIVOLE_STORE_POSTGRES_EVENTS_PROJECTION_ROWS_H_

#include <string_view>

#include "store-postgres/core/connection.h"
#include "store/event_records.h"

namespace marnivole {

// The select list that projection_from_row() reads.
inline constexpr std::string_view kProjectionColumns =
    "namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, projection_schema_version, "
    "materialization_status, updated_at_ms";

DatabaseResult<NamedProjection> projection_from_row(const PgRow& row);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_EVENTS_PROJECTION_ROWS_H_
