// A row read with a RowReader (store/row_reader.h) as one text, for the
// backends' row reader tests. Header-only; for tests.
#ifndef MARNIVOLE_STORE_ROW_READ_CASES_TESTING_H_
#define MARNIVOLE_STORE_ROW_READ_CASES_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/row_reader.h"

namespace marnivole::testing {

// Reads the row with reads, one letter per call: t text, o optional_text,
// i int64, j optional_int64, s skip, and on a backend that has them n int4,
// f float8, b boolean. Answers the values read, comma separated (NULL as
// "null"), or "error: " and the reader's error.
template <class Row>
std::string read_row_as_text(const Row& row, std::string_view reads) {
  constexpr bool kWideTypes = requires(const Row& r) { RowColumns<Row>::float8(r, 0); };
  RowReader read(row);
  std::vector<std::string> seen;
  for (char kind : reads) {
    std::string text;
    std::optional<std::string> optional_text;
    std::int64_t number = -1;
    std::optional<std::int64_t> optional_number;
    switch (kind) {
      case 't':
        read.text(text);
        seen.push_back(text);
        break;
      case 'o':
        read.optional_text(optional_text);
        seen.push_back(optional_text.value_or("null"));
        break;
      case 'i':
        read.int64(number);
        seen.push_back(std::to_string(number));
        break;
      case 'j':
        read.optional_int64(optional_number);
        seen.push_back(optional_number ? std::to_string(*optional_number) : "null");
        break;
      case 'n':
      case 'f':
      case 'b':
        if constexpr (kWideTypes) {
          double real = -1;
          bool flag = false;
          if (kind == 'n') {
            read.int4(number);
            seen.push_back(std::to_string(number));
          } else if (kind == 'f') {
            read.float8(real);
            seen.push_back(std::to_string(real));
          } else {
            read.boolean(flag);
            seen.push_back(flag ? "true" : "false");
          }
        } else {
          return "no such read on this backend: " + std::string(1, kind);
        }
        break;
      default:
        read.skip();
        break;
    }
  }
  if (read.failed()) return "error: " + read.take_error().display();
  std::string out;
  for (const std::string& value : seen) out += (out.empty() ? "" : ",") + value;
  return out;
}

// One way of reading a row (the letters of read_row_as_text) and its answer.
struct RowReadCase {
  const char* reads;
  std::string expected;
};

template <class Row>
void expect_row_reads(const Row& row, std::span<const RowReadCase> cases) {
  for (const RowReadCase& c : cases) {
    SCOPED_TRACE(c.reads);
    EXPECT_EQ(read_row_as_text(row, c.reads), c.expected);
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_ROW_READ_CASES_TESTING_H_
