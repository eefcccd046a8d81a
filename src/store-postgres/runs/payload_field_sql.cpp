#include "store-postgres/runs/payload_field_sql.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "store-postgres/core/transaction.h"

namespace marnivole {
namespace {

// A condition that holds when `condition` is empty (every row).
std::string holds(std::string_view condition) {
  return condition.empty() ? std::string("TRUE") : "(" + std::string(condition) + ")";
}

// An object on the way to the fields: its path from the payload and the
// members read from it (each key once, in the order the fields first use
// it), whether a field's value or the next object on a path.
struct PathObject {
  std::vector<std::string> path;
  std::vector<std::string> keys;
};

// The objects of `fields`, each after the object that holds it.
std::vector<PathObject> path_objects(const std::vector<PayloadField>& fields) {
  std::vector<PathObject> objects = {PathObject{}};
  for (const PayloadField& field : fields) {
    for (std::size_t length = 0; length < field.path.size(); ++length) {
      std::vector<std::string> path(field.path.begin(), field.path.begin() + static_cast<std::ptrdiff_t>(length));
      auto at = std::find_if(objects.begin(), objects.end(), [&](const PathObject& o) { return o.path == path; });
      if (at == objects.end()) at = objects.insert(objects.end(), PathObject{std::move(path), {}});
      if (std::find(at->keys.begin(), at->keys.end(), field.path[length]) == at->keys.end()) {
        at->keys.push_back(field.path[length]);
      }
    }
  }
  return objects;
}

std::string key_param(PgQuery& query, const std::string& key) {
  return "$" + std::to_string(query.bind(key)) + "::TEXT";
}

// A one-row subquery of the members `keys` of the json value `value` (an
// SQL expression), as columns m0, m1, ...: NULL for a missing member or a
// value that is not an object. One member is taken with `->`; more with
// one json_each, each the last of its repeated keys.
std::string members_sql(PgQuery& query, const std::string& value, const std::vector<std::string>& keys) {
  if (keys.size() == 1) return "SELECT " + value + " -> " + key_param(query, keys[0]) + " AS m0 OFFSET 0";
  std::string select = "SELECT ";
  for (std::size_t k = 0; k < keys.size(); ++k) {
    select += (k == 0 ? "" : ",");
    select += "(array_agg(e.value ORDER BY e.place DESC) FILTER (WHERE e.key=" + key_param(query, keys[k]) + "))[1]";
    select += " AS m" + std::to_string(k);
  }
  return select + " FROM json_each(CASE WHEN json_typeof(" + value + ")='object' THEN " + value +
         " END) WITH ORDINALITY AS e(key,value,place)";
}

}  // namespace

PayloadFieldSql payload_field_sql(PgQuery& query, std::string_view payload, const std::vector<PayloadField>& fields,
                                  int server_version, const PayloadFieldRows& rows, PayloadFieldForm form) {
  const std::string p(payload);
  const std::string read = holds(rows.read_when);
  PayloadFieldSql sql;
  if (server_version < kPayloadFieldSqlServerVersion) {
    for (std::size_t i = 0; i < fields.size(); ++i) sql.columns += ",NULL::TEXT";
    sql.columns += rows.read_when.empty() ? "," + p : ",CASE WHEN " + read + " THEN " + p + " END";
    return sql;
  }
  const std::string taken = rows.whole_when.empty() ? read : read + " AND NOT (" + rows.whole_when + ")";
  const bool quick = form == PayloadFieldForm::kQuick;
  if (quick) {
    sql.joins =
        " CROSS JOIN LATERAL (SELECT CASE WHEN " + taken + " THEN " + p + "::json END AS j OFFSET 0) AS payload_value";
  } else {
    // The text decompressed once (each use of the column decompresses it
    // again), then the escapes the json functions fail on: "\u0000" and the
    // surrogates (the first test is the cheap one: most payloads hold no
    // "\u" at all).
    sql.joins =
        " CROSS JOIN LATERAL (SELECT CASE WHEN " + taken + " THEN " + p + "||'' END AS t OFFSET 0) AS payload_text";
    sql.joins +=
        " CROSS JOIN LATERAL (SELECT (payload_text.t LIKE E'%\\\\\\\\u%' AND payload_text.t ~ "
        "E'\\\\\\\\u(0000|[dD][89a-fA-F])') AS odd OFFSET 0) AS payload_odd";
    sql.joins +=
        " CROSS JOIN LATERAL (SELECT CASE WHEN NOT payload_odd.odd AND payload_text.t IS JSON THEN "
        "payload_text.t::json END AS j OFFSET 0) AS payload_value";
  }
  // Each object on the way to a field is read once, for all the members
  // taken from it: a json function reads the whole text it is given.
  const std::vector<PathObject> objects = path_objects(fields);
  auto member_of = [&](const std::vector<std::string>& path) {
    const std::vector<std::string> parent(path.begin(), path.end() - 1);
    const auto at = std::find_if(objects.begin(), objects.end(), [&](const PathObject& o) { return o.path == parent; });
    const auto key = std::find(at->keys.begin(), at->keys.end(), path.back());
    return "payload_object" + std::to_string(at - objects.begin()) + ".m" + std::to_string(key - at->keys.begin());
  };
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].keys.empty()) continue;  // no fields
    const std::string value = i == 0 ? std::string("payload_value.j") : member_of(objects[i].path);
    sql.joins += " CROSS JOIN LATERAL (" + members_sql(query, value, objects[i].keys) + ") AS payload_object" +
                 std::to_string(i);
  }
  for (const PayloadField& field : fields) {
    const std::string name = member_of(field.path);
    if (field.kind == PayloadFieldKind::kInteger) {
      sql.columns += ",CASE WHEN json_typeof(" + name + ")='number' AND length(" + name +
                     "::TEXT)<=" + std::to_string(kIntegerFieldBytes) + " THEN " + name + "::TEXT END";
    } else {
      sql.columns += "," + name + "::TEXT";
    }
  }
  // The whole payload: the rows of whole_when, and (guarded form) the odd ones.
  std::vector<std::string> whole;
  if (!rows.whole_when.empty()) whole.push_back("(" + rows.whole_when + ")");
  if (!quick) whole.emplace_back("payload_odd.odd");
  if (whole.empty()) {
    sql.columns += ",NULL::TEXT";
  } else {
    const std::string any = whole.size() == 1 ? whole[0] : "(" + whole[0] + " OR " + whole[1] + ")";
    sql.columns += ",CASE WHEN " + read + " AND " + any + " THEN " + p + " END";
  }
  return sql;
}

