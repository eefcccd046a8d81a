// The payload fields (store/payload_fields.h) in PostgreSQL's SQL: the
// columns that take the fields out of a TEXT payload column with the json
// operators.
//
// The payload is read as `json` (which keeps the text as written: members
// come out as their own text, and `->` takes the last of repeated keys and
// matches escaped keys, as the JSON reader does) when it is JSON (IS JSON)
// and holds no "\u0000" escape and no escaped surrogate. Per field,
// `payload::json -> k1 -> k2 ...` as text, one step per key (`#>` would not
// do: of repeated keys it takes the last that holds the whole path, where
// the reader takes the last one): the member's JSON text, or NULL; a
// kInteger field only when json_typeof says "number" and the text is at
// most kIntegerFieldBytes long. Then the whole-payload column: the payload
// when it holds one of those escapes (the json operators fail on them: they
// decode every string they pass), NULL otherwise. Each object on the way to
// a field is taken out once per row for all the fields under it, and each
// member once (LATERAL subqueries fenced with OFFSET 0): each `->` reads the
// whole text it steps into.
//
// PayloadFieldRows narrows that per row: only the rows of `read_when` (an
// SQL condition) are read at all (the others get NULL in every column), and
// of those the rows of `whole_when` get the whole payload instead of their
// fields (the store reads a small payload faster than the database takes
// fields out of it).
//
// Keys are bound parameters (text, which `->` never reads as an array
// index); they must be plain names (payload_field_keys_plain) all the same.
//
// IS JSON exists from PostgreSQL 16 on. A server older than that
// (server_version below kPayloadFieldSqlServerVersion, as libpq's
// PQserverVersion gives it: PgConnection::server_version) gets a NULL per
// field and the whole payload of every row read instead, which the reader reads
// as it reads the odd payload above: the same answers, but every payload
// read is fetched, so an operator view's memory follows the stored payloads,
// as it did before the fields were taken out in SQL. Nothing is bound and
// there are no joins then.
//
// Thread-safety: builds text only.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_FIELD_SQL_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_FIELD_SQL_H_

#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/query.h"
#include "store/payload_fields.h"

namespace marnivole {

struct PayloadFieldRows {
  std::string read_when;   // empty: every row
  std::string whole_when;  // empty: none but the payloads above
};

struct PayloadFieldSql {
  std::string columns;  // ",<field column>" per field, then ",<whole-payload column>"
  std::string joins;    // the LATERAL joins the columns read, to follow the FROM item of the payload
};

// The first server version whose SQL takes the fields out (16.0).
inline constexpr int kPayloadFieldSqlServerVersion = 160000;

// Binds the paths of `fields` to `query`; `payload` is a TEXT column
// expression of the FROM item the joins follow; `server_version` is the
// version of the server the statement goes to.
PayloadFieldSql payload_field_sql(PgQuery& query, std::string_view payload, const std::vector<PayloadField>& fields,
                                  int server_version, const PayloadFieldRows& rows = {});

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_FIELD_SQL_H_
