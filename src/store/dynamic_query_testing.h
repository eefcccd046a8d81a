// The statements every backend's DynamicQuery builds alike, as one table:
// how each is built, the text it comes to (with '#' standing for the
// backend's placeholder mark), its parameters and the values of column v it
// answers over the rows of kDynamicQueryRows. The store's test checks text
// and parameters for both marks; each backend's test runs the statements on
// a real database. Header-only; for tests.
#ifndef MARNIVOLE_STORE_DYNAMIC_QUERY_TESTING_H_
#define MARNIVOLE_STORE_DYNAMIC_QUERY_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "store/dynamic_query.h"

namespace marnivole {

// A parameter as test failures show it.
inline void PrintTo(const QueryParam& param, std::ostream* out) {
  switch (param.kind) {
    case QueryParam::Kind::kText:
      *out << "text '" << param.text << "'";
      return;
    case QueryParam::Kind::kInteger:
      *out << "integer " << param.number;
      return;
    case QueryParam::Kind::kAbsentText:
      *out << "absent text";
      return;
    case QueryParam::Kind::kAbsentInteger:
      *out << "absent integer";
      return;
  }
}

}  // namespace marnivole

namespace marnivole::testing {

// The table t(a text, b integer, v text) each case reads.
inline constexpr std::string_view kDynamicQueryRows = "('x', 1, 'x1'), ('x', NULL, 'x-'), ('x', 2, 'x2'), ('y', 1, 'y1')";
// The text every case starts from.
inline constexpr std::string_view kDynamicQueryBase = "SELECT v FROM t";

template <char kMark>
struct DynamicQueryCase {
  const char* name;
  // Builds on a query that holds kDynamicQueryBase.
  void (*build)(DynamicQuery<kMark>& query);
  std::string sql;  // '#' is the placeholder mark
  std::vector<QueryParam> params;
  std::vector<std::string> values;
};

// `sql` with each '#' written as the placeholder mark.
template <char kMark>
std::string with_placeholder_mark(std::string sql) {
  for (char& c : sql) {
    if (c == '#') c = kMark;
  }
  return sql;
}

inline QueryParam query_text(std::string text) { return QueryParam{QueryParam::Kind::kText, std::move(text), 0}; }
inline QueryParam query_integer(std::int64_t number) { return QueryParam{QueryParam::Kind::kInteger, {}, number}; }
inline QueryParam query_absent_text() { return QueryParam{QueryParam::Kind::kAbsentText, {}, 0}; }
inline QueryParam query_absent_integer() { return QueryParam{QueryParam::Kind::kAbsentInteger, {}, 0}; }

template <char kMark>
std::vector<DynamicQueryCase<kMark>> dynamic_query_cases() {
  using Query = DynamicQuery<kMark>;
  return {
      {"a placeholder after plain text",
       [](Query& q) {
         q.append(" ORDER BY v LIMIT ");
         q.param(std::int64_t{2});
       },
       "SELECT v FROM t ORDER BY v LIMIT #1",
       {query_integer(2)},
       {"x-", "x1"}},
      {"conditions joined by WHERE then AND, an absent integer among them",
       [](Query& q) {
         q.where("a = ", std::string("x"));  // a temporary: the query keeps its own copy
         q.where("b IS NOT DISTINCT FROM ", std::optional<std::int64_t>());
         q.append(" ORDER BY v");
       },
       "SELECT v FROM t WHERE a = #1 AND b IS NOT DISTINCT FROM #2 ORDER BY v",
       {query_text("x"), query_absent_integer()},
       {"x-"}},
      {"parameters the text names itself, then one it writes",
       [](Query& q) {
         q.append(with_placeholder_mark<kMark>(" WHERE b = #2 AND a = #1 AND CAST(#3 AS TEXT) IS NULL"));
         EXPECT_EQ(q.bind(std::optional<std::string>("y")), 1u);
         EXPECT_EQ(q.bind(std::int64_t{1}), 2u);
         EXPECT_EQ(q.bind(std::optional<std::string>()), 3u);
         q.append(" AND v <> ");
         q.param("z");
       },
       "SELECT v FROM t WHERE b = #2 AND a = #1 AND CAST(#3 AS TEXT) IS NULL AND v <> #4",
       {query_text("y"), query_integer(1), query_absent_text(), query_text("z")},
       {"y1"}},
      {"a text replaced after binding keeps the parameters and their numbers",
       [](Query& q) {
         EXPECT_EQ(q.bind(std::string_view("x")), 1u);
         q.replace_sql(with_placeholder_mark<kMark>("SELECT v FROM t WHERE a = #1"));
         q.append(" AND b = ");
         q.param(std::int64_t{2});
       },
       "SELECT v FROM t WHERE a = #1 AND b = #2",
       {query_text("x"), query_integer(2)},
       {"x2"}},
  };
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_DYNAMIC_QUERY_TESTING_H_
