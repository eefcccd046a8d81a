/*
 * Checks the mapping from database errors to bridge codes with one table of errors and expected
 * codes, then checks the full failure, code and message, for a single error. The table mixes the
 * two backends, because the code for an aborted transaction depends on which backend reports it.
 */
#include "python/bridge/store_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marnivole {
namespace store_failure_test {

using E = DatabaseError;

// These two helpers differ only in the backend tag, which the payload itself does not carry.
DatabaseError sqlite(E::Payload payload) { return DatabaseError(DatabaseBackend::kSqlite, std::move(payload)); }
DatabaseError postgres(E::Payload payload) { return DatabaseError(DatabaseBackend::kPostgres, std::move(payload)); }

TEST(StoreFailure, CodesOfDatabaseErrors) {
  struct Case {
    DatabaseError error;
    std::string_view code;
  };
  // Each refusal or digest text also appears with a small change, such as a trailing space, an
  // added exclamation mark or the other backend's name. Those rows must fall back to
  // transaction-aborted, which proves that the match is on the whole text and not on a prefix. The
  // wrapped EventIdNamespaceCollision near the end expects persistence-failed, unlike the direct
  // EventNamespaceConflict near the top.
  const std::vector<Case> cases = {
      {sqlite(E::Engine{"disk I/O error"}), kStorePersistenceFailed},
      {sqlite(E::Io{"denied"}), kStorePersistenceFailed},
      {postgres(E::EmptyNamespace{}), kStorePersistenceFailed},
      {postgres(E::EventNamespaceConflict{"e", "a", "b"}), kStoreEventIdNamespaceCollision},
      {sqlite(E::InvalidPayload{"EOF"}), kStorePersistenceFailed},
      {sqlite(E::NegativeSequence{-1}), kStoreInvalidSequenceValue},
      {postgres(E::InvalidIdentifier{"1x"}), kStorePersistenceFailed},
      {sqlite(E::ContextMismatch{}), kSqliteEngineMismatch},
      {postgres(E::RecordedRuntimeConflict{"x"}), kStorePersistenceFailed},
      // The refusal of a batch item is an invalid operation only with the
      // backend's own text, whole.
      {sqlite(E::TransactionAborted{"unsupported SQLite batch operation"}), kStoreOperationInvalid},
      {postgres(E::TransactionAborted{"unsupported PostgreSQL batch operation"}), kStoreOperationInvalid},
      {postgres(E::TransactionAborted{"unsupported SQLite batch operation"}), kStoreTransactionAborted},
      {sqlite(E::TransactionAborted{"unsupported SQLite batch operation "}), kStoreTransactionAborted},
      {sqlite(E::TransactionAborted{"requested by SQLite JSON ABI abort flag"}), kStoreTransactionAborted},
      // A result whose digest is wrong is the request's fault, on both backends.
      {sqlite(E::TransactionAborted{"result_sha256 does not match result_json"}), kStoreInvalidPayload},
      {postgres(E::TransactionAborted{"result_sha256 does not match result_json"}), kStoreInvalidPayload},
      {sqlite(E::TransactionAborted{"result_sha256 does not match result_json!"}), kStoreTransactionAborted},
      // Wrapped store errors.
      {sqlite(E::Store{StoreError::CursorOutOfRange(5, 3)}), kStoreCursorOutOfRange},
      {postgres(E::Store{StoreError::CursorRegresses(5, 3)}), kStoreCursorRegresses},
      {sqlite(E::Store{StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Consumer)}), kStoreInvalidEntityEvent},
      {sqlite(E::Store{StoreError::InvalidRecoveryBatchLimit()}), kStoreInvalidEntityEvent},
      {postgres(E::Store{StoreError::InvalidEntityEventPayload("x")}), kStoreInvalidEntityEvent},
      {postgres(E::Store{StoreError::UnsupportedEntityEventOperation("X")}), kStoreInvalidEntityEvent},
      {postgres(E::Store{StoreError::EventIdNamespaceCollision("e", "a", "b")}), kStorePersistenceFailed},
      {sqlite(E::Store{StoreError::EmptyNamespace()}), kStorePersistenceFailed},
      {sqlite(E::Store{StoreError::Backend("SQLite", "x")}), kStorePersistenceFailed},
  };
  // On a mismatch the error's display text is printed, which identifies the failing row.
  for (const Case& c : cases) EXPECT_EQ(store_failure_code(c.error), c.code) << c.error.display();

  // Uses -3 so that the value can be recognised in the message, which shows that the message comes
  // from the error's display text and not from the code.
  const StoreFailure failure = store_failure(sqlite(E::NegativeSequence{-3}));
  EXPECT_EQ(failure.code, kStoreInvalidSequenceValue);
  EXPECT_EQ(failure.message, "sequence value must not be negative: -3");
}

}  // namespace store_failure_test
}  // namespace marnivole
