// RowReader: reads the columns of one result row into record fields, by
// position, stopping at the first column that cannot be read.
//
// Each call reads one column with the typed read of PgRow (which refuses any
// other SQL type and NULL where a value is required); after a failure the
// later calls do nothing, and failed() / take_error() give the first error,
// so a row reader is a straight list of calls followed by one check:
//
//   RowReader read(row);
//   read.text(0, run.run_id);
//   read.optional_int8(12, run.started_at_ms);
//   if (read.failed()) return std::unexpected(read.take_error());
//
// INTEGER columns (int4) are widened with their sign to the record's i64.
//
// Thread-safety: a reader belongs to one thread; the row is borrowed.
#ifndef MARNIVOLE_STORE_POSTGRES_ROW_READER_H_
#define MARNIVOLE_STORE_POSTGRES_ROW_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store-postgres/pg_connection.h"

namespace marnivole {

class RowReader {
 public:
  explicit RowReader(const PgRow& row) noexcept : row_(row) {}

  void text(int column, std::string& out) {
    if (auto value = take(row_.text(column))) out.assign(*value);
  }
  void optional_text(int column, std::optional<std::string>& out) {
    if (auto value = take(row_.optional_text(column)); value && *value) out.emplace(**value);
  }
  void int8(int column, std::int64_t& out) {
    if (auto value = take(row_.int8(column))) out = *value;
  }
  void optional_int8(int column, std::optional<std::int64_t>& out) {
    if (auto value = take(row_.optional_int8(column))) out = *value;
  }
  void int4(int column, std::int64_t& out) {
    if (auto value = take(row_.int4(column))) out = *value;
  }

  bool failed() const noexcept { return error_.has_value(); }
  DatabaseError take_error() { return std::move(*error_); }

 private:
  // The value of a read, or nothing (keeping the error) when it failed or
  // an earlier read did.
  template <class T>
  std::optional<T> take(DatabaseResult<T> value) {
    if (failed()) return std::nullopt;
    if (!value) {
      error_.emplace(std::move(value.error()));
      return std::nullopt;
    }
    return std::optional<T>(std::move(*value));
  }

  const PgRow& row_;
  std::optional<DatabaseError> error_;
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

#endif  // MARNIVOLE_STORE_POSTGRES_ROW_READER_H_