DatabaseResult<PgRows> query_payload_fields(PgConnection& tx, const PgQuery& query, const PayloadFieldRead& read,
                                            FunctionRef<std::string(const PayloadFieldSql&)> compose) {
  auto run = [&](PayloadFieldForm form) {
    PgQuery statement = query;
    const PayloadFieldSql fields =
        payload_field_sql(statement, read.payload, *read.fields, read.server_version, read.rows, form);
    statement.replace_sql(compose(fields));
    return tx.query(statement.sql(), statement.params());
  };
  if (read.server_version < kPayloadFieldSqlServerVersion) return run(PayloadFieldForm::kGuarded);
  std::optional<PgRows> rows;
  auto quick = run_in_savepoint(tx, [&]() -> DatabaseResult<void> {
    auto answer = run(PayloadFieldForm::kQuick);
    if (!answer) return std::unexpected(std::move(answer.error()));
    rows.emplace(std::move(*answer));
    return {};
  });
  if (quick) return std::move(*rows);
  // A data exception is a payload the json functions refused.
  const auto* engine = quick.error().get<DatabaseError::Engine>();
  if (engine == nullptr || engine->fault != EngineFault::kData) return std::unexpected(std::move(quick.error()));
  return run(PayloadFieldForm::kGuarded);
}

}  // namespace marnivole
