// PgQuery: a statement whose text is built at run time (optional
// conditions, optional parameters, a variable count of them), with its
// typed parameters in order.
//
// The text is appended piece by piece; every value goes in as a bound
// parameter, never into the text. param() adds a parameter and writes its
// numbered placeholder "$n"; where() writes " WHERE " before the first
// condition and " AND " before the others, then the condition and the
// placeholder of its one parameter; bind() adds a parameter without writing
// anything, for a text that names its placeholders itself. Texts bind as
// TEXT, integers as BIGINT, an absent optional as a NULL of its type.
// params() gives the parameters for PgConnection (query, execute, exec);
// they refer to texts the query owns, so the query must outlive the call.
//
//   PgQuery query(compose_sql("SELECT ... FROM {}", {table}));
//   if (status) query.where("status=", *status);          // " WHERE status=$1"
//   query.append(" LIMIT ");
//   query.param(limit);                                   // "$2"
//   conn.query(query.sql(), query.params());
//
// SqliteQuery (store-sqlite/core/query.h) has the same shape.
//
// Thread-safety: a query belongs to one thread.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_QUERY_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"

namespace marnivole {

class PgQuery {
 public:
  explicit PgQuery(std::string sql = {}) : sql_(std::move(sql)) {}

  void append(std::string_view text) { sql_ += text; }

  // Adds a parameter; answers its number.
  std::size_t bind(std::string_view text) { return add(Param{PgParam::null(), std::string(text), true}); }
  std::size_t bind(const std::string& text) { return bind(std::string_view(text)); }
  std::size_t bind(const char* text) { return bind(std::string_view(text)); }
  std::size_t bind(std::int64_t number) { return add(Param{PgParam::int8(number), {}, false}); }
  std::size_t bind(const std::optional<std::string>& text) {
    return text ? bind(*text) : add(Param{PgParam::null(pg_type::kText), {}, false});
  }
  std::size_t bind(const std::optional<std::int64_t>& number) {
    return add(Param{PgParam::optional_int8(number), {}, false});
  }

  // Adds a parameter and writes its placeholder.
  template <class T>
  void param(const T& value) {
    placeholder(bind(value));
  }

  // Writes " WHERE " or " AND ", the condition and the placeholder of its
  // parameter.
  template <class T>
  void where(std::string_view condition, const T& value) {
    sql_ += conditions_++ == 0 ? " WHERE " : " AND ";
    sql_ += condition;
    param(value);
  }

  const std::string& sql() const noexcept { return sql_; }
  // Replaces the text, keeping the parameters: for a statement written
  // around conditions that were built first (their parameters come first).
  void replace_sql(std::string sql) { sql_ = std::move(sql); }
  // The parameters in order; valid while the query lives unchanged.
  std::vector<PgParam> params() const {
    std::vector<PgParam> out;
    out.reserve(params_.size());
    for (const Param& p : params_) out.push_back(p.is_text ? PgParam::text(p.text) : p.typed);
    return out;
  }

 private:
  struct Param {
    PgParam typed;     // a non-text value (or NULL)
    std::string text;  // the value of a text parameter
    bool is_text;
  };

  std::size_t add(Param param) {
    params_.push_back(std::move(param));
    return params_.size();
  }
  void placeholder(std::size_t number) {
    sql_ += '$';
    sql_ += std::to_string(number);
  }

  std::string sql_;
  int conditions_ = 0;
  std::vector<Param> params_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_QUERY_H_
