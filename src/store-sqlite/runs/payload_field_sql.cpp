/*
 * Builds the select-list text that takes single fields out of a JSON payload column, plus a last
 * column for payloads where those fields could mislead. Paths and keys are bound on the query and
 * appear in the text as numbered placeholders. The payload expression is pasted in as it stands,
 * so it must be SQL, not a value.
 */
#include "store-sqlite/runs/payload_field_sql.h"

#include <algorithm>
#include <string>

namespace marnivole {
namespace {

// "$" and each key quoted: $."usage"."total_tokens".
std::string sqlite_json_path(const std::vector<std::string>& keys, std::size_t count) {
  std::string path = "$";
  for (std::size_t i = 0; i < count; ++i) path += ".\"" + keys[i] + "\"";
  return path;
}

// The explicit number lets one bound path stand at several places of the text.
std::string bound_text(SqliteQuery& query, std::string_view text) { return "?" + std::to_string(query.bind(text)); }

}  // namespace

void append_payload_field_columns(SqliteQuery& query, std::string_view payload,
                                  const std::vector<PayloadField>& fields) {
  const std::string p(payload);
  const std::string valid = "json_valid(" + p + ")";
  for (const PayloadField& field : fields) {
    const std::string path = bound_text(query, sqlite_json_path(field.path, field.path.size()));
    const std::string member = "(" + p + " -> " + path + ")";
    std::string value = member;
    if (field.kind == PayloadFieldKind::kInteger) {
      value = "CASE WHEN json_type(" + p + "," + path + ")='integer' AND length(" + member +
              ")<=" + std::to_string(kIntegerFieldBytes) + " THEN " + member + " END";
    }
    query.append(",CASE WHEN " + valid + " THEN " + value + " END");
  }
  // One test per step of every path, each step once.
  std::vector<std::vector<std::string>> steps;
  std::string mismatches;
  for (const PayloadField& field : fields) {
    for (std::size_t depth = 1; depth <= field.path.size(); ++depth) {
      std::vector<std::string> step(field.path.begin(), field.path.begin() + static_cast<std::ptrdiff_t>(depth));
      if (std::find(steps.begin(), steps.end(), step) != steps.end()) continue;
      // For usage.total_tokens, depth 1 looks for "usage" under $, depth 2 for "total_tokens"
      // under $."usage".
      const std::string parent = bound_text(query, sqlite_json_path(field.path, depth - 1));
      const std::string key = bound_text(query, field.path[depth - 1]);
      const std::string full = bound_text(query, sqlite_json_path(field.path, depth));
      if (!mismatches.empty()) mismatches += " OR ";
      // {"a":1,"a":2} counts 2 against 1 found, a mismatch; a missing key gives 0 against 0 and is
      // none.
      mismatches += "(SELECT COUNT(*) FROM json_each(" + p + "," + parent + ") WHERE key=" + key + ")<>((" + p +
                     " -> " + full + ") IS NOT NULL)";
      steps.push_back(std::move(step));
    }
  }
  // Without any path step there is nothing to compare, but the column must still be there for the
  // reader.
  if (mismatches.empty()) {
    query.append(",NULL");
    return;
  }
  query.append(",CASE WHEN " + valid + " THEN CASE WHEN " + mismatches + " THEN " + p + " END END");
}

}  // namespace marnivole
