/*
 * Turns a parsed request into answer text by way of the store cache. The operation's shape is
 * checked on the raw JSON, then the reader consumes the tree and yields a typed request, from
 * which the route for the cache is built. Control kinds return early; the rest reach a store
 * through a callback that fills a local string.
 */
#include "python/bridge/sqlite_store_json.h"

#include <utility>
#include <variant>

#include "json/json_reader.h"
#include "python/bridge/sqlite_operation_json.h"
#include "python/bridge/store_request.h"

namespace marnivole {
namespace {

constexpr std::size_t kAnswerRoom = 512;

StoreFailure invalid_payload(std::string detail) {
  return StoreFailure{std::string(kStoreInvalidPayload), "invalid SQLite store payload: " + std::move(detail)};
}

// When done holds an error, text is dropped, including whatever a failing operation had already
// written to it.
std::expected<std::string, StoreFailure> answer(DatabaseResult<void> done, std::string text) {
  if (!done) return std::unexpected(store_failure(done.error()));
  return text;
}

}  // namespace

std::expected<void, StoreFailure> validate_sqlite_operation(const JsonValue& operation) {
  const JsonObject* object = operation.if_object();
  if (object == nullptr) return std::unexpected(invalid_payload("operation must be an object"));
  const JsonValue* kind = object->find("kind");
  const JsonValue* items = object->find("operations");
  // Whatever is not a batch with an array passes, leaving its faults to the reader, which refuses
  // a batch without operations as a missing field.
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "batch" || items == nullptr ||
      !items->is_array()) {
    return {};
  }
  // Recurses once per nested batch: with a batch in a batch holding "x", the innermost call meets
  // a string and its failure passes unchanged through both loops.
  for (const JsonValue& item : items->as_array()) {
    if (auto valid = validate_sqlite_operation(item); !valid) return valid;
  }
  return {};
}

std::expected<std::string, StoreFailure> sqlite_store_value_impl(JsonValue&& request_value, SqliteStoreCache& cache) {
  const JsonValue* operation = request_value.find("operation");
  if (operation == nullptr) return std::unexpected(invalid_payload("missing operation"));
  if (auto valid = validate_sqlite_operation(*operation); !valid) return std::unexpected(std::move(valid.error()));
  // Moves the tree away, so the operation pointer must not be used from here on.
  auto read = read_sqlite_store_request(std::move(request_value));
  if (!read) return std::unexpected(invalid_payload(read.error().to_string()));
  SqliteStoreRequest& request = *read;

  // The context is passed as a view of the string in request, which lives in read until this
  // function returns.
  const SqliteStoreRoute route{request.path, request.context_id ? std::string_view(*request.context_id) : "",
                               request.transaction_id, request.reuse_session};
  SqliteStoreOperation& op = request.operation;
  // Close goes by path and context alone; its error needs no store_failure conversion, so it
  // bypasses answer.
  if (std::holds_alternative<store_control::Close>(op)) {
    if (auto closed = cache.close(route.path, route.context); !closed) return std::unexpected(closed.error());
    return std::string("null");
  }
  if (std::holds_alternative<store_control::BeginTransaction>(op)) {
    return answer(cache.begin_transaction(route), "null");
  }
  if (std::holds_alternative<store_control::CommitTransaction>(op)) {
    return answer(cache.commit_transaction(route), "null");
  }
  if (std::holds_alternative<store_control::RollbackTransaction>(op)) {
    return answer(cache.rollback_transaction(route), "null");
  }
  // Room for a usual answer (a record or two) from the start, rather than
  // growing through every doubling on the way there.
  std::string text;
  text.reserve(kAnswerRoom);
  // The callback moves op out, so it is good for a single run; text is filled by reference and
  // moved out only afterwards.
  DatabaseResult<void> done = cache.run_operation(
      route, [&](SqliteStore& store) { return sqlite_store_operation_json(store, std::move(op), text); });
  return answer(std::move(done), std::move(text));
}

std::expected<std::string, StoreFailure> sqlite_store_json_impl(std::string_view request_text,
                                                                SqliteStoreCache& cache) {
  auto parsed = parse_json(request_text);
  if (!parsed) return std::unexpected(invalid_json_failure(parsed.error()));
  return sqlite_store_value_impl(std::move(*parsed), cache);
}

std::expected<std::string, StoreFailure> sqlite_store_json_impl(std::string_view request_text) {
  return sqlite_store_json_impl(request_text, SqliteStoreCache::process());
}

}  // namespace marnivole
