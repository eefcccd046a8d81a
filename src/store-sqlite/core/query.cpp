#include "store-sqlite/core/query.h"

namespace marnivole {

DatabaseResult<SqliteStatement> SqliteQuery::prepare(SqliteConnection& conn) const {
  auto stmt = conn.prepare(sql_);
  if (!stmt) return stmt;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const Param& p = params_[i];
    DatabaseResult<void> bound;
    switch (p.kind) {
      case Kind::kText:
        bound = stmt->bind_at(index, p.text);
        break;
      case Kind::kInteger:
        bound = stmt->bind_at(index, p.number);
        break;
      case Kind::kNull:
        bound = stmt->bind_at(index, std::nullopt);
        break;
    }
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return stmt;
}

}  // namespace marnivole
