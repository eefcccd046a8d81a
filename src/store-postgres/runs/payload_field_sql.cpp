#include "store-postgres/runs/payload_field_sql.h"


namespace marnivole {

PayloadFieldSql payload_field_sql(PgQuery& query, std::string_view payload, const std::vector<PayloadField>& fields,
                                  int server_version) {
  const std::string p(payload);
  PayloadFieldSql sql;
  if (server_version < kPayloadFieldSqlServerVersion) {
    for (std::size_t i = 0; i < fields.size(); ++i) sql.columns += ",NULL::TEXT";
    sql.columns += "," + p;
    return sql;
  }
  const std::string nul_escape = "strpos(" + p + ",E'\\\\u0000')";
  sql.joins = " CROSS JOIN LATERAL (SELECT CASE WHEN " + nul_escape + "=0 AND " + p + " IS JSON THEN " + p +
              "::json END AS j OFFSET 0) AS payload_value";
  std::string members;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string name = "payload_members.f" + std::to_string(i);
    std::string member = "payload_value.j";
    for (const std::string& key : fields[i].path) {
      member = "(" + member + " -> $" + std::to_string(query.bind(key)) + "::TEXT)";
    }
    members += (i == 0 ? "" : ",") + member + " AS f" + std::to_string(i);
    if (fields[i].kind == PayloadFieldKind::kInteger) {
      sql.columns += ",CASE WHEN json_typeof(" + name + ")='number' AND length(" + name +
                     "::TEXT)<=" + std::to_string(kIntegerFieldBytes) + " THEN " + name + "::TEXT END";
    } else {
      sql.columns += "," + name + "::TEXT";
    }
  }
  if (!fields.empty()) sql.joins += " CROSS JOIN LATERAL (SELECT " + members + " OFFSET 0) AS payload_members";
  sql.columns += ",CASE WHEN " + nul_escape + ">0 THEN " + p + " END";
  return sql;
}

}  // namespace marnivole
