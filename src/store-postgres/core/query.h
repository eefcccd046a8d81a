// PgQuery: a statement built at run time (store/dynamic_query.h) with
// PostgreSQL's numbered placeholders "$n", and how its parameters bind as
// libpq parameters: texts as TEXT, integers as BIGINT, an absent text as a
// NULL TEXT and an absent integer as a NULL BIGINT.
//
// params() gives the parameters for PgConnection (query, execute, exec);
// they refer to texts the query owns, so the query must outlive the call.
//
//   PgQuery query(compose_sql("SELECT ... FROM {}", {table}));
//   if (status) query.where("status=", *status);          // " WHERE status=$1"
//   query.append(" LIMIT ");
//   query.param(limit);                                   // "$2"
//   conn.query(query.sql(), query.params());
//
// Thread-safety: a query belongs to one thread.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_QUERY_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_QUERY_H_

#include <string>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store/dynamic_query.h"

namespace marnivole {

class PgQuery : public DynamicQuery<'$'> {
 public:
  using DynamicQuery::DynamicQuery;

  // The parameters in order; valid while the query lives unchanged.
  std::vector<PgParam> params() const {
    std::vector<PgParam> out;
    out.reserve(parameters().size());
    for (const QueryParam& p : parameters()) out.push_back(pg_param(p));
    return out;
  }

 private:
  static PgParam pg_param(const QueryParam& p) noexcept {
    switch (p.kind) {
      case QueryParam::Kind::kText:
        return PgParam::text(p.text);
      case QueryParam::Kind::kInteger:
        return PgParam::int8(p.number);
      case QueryParam::Kind::kAbsentText:
        return PgParam::null(pg_type::kText);
      case QueryParam::Kind::kAbsentInteger:
        break;
    }
    return PgParam::null(pg_type::kInt8);
  }
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_QUERY_H_
