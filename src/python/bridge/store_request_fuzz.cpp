// libFuzzer target for the store request readers.
//
// For every input that parses: both protocols read it as a request's
// operation, as a batch element and as an envelope without crashing; an
// operation read writes back to a text that reads again to the same text
// (an embedding element beyond the float range, written as null, excepted);
// a kind both protocols share reads alike in both, but for the protocol's
// name in the texts of the array form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "python/bridge/store_request.h"
#include "python/bridge/store_request_testing.h"

using namespace marnivole;

namespace {

std::string neutral(std::string outcome) {
  for (std::string_view name : {"SqliteStoreOperation", "PostgresStoreOperation"}) {
    for (std::size_t at; (at = outcome.find(name)) != std::string::npos;) outcome.replace(at, name.size(), "{P}");
  }
  return outcome;
}

bool shared_kind(const JsonValue& value) {
  const JsonValue* kind = value.is_array() && !value.as_array().empty() ? &value.as_array().front() : value.find("kind");
  if (kind == nullptr || !kind->is_string()) return false;
  return find_store_operation_kind<SqliteStoreOperation>(kind->as_string()) &&
         find_store_operation_kind<PostgresStoreOperation>(kind->as_string()) && kind->as_string() != "batch";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  for (StoreOperationPlace place : {StoreOperationPlace::kRequest, StoreOperationPlace::kBatchElement}) {
    const std::string sqlite = testing::store_operation_outcome<SqliteStoreOperation>(text, place);
    const std::string postgres = testing::store_operation_outcome<PostgresStoreOperation>(text, place);
    for (const std::string* outcome : {&sqlite, &postgres}) {
      if (outcome->starts_with("round trip") && outcome->find("expected f32") == std::string::npos) std::abort();
    }
    if (place == StoreOperationPlace::kRequest && shared_kind(*parsed) && neutral(sqlite) != neutral(postgres)) {
      std::abort();
    }
  }
  JsonValue copy = *parsed;
  (void)read_sqlite_store_request(std::move(*parsed));
  (void)read_postgres_store_request(std::move(copy));
  (void)record_from_text<SqliteStoreRequest>(text);
  return 0;
}
