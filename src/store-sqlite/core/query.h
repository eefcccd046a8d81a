// SqliteQuery: a statement built at run time (store/dynamic_query.h) with
// SQLite's numbered placeholders "?n", and how its parameters bind to a
// prepared statement: texts as TEXT, integers as INTEGER, an absent text or
// integer as NULL.
//
// prepare() answers the statement with every parameter bound; the query
// owns the texts, so it must outlive the statement's use.
//
// Thread-safety: a query belongs to one thread.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_QUERY_H_
#define MARNIVOLE_STORE_SQLITE_CORE_QUERY_H_

#include <string>

#include "store-sqlite/core/connection.h"
#include "store/dynamic_query.h"

namespace marnivole {

class SqliteQuery : public DynamicQuery<'?'> {
 public:
  using DynamicQuery::DynamicQuery;

  // The statement prepared on conn with every parameter bound.
  DatabaseResult<SqliteStatement> prepare(SqliteConnection& conn) const;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_QUERY_H_
