// Test support for the store request readers: reads one operation text with
// either protocol's reader and describes the outcome as one string.
//
//   "=<operation written back>"  {"kind": ..., then every field in
//                                declaration order, defaults filled in}
//   "<message>"                  the reading error
//
// Every operation read is also written back and read again; a second reading
// that does not give the same text is reported ("round trip differs: ...").
// Header-only; for tests and the fuzz target.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_TESTING_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_TESTING_H_

#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "python/bridge/store_request.h"

namespace marnivole::testing {

template <class Operation>
std::expected<Operation, JsonError> read_store_operation(JsonValue&& value, StoreOperationPlace place) {
  if constexpr (std::is_same_v<Operation, SqliteStoreOperation>) {
    return read_sqlite_store_operation(std::move(value), place);
  } else {
    return read_postgres_store_operation(std::move(value), place);
  }
}

template <class Operation>
std::string written_operation(const Operation& operation) {
  std::string text;
  JsonCodec<Operation>::write_text(text, operation);
  return text;
}

template <class Operation>
std::string store_operation_outcome(std::string_view input,
                                    StoreOperationPlace place = StoreOperationPlace::kRequest) {
  auto parsed = parse_json(input);
  if (!parsed) return "unparsable: " + parsed.error().to_string();
  auto operation = read_store_operation<Operation>(std::move(*parsed), place);
  if (!operation) return operation.error().to_string();
  const std::string text = written_operation(*operation);
  auto again = read_store_operation<Operation>(*parse_json(text), place);
  if (!again) return "round trip fails: " + text + ": " + again.error().to_string();
  if (written_operation(*again) != text) return "round trip differs: " + text + " vs " + written_operation(*again);
  return "=" + text;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_TESTING_H_
