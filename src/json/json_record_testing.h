// Test support for typed JSON records: reads one input on each read path and
// describes the outcome as one comparable string; check_row checks a row of
// a path table. Header-only; for tests.
//
//   "=<compact text>"   the read succeeded; the record written back (the
//                       writers, the canonical one included, checked to agree)
//   "<message>"         the read error, with " at line L column C" on the
//                       text path
// The parsed-value path also reads the value taken over (an rvalue) and
// reports when that differs.
//
// A row of a path table gives the expected outcome per path; an empty value
// or buffered expectation means "as on the path before it", an error losing
// its position suffix on the way (the value paths have none); "-" marks an
// input that is no JSON text, read on the text path only.
#ifndef MARNIVOLE_JSON_JSON_RECORD_TESTING_H_
#define MARNIVOLE_JSON_JSON_RECORD_TESTING_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_record.h"

namespace marnivole::testing {

struct JsonPathRow {
  std::string input;
  std::string text;           // expected on the text path
  std::string value = {};     // parsed-value path ("" = as text, no position; "-" = not read there)
  std::string buffered = {};  // buffered path ("" = as value)
};

// For gtest's parameter printing.
inline void PrintTo(const JsonPathRow& row, std::ostream* out) { *out << row.input; }

// The message without its position suffix.
inline std::string without_position(std::string_view message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos || message.starts_with("=")) return std::string(message);
  return std::string(message.substr(0, at));
}

template <class T>
std::string written(const T& record) {
  std::string text = "=" + record_to_text(record);
  // Both writers give one text.
  const std::string from_value = "=" + compact_json(record_to_value(record));
  if (from_value != text) return "writers differ: " + text + " vs " + from_value;
  // The canonical text written from the record is that of its value.
  const std::string canonical = record_canonical_text(record);
  const std::string canonical_from_value = canonical_json(record_to_value(record), false);
  if (canonical != canonical_from_value) return "canonical texts differ: " + canonical + " vs " + canonical_from_value;
  return text;
}

template <class T>
std::string read_on_path(JsonReadPath path, std::string_view input) {
  if (path == JsonReadPath::kText) {
    auto record = record_from_text<T>(input);
    return record ? written(*record) : record.error().to_string();
  }
  auto parsed = parse_json(input, path == JsonReadPath::kBuffered ? JsonDuplicateKeys::kKeep
                                                                    : JsonDuplicateKeys::kReplace);
  if (!parsed) return "unparsable: " + parsed.error().to_string();
  auto record = path == JsonReadPath::kBuffered ? record_from_buffered<T>(*parsed) : record_from_value<T>(*parsed);
  std::string outcome = record ? written(*record) : record.error().to_string();
  if (path == JsonReadPath::kValue) {
    // Taking the value over reads the same.
    auto taken = record_from_value<T>(std::move(*parsed));
    const std::string taken_outcome = taken ? written(*taken) : taken.error().to_string();
    if (taken_outcome != outcome) return "taking differs: " + taken_outcome + " vs " + outcome;
  }
  return outcome;
}

struct JsonPathExpectations {
  std::string text, value, buffered;
};

inline JsonPathExpectations expectations(const JsonPathRow& row) {
  JsonPathExpectations e;
  e.text = row.text;
  e.value = row.value.empty() ? without_position(row.text) : row.value;
  e.buffered = row.buffered.empty() ? e.value : row.buffered;
  return e;
}

// Reads the row's input as a T on every path its expectations name and
// checks each outcome.
template <class T>
void check_row(const JsonPathRow& row) {
  const JsonPathExpectations expected = expectations(row);
  SCOPED_TRACE(row.input);
  EXPECT_EQ(read_on_path<T>(JsonReadPath::kText, row.input), expected.text) << "text path";
  if (row.value == "-") return;
  EXPECT_EQ(read_on_path<T>(JsonReadPath::kValue, row.input), expected.value) << "parsed-value path";
  EXPECT_EQ(read_on_path<T>(JsonReadPath::kBuffered, row.input), expected.buffered) << "buffered path";
}

// An error message with its text-path position.
inline std::string at(std::string message, int column, int line = 1) {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_JSON_JSON_RECORD_TESTING_H_
