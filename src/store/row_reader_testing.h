// Test support for the backends' RowColumns: reads the first column of a row
// with one of RowReader's reads named for what a column means, so that one
// table of cases per backend shows how that backend answers each of them.
// Header-only; for tests.
#ifndef MARNIVOLE_STORE_ROW_READER_TESTING_H_
#define MARNIVOLE_STORE_ROW_READER_TESTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/row_reader.h"
#include "store/store_time.h"

namespace marnivole::testing {

inline std::string describe_store_time(const StoreTime& time) {
  if (const std::int64_t* seconds = time.if_seconds()) return "seconds " + std::to_string(*seconds);
  return "text " + *time.if_text();
}

// Column 0 of row read with `read` ("count", "flag", "yes_no", "store_time"
// or "optional_store_time"): the value as text ("none" for an absent one), or
// "error: " and the error's display.
template <class Row>
std::string read_first_column(const Row& row, std::string_view read) {
  RowReader reader(row);
  std::string value;
  if (read == "count") {
    std::int64_t count = -99;
    reader.count(count);
    value = std::to_string(count);
  } else if (read == "flag") {
    bool flag = false;
    reader.flag(flag);
    value = flag ? "true" : "false";
  } else if (read == "yes_no") {
    bool yes = false;
    reader.yes_no(yes);
    value = yes ? "true" : "false";
  } else if (read == "store_time") {
    StoreTime time;
    reader.store_time(time);
    value = describe_store_time(time);
  } else if (read == "optional_store_time") {
    std::optional<StoreTime> time = StoreTime::text("unread");
    reader.optional_store_time(time);
    value = time ? describe_store_time(*time) : "none";
  } else {
    return "unknown read";
  }
  if (reader.failed()) return "error: " + reader.take_error().display();
  return value;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_ROW_READER_TESTING_H_
