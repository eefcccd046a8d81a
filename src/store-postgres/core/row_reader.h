// How a RowReader (store/row_reader.h) reads the columns of a PostgreSQL
// row: with the typed reads of PgRow, which refuse any other SQL type and
// NULL where a value is required. BIGINT is int64; INTEGER (int4) is widened
// with its sign to the record's i64. A count is an INTEGER column, a yes/no
// value a BOOLEAN one; a store time is the column cast to TEXT in the select
// list, kept as the server's text; a projection payload is decoded in
// events/projection_rows.cpp.
//
//   RowReader read(row);
//   read.text(run.run_id);
//   read.int4(cancel_requested);
//   if (read.failed()) return std::unexpected(read.take_error());
//
// read_rows reads every row of a result with one row reader.
//
// Thread-safety: as PgRow (one thread; the result is borrowed).
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_ROW_READER_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_ROW_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store/row_reader.h"

namespace marnivole {

template <>
struct RowColumns<PgRow> {
  static DatabaseResult<std::string_view> text(const PgRow& row, int column) { return row.text(column); }
  static DatabaseResult<std::optional<std::string_view>> optional_text(const PgRow& row, int column) {
    return row.optional_text(column);
  }
  static DatabaseResult<std::int64_t> int64(const PgRow& row, int column) { return row.int8(column); }
  static DatabaseResult<std::optional<std::int64_t>> optional_int64(const PgRow& row, int column) {
    return row.optional_int8(column);
  }
  static DatabaseResult<std::int32_t> int4(const PgRow& row, int column) { return row.int4(column); }
  static DatabaseResult<double> float8(const PgRow& row, int column) { return row.float8(column); }
  static DatabaseResult<bool> boolean(const PgRow& row, int column) { return row.boolean(column); }
  static DatabaseResult<std::int32_t> count(const PgRow& row, int column) { return row.int4(column); }
  static DatabaseResult<bool> yes_no(const PgRow& row, int column) { return row.boolean(column); }
  static DatabaseResult<StoreTime> store_time(const PgRow& row, int column) {
    auto text = row.text(column);
    if (!text) return std::unexpected(std::move(text.error()));
    return StoreTime::text(std::string(*text));
  }
  static DatabaseResult<std::optional<StoreTime>> optional_store_time(const PgRow& row, int column) {
    auto text = row.optional_text(column);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<StoreTime>();
    return std::optional<StoreTime>(StoreTime::text(std::string(**text)));
  }
  static DatabaseResult<JsonObject> projection_payload(const PgRow& row, int column);
};

// Every row of rows through read_row (a row reader answering
// DatabaseResult<T>), in order; the first row that fails ends the read.
template <class ReadRow>
auto read_rows(const PgRows& rows, ReadRow read_row)
    -> DatabaseResult<std::vector<typename std::invoke_result_t<ReadRow, const PgRow&>::value_type>> {
  std::vector<typename std::invoke_result_t<ReadRow, const PgRow&>::value_type> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto value = read_row(rows.row(i));
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_ROW_READER_H_
