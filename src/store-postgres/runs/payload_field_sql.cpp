#include "store-postgres/runs/payload_field_sql.h"

#include <algorithm>
#include <utility>

namespace marnivole {
namespace {

// A condition that holds when `condition` is empty (every row).
std::string holds(std::string_view condition) {
  return condition.empty() ? std::string("TRUE") : "(" + std::string(condition) + ")";
}

}  // namespace

PayloadFieldSql payload_field_sql(PgQuery& query, std::string_view payload, const std::vector<PayloadField>& fields,
                                  int server_version, const PayloadFieldRows& rows) {
  const std::string p(payload);
  const std::string read = holds(rows.read_when);
  PayloadFieldSql sql;
  if (server_version < kPayloadFieldSqlServerVersion) {
    for (std::size_t i = 0; i < fields.size(); ++i) sql.columns += ",NULL::TEXT";
    sql.columns += rows.read_when.empty() ? "," + p : ",CASE WHEN " + read + " THEN " + p + " END";
    return sql;
  }
  // The escapes the json operators fail on: "\u0000" and the surrogates
  // (the first test is the cheap one: most payloads hold no "\u" at all).
  const std::string odd = "(strpos(" + p + ",E'\\\\u')>0 AND " + p + " ~ E'\\\\\\\\u(0000|[dD][89a-fA-F])')";
  const std::string whole = rows.whole_when.empty() ? odd : "(" + rows.whole_when + " OR " + odd + ")";
  sql.joins = " CROSS JOIN LATERAL (SELECT CASE WHEN " + read + " AND NOT " + whole + " AND " + p + " IS JSON THEN " +
              p + "::json END AS j OFFSET 0) AS payload_value";
  // Each object on the way to a field is taken out once, for every field
  // under it: the json operators read the whole text of what they step into.
  std::vector<std::vector<std::string>> steps;
  std::vector<std::string> step_values;
  auto value_of = [&](const std::vector<std::string>& path, std::size_t length) -> std::string {
    if (length == 0) return "payload_value.j";
    const std::vector<std::string> step(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
    const auto at = std::find(steps.begin(), steps.end(), step);
    return step_values[static_cast<std::size_t>(at - steps.begin())];
  };
  for (const PayloadField& field : fields) {
    for (std::size_t length = 1; length < field.path.size(); ++length) {
      std::vector<std::string> step(field.path.begin(), field.path.begin() + static_cast<std::ptrdiff_t>(length));
      if (std::find(steps.begin(), steps.end(), step) != steps.end()) continue;
      const std::string name = "payload_step" + std::to_string(steps.size());
      sql.joins += " CROSS JOIN LATERAL (SELECT " + value_of(field.path, length - 1) + " -> $" +
                   std::to_string(query.bind(field.path[length - 1])) + "::TEXT AS v OFFSET 0) AS " + name;
      steps.push_back(std::move(step));
      step_values.push_back(name + ".v");
    }
  }
  std::string members;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::vector<std::string>& path = fields[i].path;
    const std::string member = value_of(path, path.size() - 1) + " -> $" + std::to_string(query.bind(path.back())) +
                               "::TEXT";
    members += (i == 0 ? "" : ",") + member + " AS f" + std::to_string(i);
    const std::string name = "payload_members.f" + std::to_string(i);
    if (fields[i].kind == PayloadFieldKind::kInteger) {
      sql.columns += ",CASE WHEN json_typeof(" + name + ")='number' AND length(" + name +
                     "::TEXT)<=" + std::to_string(kIntegerFieldBytes) + " THEN " + name + "::TEXT END";
    } else {
      sql.columns += "," + name + "::TEXT";
    }
  }
  if (!fields.empty()) sql.joins += " CROSS JOIN LATERAL (SELECT " + members + " OFFSET 0) AS payload_members";
  sql.columns += ",CASE WHEN " + read + " AND " + whole + " THEN " + p + " END";
  return sql;
}

}  // namespace marnivole
