// DynamicQuery: a statement whose text is built at run time (optional
// conditions, optional parameters, a variable count of them), with its
// parameters in order, for any database store.
//
// The text grows by appending to it; every value goes in as a bound
// parameter, never into the text. param() adds a parameter and writes its
// numbered placeholder, the backend's mark followed by the number ("?n" for
// SQLite, "$n" for PostgreSQL); where() writes " WHERE " before the first
// condition and " AND " before the others, then the condition and the
// placeholder of its one parameter; bind() adds a parameter without writing
// anything, for a text that names its placeholders itself. replace_sql()
// swaps the text and keeps the parameters, for a statement written around
// conditions that were built first.
//
// The parameters are backend-neutral values (QueryParam): a text, a 64-bit
// integer, or an absent text or integer (which remembers which of the two
// it stands for, so a typed backend can bind a NULL of that type). The query
// owns its texts. Each backend binds parameters() its own way: SqliteQuery
// (store-sqlite/core/query.h) to a prepared statement, PgQuery
// (store-postgres/core/query.h) as a list of typed libpq parameters.
//
//   SqliteQuery query("SELECT ... FROM server_runs");
//   if (status) query.where("status = ", *status);       // " WHERE status = ?1"
//   query.append(" ORDER BY created_at_ms DESC LIMIT ");
//   query.param(limit);                                   // "?2"
//
// Thread-safety: a query belongs to one thread.
#ifndef MARNIVOLE_STORE_DYNAMIC_QUERY_H_
#define MARNIVOLE_STORE_DYNAMIC_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnivole {

// One bound value of a DynamicQuery.
struct QueryParam {
  enum class Kind : std::uint8_t { kText, kInteger, kAbsentText, kAbsentInteger };

  Kind kind;
  std::string text;         // kText only
  std::int64_t number = 0;  // kInteger only

  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

template <char kPlaceholderMark>
class DynamicQuery {
 public:
  explicit DynamicQuery(std::string sql = {}) : sql_(std::move(sql)) {}

  void append(std::string_view text) { sql_ += text; }

  // Adds a parameter; answers its number.
  std::size_t bind(std::string_view text) { return add(QueryParam{QueryParam::Kind::kText, std::string(text), 0}); }
  std::size_t bind(const std::string& text) { return bind(std::string_view(text)); }
  std::size_t bind(const char* text) { return bind(std::string_view(text)); }
  std::size_t bind(std::int64_t number) { return add(QueryParam{QueryParam::Kind::kInteger, {}, number}); }
  std::size_t bind(const std::optional<std::string>& text) {
    return text ? bind(*text) : add(QueryParam{QueryParam::Kind::kAbsentText, {}, 0});
  }
  std::size_t bind(const std::optional<std::int64_t>& number) {
    return number ? bind(*number) : add(QueryParam{QueryParam::Kind::kAbsentInteger, {}, 0});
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
  // Replaces the text, keeping the parameters (their numbers come first).
  void replace_sql(std::string sql) { sql_ = std::move(sql); }
  // The parameters in order; parameter n is parameters()[n - 1].
  const std::vector<QueryParam>& parameters() const noexcept { return params_; }

 private:
  std::size_t add(QueryParam param) {
    params_.push_back(std::move(param));
    return params_.size();
  }
  void placeholder(std::size_t number) {
    sql_ += kPlaceholderMark;
    sql_ += std::to_string(number);
  }

  std::string sql_;
  int conditions_ = 0;
  std::vector<QueryParam> params_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_DYNAMIC_QUERY_H_
