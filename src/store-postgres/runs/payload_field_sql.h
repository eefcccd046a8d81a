// The payload fields (store/payload_fields.h) in PostgreSQL's SQL: the
// columns that take the fields out of a TEXT payload column with the json
// functions.
//
// The payload is read as `json` (which keeps the text as written: members
// come out as their own text) when it is JSON (IS JSON) and holds no
// "\u0000" escape and no escaped surrogate. A json function reads the whole
// text it is given, so each object on the way to a field is read once, for
// all the members taken from it: one member with `->`, more with one
// json_each WITH ORDINALITY that keeps the last of repeated keys; both take
// a key as the JSON reader does (escaped keys match), and a step that meets
// anything but an object gives NULL. (`#>` would not do: of repeated keys
// it takes the last that holds the whole path, where the reader takes the
// last one.) A field's column is the member's JSON text, or NULL; a
// kInteger field only when json_typeof says "number" and the text is at
// most kIntegerFieldBytes long. Then the whole-payload column: the payload
// when it holds one of those escapes (the json functions fail on them: they
// decode every string they pass), NULL otherwise. The payload is
// decompressed once per row read (each use of the column would decompress
// it again).
//
// PayloadFieldRows narrows that per row: only the rows of `read_when` (an
// SQL condition) are read at all (the others get NULL in every column), and
// of those the rows of `whole_when` get the whole payload instead of their
// fields (the store reads a payload faster than the database takes fields
// out of it: the fields are taken out where fetching the payload would hold
// more than the read's bound).
//
// The quick form (PayloadFieldForm::kQuick) leaves out IS JSON and the
// escape test, a fifth of the time on large payloads: the statement fails
// with a data exception on a payload that is not JSON or holds one of those
// escapes, and never answers a whole payload but those of `whole_when`.
// query_payload_fields() runs a statement in the quick form and, when it
// fails so, again in the guarded form (rolled back to a savepoint first when
// a transaction is open): the guarded form's answers, at the quick form's
// cost for the payloads that are plain JSON.
//
// Keys are bound parameters (text, which `->` never reads as an array
// index); they must be plain names (payload_field_keys_plain) all the same.
//
// IS JSON exists from PostgreSQL 16 on. A server older than that
// (server_version below kPayloadFieldSqlServerVersion, as libpq's
// PQserverVersion gives it: PgConnection::server_version) gets a NULL per
// field and the whole payload of every row read instead, in either form,
// which the reader reads as it reads the odd payload above: the same
// answers, but every payload read is fetched, so an operator view's memory
// follows the stored payloads, as it did before the fields were taken out
// in SQL. Nothing is bound and there are no joins then.
//
// Thread-safety: payload_field_sql builds text only; query_payload_fields
// runs on the connection it is given, which belongs to one thread.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_FIELD_SQL_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_FIELD_SQL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/query.h"
#include "store/function_ref.h"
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

enum class PayloadFieldForm : std::uint8_t { kGuarded, kQuick };

// The first server version whose SQL takes the fields out (16.0).
inline constexpr int kPayloadFieldSqlServerVersion = 160000;

// Binds the paths of `fields` to `query`; `payload` is a TEXT column
// expression of the FROM item the joins follow; `server_version` is the
// version of the server the statement goes to.
PayloadFieldSql payload_field_sql(PgQuery& query, std::string_view payload, const std::vector<PayloadField>& fields,
                                  int server_version, const PayloadFieldRows& rows = {},
                                  PayloadFieldForm form = PayloadFieldForm::kGuarded);

// What query_payload_fields() takes out: payload_field_sql's arguments.
struct PayloadFieldRead {
  std::string_view payload;
  const std::vector<PayloadField>* fields = nullptr;
  int server_version = 0;
  PayloadFieldRows rows;
};

// Runs on `tx` the statement whose text `compose` makes of the field SQL of
// `read`, with the parameters of `query` first (see the header comment).
DatabaseResult<PgRows> query_payload_fields(PgConnection& tx, const PgQuery& query, const PayloadFieldRead& read,
                                            FunctionRef<std::string(const PayloadFieldSql&)> compose);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_FIELD_SQL_H_
