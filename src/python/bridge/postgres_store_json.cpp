/*
 * Turns one request text into an answer text or a coded failure. The text is parsed and its keys
 * are checked while it is still a JSON value; only then is it read into a typed request and
 * routed. Transaction control and requests that carry an id go to the session registry, the others
 * to a cached store once the registry confirms that no session holds their pair. Errors from the
 * routing are store errors and are converted to a failure in one place at the end.
 */
#include "python/bridge/postgres_store_json.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "json/json_reader.h"
#include "python/bridge/postgres_operation_json.h"
#include "python/bridge/postgres_operation_keys.h"
#include "python/bridge/postgres_store_cache.h"
#include "python/bridge/store_request.h"
#include "store-postgres/core/store.h"

namespace marnivole {
namespace {

constexpr std::array<std::string_view, 4> kRequestKeys = {"dsn", "schema", "transaction_id", "operation"};

// The view returned points into the request's own string, so the request must outlive its use.
DatabaseResult<std::string_view> require_postgres_transaction_id(const std::optional<std::string>& transaction_id) {
  if (!transaction_id || transaction_id->empty()) {
    return std::unexpected(postgres_session_error("PostgreSQL transaction control requires transaction_id"));
  }
  return std::string_view(*transaction_id);
}

// Success becomes the JSON text null, not an empty string.
DatabaseResult<std::string> null_answer(DatabaseResult<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

// The road of a request that has been read.
DatabaseResult<std::string> run_request(PostgresStoreRequest& request, PostgresSessions& sessions) {
  PostgresStoreOperation& op = request.operation;
  const bool begin = std::holds_alternative<store_control::BeginTransaction>(op);
  const bool commit = std::holds_alternative<store_control::CommitTransaction>(op);
  // Control kinds are caught before the transaction_id test below, so they never reach a session
  // as ordinary operations.
  if (begin || commit || std::holds_alternative<store_control::RollbackTransaction>(op)) {
    auto id = require_postgres_transaction_id(request.transaction_id);
    if (!id) return std::unexpected(std::move(id.error()));
    if (begin) return null_answer(sessions.begin(*id, request.dsn, request.schema));
    // Begin has returned above, so when commit is false the kind is a rollback.
    return null_answer(sessions.finish(*id, commit));
  }
  // Tests presence only: an empty id also goes to the registry and does not fall through to the
  // cached store.
  if (request.transaction_id) return sessions.run(*request.transaction_id, std::move(op));
  if (auto owned = sessions.check_store_owner(request.dsn, request.schema); !owned) {
    return std::unexpected(std::move(owned.error()));
  }
  // The shared pointer keeps the store alive for this call even if another thread's request makes
  // the cache drop the pair meanwhile.
  auto store = PostgresStoreCache::process().store(request.dsn, request.schema);
  if (!store) return std::unexpected(std::move(store.error()));
  std::string out;
  // On failure the partial text in out is discarded and only the error is returned.
  if (auto done = postgres_store_operation_json(**store, std::move(op), out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace

std::expected<std::string, StoreFailure> postgres_store_json_impl(std::string_view request_text,
                                                                  PostgresSessions& sessions) {
  auto parsed = parse_json(request_text);
  if (!parsed) return std::unexpected(invalid_json_failure(parsed.error()));
  if (auto keys = require_postgres_fields(*parsed, kRequestKeys); !keys) return std::unexpected(keys.error());
  const JsonValue* operation = parsed->find("operation");
  if (operation == nullptr) return std::unexpected(invalid_postgres_payload("missing operation"));
  // Must come before the read below, which moves the parsed value away; operation points into that
  // value and is not to be used afterwards.
  if (auto valid = validate_postgres_operation(*operation); !valid) return std::unexpected(valid.error());
  auto request = read_postgres_store_request(std::move(*parsed));
  if (!request) return std::unexpected(invalid_postgres_payload(request.error().to_string()));
  auto answer = run_request(*request, sessions);
  if (!answer) return std::unexpected(store_failure(answer.error()));
  return std::move(*answer);
}

std::expected<std::string, StoreFailure> postgres_store_json_impl(std::string_view request_text) {
  return postgres_store_json_impl(request_text, PostgresSessions::process());
}

}  // namespace marnivole
