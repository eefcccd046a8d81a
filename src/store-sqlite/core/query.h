// SqliteQuery: a statement whose text is built at run time (optional
// conditions, optional parameters), with its parameters in order.
//
// The text is appended piece by piece; every value goes in as a bound
// parameter, never into the text. param() adds a parameter and writes its
// numbered placeholder "?n"; where() writes " WHERE " before the first
// condition and " AND " before the others, then the condition and the
// placeholder of its one parameter; bind() adds a parameter without writing
// anything, for a text that names its placeholders itself. prepare() answers
// the statement with every parameter bound; the query owns the texts, so it
// must outlive the statement's use.
//
//   SqliteQuery query("SELECT ... FROM server_runs");
//   if (status) query.where("status = ", *status);       // " WHERE status = ?1"
//   query.append(" ORDER BY created_at_ms DESC LIMIT ");
//   query.param(limit);                                   // "?2"
//
// PgQuery (store-postgres/core/query.h) has the same shape.
//
// Thread-safety: a query belongs to one thread.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_QUERY_H_
#define MARNIVOLE_STORE_SQLITE_CORE_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"

namespace marnivole {

class SqliteQuery {
 public:
  explicit SqliteQuery(std::string sql = {}) : sql_(std::move(sql)) {}

  void append(std::string_view text) { sql_ += text; }

  // Adds a parameter; answers its number.
  std::size_t bind(std::string_view text) { return add(Param{Kind::kText, std::string(text), 0}); }
  std::size_t bind(const std::string& text) { return bind(std::string_view(text)); }
  std::size_t bind(const char* text) { return bind(std::string_view(text)); }
  std::size_t bind(std::int64_t number) { return add(Param{Kind::kInteger, {}, number}); }
  std::size_t bind(const std::optional<std::string>& text) { return text ? bind(*text) : add(Param{Kind::kNull, {}, 0}); }
  std::size_t bind(const std::optional<std::int64_t>& number) {
    return number ? bind(*number) : add(Param{Kind::kNull, {}, 0});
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

  // The statement prepared on conn with every parameter bound.
  DatabaseResult<SqliteStatement> prepare(SqliteConnection& conn) const;

 private:
  enum class Kind : std::uint8_t { kText, kInteger, kNull };
  struct Param {
    Kind kind;
    std::string text;
    std::int64_t number;
  };

  std::size_t add(Param param) {
    params_.push_back(std::move(param));
    return params_.size();
  }
  void placeholder(std::size_t number) {
    sql_ += '?';
    sql_ += std::to_string(number);
  }

  std::string sql_;
  int conditions_ = 0;
  std::vector<Param> params_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_QUERY_H_
