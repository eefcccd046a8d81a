/*
 * Prepares a run-time statement and binds its parameters in list order, stopping at the first
 * failure.
 */
#include "store-sqlite/core/query.h"

namespace marnivole {

DatabaseResult<SqliteStatement> SqliteQuery::prepare(SqliteConnection& conn) const {
  auto stmt = conn.prepare(sql());
  if (!stmt) return stmt;
  const std::vector<QueryParam>& params = parameters();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] fills ?1 and params[1] fills ?2.
    const int index = static_cast<int>(i + 1);
    const QueryParam& p = params[i];
    DatabaseResult<void> bound;
    switch (p.kind) {
      case QueryParam::Kind::kText:
        bound = stmt->bind_at(index, p.text);
        break;
      case QueryParam::Kind::kInteger:
        bound = stmt->bind_at(index, p.number);
        break;
      case QueryParam::Kind::kAbsentText:
      case QueryParam::Kind::kAbsentInteger:
        bound = stmt->bind_at(index, std::nullopt);
        break;
    }
    // stmt is dropped here, so no caller receives a partly bound statement.
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return stmt;
}

}  // namespace marnivole
