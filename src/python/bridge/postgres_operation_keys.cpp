/*
 * Refuses JSON operation objects holding a key that their kind does not accept.
 * validate_postgres_operation reads the kind, takes its name list from kind_fields, scans the
 * members and calls itself for batch items; require_postgres_fields makes the same scan against a
 * list its caller supplies. Both build their refusals through invalid_postgres_payload, so code
 * and prefix stay the same. No state is kept between calls.
 */
#include "python/bridge/postgres_operation_keys.h"

#include <algorithm>
#include <array>
#include <optional>

#include "json/error_text.h"
#include "python/bridge/store_request.h"

namespace marnivole {
namespace {

// Kinds of the SQLite protocol whose keys are checked here too; the reader
// then refuses them as kinds of another protocol.
constexpr std::array<std::string_view, 5> kSqliteKindsWithKeyLists = {
    "raw_restore", "get_stage1_node_projection", "list_stage1_node_projections", "replace_stage1_node_projection",
    "clear_stage1_node_projection"};

// The fields (besides "kind") of a kind that has a key list.
std::optional<std::span<const std::string_view>> kind_fields(std::string_view kind) {
  if (auto index = find_store_operation_kind<PostgresStoreOperation>(kind)) {
    return store_operation_fields<PostgresStoreOperation>(*index);
  }
  if (std::ranges::find(kSqliteKindsWithKeyLists, kind) != kSqliteKindsWithKeyLists.end()) {
    // The lookup result is dereferenced without a test, so each name in kSqliteKindsWithKeyLists
    // must also be a kind of SqliteStoreOperation, spelled the same way.
    return store_operation_fields<SqliteStoreOperation>(*find_store_operation_kind<SqliteStoreOperation>(kind));
  }
  return std::nullopt;
}

std::expected<void, StoreFailure> unknown_field(std::string_view key) {
  return std::unexpected(invalid_postgres_payload(error_text("unknown field {}", {Quoted{key}})));
}

}  // namespace

StoreFailure invalid_postgres_payload(std::string_view detail) {
  std::string message = "invalid PostgreSQL store payload: ";
  message.append(detail);
  return StoreFailure{std::string(kStoreInvalidPayload), std::move(message)};
}

std::expected<void, StoreFailure> require_postgres_fields(const JsonValue& value,
                                                          std::span<const std::string_view> allowed) {
  const JsonObject* object = value.if_object();
  if (object == nullptr) return std::unexpected(invalid_postgres_payload("operation must be an object"));
  for (const JsonMember& member : *object) {
    if (std::ranges::find(allowed, member.key) == allowed.end()) return unknown_field(member.key);
  }
  return {};
}

std::expected<void, StoreFailure> validate_postgres_operation(const JsonValue& operation) {
  const JsonObject* object = operation.if_object();
  if (object == nullptr) return std::unexpected(invalid_postgres_payload("operation must be an object"));
  const JsonValue* kind = object->find("kind");
  if (kind == nullptr || !kind->is_string()) {
    return std::unexpected(invalid_postgres_payload("operation kind must be a string"));
  }
  auto fields = kind_fields(kind->as_string());
  if (!fields) return {};
  for (const JsonMember& member : *object) {
    // The lists leave out "kind", so without this exception every listed operation would be
    // refused for its own kind key.
    if (member.key != "kind" && std::ranges::find(*fields, member.key) == fields->end()) {
      return unknown_field(member.key);
    }
  }
  if (kind->as_string() != PostgresStoreBatch::kKind) return {};
  const JsonValue* items = object->find("operations");
  if (items == nullptr || !items->is_array()) {
    return std::unexpected(invalid_postgres_payload("batch operations must be an array"));
  }
  for (const JsonValue& item : items->as_array()) {
    // One call per item, so nested batches recurse as deep as the parsed value nests. For
    // "operations":[7] the call stops at the object test, and the loop returns that refusal
    // without looking at later items.
    if (auto valid = validate_postgres_operation(item); !valid) return valid;
  }
  return {};
}

}  // namespace marnivole
