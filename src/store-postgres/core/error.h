// The error funnel of the PostgreSQL store.
//
// Every operation of the PostgreSQL store answers DatabaseError
// (store/database_error.h) made with DatabaseBackend::kPostgres: that is the
// store's `PostgresStoreError`. Failures of libpq and of the connection pool
// arrive here as a PgFailure and enter the error only through backend(),
// which renders the failure's one-line description and keeps of the rest
// only what the SQLSTATE says of whose fault it is (sqlstate_fault: the
// Engine variant's fault, store/database_error.h), except the failures that
// are the caller's text, not the database's: the refusal of a text parameter
// holding a NUL byte, or bytes that are not UTF-8, becomes NulTextParameter
// or InvalidTextParameter, and a server error of SQLSTATE 54000 (a value
// past a limit of the database, such as an index entry too large)
// LimitExceeded with its description. The few statements whose failure is
// reported in the detailed form use debug_rendering() instead.
//
// Descriptions (our own wording):
//   server error      "ERROR: relation "x" does not exist (SQLSTATE 42P01)"
//   any other failure the client's text, folded onto one line
// Debug rendering (one line, every field in the quoted form):
//   DbError { severity: "ERROR", sqlstate: "23505", message: "...",
//             detail: "..." or None, hint: "..." or None }
//   ClientError { kind: "connection", message: "..." }
//
// unix_epoch_millis() is the store's clock for the millisecond stamps it
// writes. A wall clock before 1970 fails the operation that asked for the
// stamp with Backend "system clock precedes Unix epoch" (its transaction is
// then rolled back); it never aborts the process.
//
// Thread-safety: pure functions and plain values.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_ERROR_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_ERROR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store/database_error.h"
#include "store/store_error.h"
#include "store/text_parameter_refusal.h"

namespace marnivole {

// A failure of libpq, of the server or of the pool, before it becomes a
// DatabaseError.
struct PgFailure {
  enum class Kind : std::uint8_t {
    kServer,      // an error reported by the server (has a SQLSTATE)
    kConnection,  // opening, or losing, the connection
    kClient,      // refused or detected on our side (row count, column type, NUL byte, ...)
  };
  Kind kind = Kind::kClient;
  std::string message;   // one line
  std::string severity;  // kServer only
  std::string sqlstate;  // kServer only
  std::string detail;    // kServer only; may be empty
  std::string hint;      // kServer only; may be empty
  // kClient only: the text parameter (from 1) refused for holding a NUL
  // byte, or for bytes that are not UTF-8; 0 for any other failure.
  std::size_t nul_text_parameter = 0;
  std::size_t invalid_text_parameter = 0;

  static PgFailure client(std::string message) { return of(Kind::kClient, std::move(message)); }
  static PgFailure nul_text(std::size_t position) {
    PgFailure failure = client(nul_text_parameter_refusal(position));
    failure.nul_text_parameter = position;
    return failure;
  }
  static PgFailure invalid_text(std::size_t position) {
    PgFailure failure = client(invalid_text_parameter_refusal(position));
    failure.invalid_text_parameter = position;
    return failure;
  }
  static PgFailure connection(std::string message) { return of(Kind::kConnection, std::move(message)); }
  static PgFailure of(Kind kind, std::string message) {
    PgFailure failure;
    failure.kind = kind;
    failure.message = std::move(message);
    return failure;
  }
};

template <class T>
using PgOutcome = std::expected<T, PgFailure>;

// The one-line description of a failure (see the header comment).
std::string describe(const PgFailure& failure);
// The structured one-line rendering of a failure (see the header comment).
std::string debug_rendering(const PgFailure& failure);

// A DatabaseError of the PostgreSQL store.
inline DatabaseError postgres_error(DatabaseError::Payload payload) {
  return DatabaseError(DatabaseBackend::kPostgres, std::move(payload));
}
// Backend with a text of the store's own (a refusal without a variant).
inline DatabaseError backend_error(std::string text) {
  return postgres_error(DatabaseError::Engine{std::move(text)});
}
// Store (a refusal of the store's own checks) of the PostgreSQL store.
inline DatabaseError store_error(StoreError error) { return postgres_error(DatabaseError::Store{std::move(error)}); }
// RecordedRuntime (a refusal of the recorded runtime) of the PostgreSQL store.
inline DatabaseError runtime_error(RecordedRuntimeError error) {
  return postgres_error(DatabaseError::RecordedRuntime{std::move(error)});
}
// TransactionAborted of the PostgreSQL store, with its reason.
inline DatabaseError postgres_aborted_error(std::string_view reason) {
  return postgres_error(DatabaseError::TransactionAborted{std::string(reason)});
}
// EmptyNamespace of the PostgreSQL store.
inline DatabaseError empty_namespace_error() { return postgres_error(DatabaseError::EmptyNamespace{}); }
// Backend "store operation {kind:?} is not available on PostgreSQL yet": the
// answer of an operation the store does not have yet.
DatabaseError not_available_error(std::string_view kind);
// The fault a SQLSTATE names: kData for the classes 22 (data exception) and
// 54 (program limit exceeded; its 54000 never comes here, backend() makes it
// LimitExceeded) and for 23502 not null, 23514 check, 23503 foreign key and
// 23001 restrict violations; kDatabase for every other code (a unique or
// exclusion violation is a conflict with another writer's row).
EngineFault sqlstate_fault(std::string_view sqlstate) noexcept;
// The funnel: Engine carrying the failure's description and, for a server
// error, the fault of its SQLSTATE; or the variant of a failure that is the
// caller's text (see the header comment).
inline DatabaseError backend(const PgFailure& failure) {
  if (failure.nul_text_parameter != 0) {
    return postgres_error(DatabaseError::NulTextParameter{failure.nul_text_parameter});
  }
  if (failure.invalid_text_parameter != 0) {
    return postgres_error(DatabaseError::InvalidTextParameter{failure.invalid_text_parameter});
  }
  if (failure.kind == PgFailure::Kind::kServer && failure.sqlstate == "54000") {
    return postgres_error(DatabaseError::LimitExceeded{describe(failure)});
  }
  const EngineFault fault =
      failure.kind == PgFailure::Kind::kServer ? sqlstate_fault(failure.sqlstate) : EngineFault::kDatabase;
  return postgres_error(DatabaseError::Engine{describe(failure), fault});
}

// Folds a multi-line client text onto one line: its lines, each without the
// blanks and tabs around it and the empty ones dropped, joined by "; " (libpq
// puts a hint on a line of its own, and several hosts' failures on lines
// after one another); a run of tabs inside a line becomes one blank.
std::string one_line(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00 UTC of the wall clock, rounded down.
DatabaseResult<std::int64_t> unix_epoch_millis();
DatabaseResult<std::int64_t> unix_epoch_millis_at(std::chrono::system_clock::time_point now);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_ERROR_H_
