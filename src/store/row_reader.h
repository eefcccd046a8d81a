// RowReader: reads the columns of one result row into record fields, in
// column order, stopping at the first column that cannot be read.
//
// Each call reads the next column with the backend's strict typed read
// (which refuses another type, and NULL where a value is required); after a
// failure the later calls only move past their column, and failed() /
// take_error() give the first error, as the backend reported it. A row
// mapping is therefore a straight list of calls, one per selected column,
// followed by one check:
//
//   RowReader read(row);
//   read.text(run.run_id);
//   read.skip();                          // a column the record does not keep
//   read.optional_int64(run.started_at_ms);
//   if (read.failed()) return std::unexpected(read.take_error());
//
// Each backend says how its row type reads a column by specialising
// RowColumns<Row> with static functions of (row, column index) answering
// DatabaseResult<...>: text and optional_text (a string view, and an
// optional one, into the row), int64 and optional_int64; a backend with more
// column types adds them (int4, float8, boolean), and only its rows may use
// the matching reads.
//
// Where the backends keep one value in different column types, the read is
// named for what the column means and each backend's RowColumns answers it
// with the read of its own column type (and that read's errors), so a
// record's mapping is written once for both:
//   count                a small integer (a retry count, a schema version,
//                        a 0/1 flag read with flag()): a 64-bit INTEGER in
//                        SQLite, a 32-bit INTEGER in PostgreSQL widened with
//                        its sign;
//   store_time           a StoreTime: whole Unix seconds in SQLite, the
//                        server's timestamp text in PostgreSQL;
//   optional_store_time  the same, absent for NULL;
//   yes_no               a true/false value (a user being active): a
//                        64-bit INTEGER in SQLite, true for any value but
//                        0, a BOOLEAN in PostgreSQL;
//   projection_payload   a named projection's payload text decoded as a JSON
//                        object, anything else refused with the backend's
//                        own error.
//
// Thread-safety: a reader belongs to one thread; the row is borrowed.
#ifndef MARNIVOLE_STORE_ROW_READER_H_
#define MARNIVOLE_STORE_ROW_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/json_value.h"
#include "store/database_error.h"
#include "store/store_time.h"

namespace marnivole {

template <class Row>
struct RowColumns;

template <class Row>
class RowReader {
  using Columns = RowColumns<Row>;

 public:
  // Reads from column first_column on (0: the whole row).
  explicit RowReader(const Row& row, int first_column = 0) noexcept : row_(row), column_(first_column) {}
  // The row must outlive the reader.
  RowReader(const Row&& row, int first_column = 0) = delete;
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  void text(std::string& out) {
    if (auto value = next(Columns::text)) out.assign(*value);
  }
  void optional_text(std::optional<std::string>& out) {
    if (auto value = next(Columns::optional_text)) {
      if (*value) {
        out.emplace(**value);
      } else {
        out.reset();
      }
    }
  }
  // Texts without a copy, for a value decoded before it is kept: the view
  // is valid while the row is (for SQLite, until the statement steps).
  void text(std::string_view& out) {
    if (auto value = next(Columns::text)) out = *value;
  }
  void optional_text(std::optional<std::string_view>& out) {
    if (auto value = next(Columns::optional_text)) out = *value;
  }
  void int64(std::int64_t& out) {
    if (auto value = next(Columns::int64)) out = *value;
  }
  void optional_int64(std::optional<std::int64_t>& out) {
    if (auto value = next(Columns::optional_int64)) out = *value;
  }
  // A 32-bit INTEGER column, widened with its sign.
  void int4(std::int64_t& out) {
    if (auto value = next(Columns::int4)) out = *value;
  }
  void float8(double& out) {
    if (auto value = next(Columns::float8)) out = *value;
  }
  void boolean(bool& out) {
    if (auto value = next(Columns::boolean)) out = *value;
  }
  void count(std::int64_t& out) {
    if (auto value = next(Columns::count)) out = *value;
  }
  // A count column as a flag: true for any value but 0.
  void flag(bool& out) {
    if (auto value = next(Columns::count)) out = *value != 0;
  }
  void yes_no(bool& out) {
    if (auto value = next(Columns::yes_no)) out = *value;
  }
  void store_time(StoreTime& out) {
    if (auto value = next(Columns::store_time)) out = std::move(*value);
  }
  void optional_store_time(std::optional<StoreTime>& out) {
    if (auto value = next(Columns::optional_store_time)) out = std::move(*value);
  }
  void projection_payload(JsonObject& out) {
    if (auto value = next(Columns::projection_payload)) out = std::move(*value);
  }
  // Moves past a column without reading it.
  void skip() noexcept { ++column_; }

  bool failed() const noexcept { return error_.has_value(); }
  DatabaseError take_error() { return std::move(*error_); }

 private:
  // Reads the next column with read(row, column), or only moves past it
  // once a read has failed; nothing (keeping the first error) on failure.
  template <class Read>
  auto next(Read read) -> std::optional<typename std::invoke_result_t<Read, const Row&, int>::value_type> {
    using Value = typename std::invoke_result_t<Read, const Row&, int>::value_type;
    const int column = column_++;
    if (failed()) return std::nullopt;
    auto value = read(row_, column);
    if (!value) {
      error_.emplace(std::move(value.error()));
      return std::nullopt;
    }
    return std::optional<Value>(std::move(*value));
  }

  const Row& row_;
  int column_;
  std::optional<DatabaseError> error_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_ROW_READER_H_
