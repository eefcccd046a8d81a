/*
 * Translates the typed errors of the stores into the string codes and messages that a bridge
 * reports. A database error is dispatched on its payload, and a payload that wraps a store error
 * is handed on to the mapping for store errors, so such an error gets its code in two steps.
 * Anything without a code of its own ends as persistence-failed.
 */
#include "python/bridge/store_failure.h"

#include <variant>

namespace marnivole {

std::string_view store_failure_code(const StoreError& error) noexcept {
  using E = StoreError;
  // Switches on the variant index, so the cases follow the alternatives' types even if their order
  // in StoreError changes.
  switch (error.index()) {
    case E::index_of<E::CursorOutOfRange>:
      return kStoreCursorOutOfRange;
    case E::index_of<E::CursorRegresses>:
      return kStoreCursorRegresses;
    case E::index_of<E::InvalidRecoveryIdentifier>:
    case E::index_of<E::InvalidRecoveryBatchLimit>:
    case E::index_of<E::InvalidEntityEventPayload>:
    case E::index_of<E::UnsupportedEntityEventOperation>:
      return kStoreInvalidEntityEvent;
    default:
      return kStorePersistenceFailed;
  }
}

namespace {

constexpr std::string_view kResultDigestMismatch = "result_sha256 does not match result_json";

struct CodeVisitor {
  // Needed because the refusal text differs per backend: the SQLite text inside a PostgreSQL error
  // does not match and yields transaction-aborted.
  DatabaseBackend backend;

  std::string_view operator()(const DatabaseError::EventNamespaceConflict&) const {
    return kStoreEventIdNamespaceCollision;
  }
  std::string_view operator()(const DatabaseError::NegativeSequence&) const { return kStoreInvalidSequenceValue; }
  std::string_view operator()(const DatabaseError::ContextMismatch&) const { return kSqliteEngineMismatch; }
  std::string_view operator()(const DatabaseError::TransactionAborted& aborted) const {
    const std::string_view refused = backend == DatabaseBackend::kSqlite ? "unsupported SQLite batch operation"
                                                                         : "unsupported PostgreSQL batch operation";
    if (aborted.reason == refused) return kStoreOperationInvalid;
    if (aborted.reason == kResultDigestMismatch) return kStoreInvalidPayload;
    return kStoreTransactionAborted;
  }
  std::string_view operator()(const DatabaseError::Store& store) const { return store_failure_code(store.error); }
  // The non-template overloads win for the types they name; this one takes the rest. A new payload
  // alternative therefore compiles without a warning and reports persistence-failed until it gets
  // its own overload.
  template <class Other>
  std::string_view operator()(const Other&) const {
    return kStorePersistenceFailed;
  }
};

}  // namespace

std::string_view store_failure_code(const DatabaseError& error) noexcept {
  return std::visit(CodeVisitor{error.backend()}, error.payload());
}

StoreFailure store_failure(const DatabaseError& error) {
  return StoreFailure{std::string(store_failure_code(error)), error.display()};
}

StoreFailure invalid_json_failure(const JsonError& error) {
  return StoreFailure{std::string(kStoreInvalidJson), "invalid JSON: " + error.to_string()};
}

}  // namespace marnivole
