// DatabaseError: the error of the two database stores, SQLite and PostgreSQL.
//
// Both stores implement one operation set (store_operations.h) and report
// their failures with one type, so that code written against the operation
// set (the bridges' shared paths, the application services) handles both.
// The type is what the two backends call `SqliteStoreError` and
// `PostgresStoreError`: a value made by a store carries that store's
// backend, which chooses the display texts where the backends word a variant
// differently. Follows the error pattern of json/error_text.h.
//
//  variant                  payload                          SQLite text / PostgreSQL text
//  Engine                   message (and its fault)          "SQLite operation failed: {}" / "PostgreSQL operation failed: {}"
//  Io                       message                          "filesystem operation failed: {}" (SQLite)
//  EmptyNamespace           -                                "namespace must not be empty"
//  EventNamespaceConflict   event id, holder, requested      "event_id {:?} already belongs to namespace {:?}, not {:?}"
//  InvalidPayload           the JSON reader's message        "event payload is not valid JSON: {}"
//  NegativeSequence         value                            "sequence value must not be negative: {}" (SQLite)
//  InvalidIdentifier        identifier                       "invalid PostgreSQL schema identifier {:?}" (PostgreSQL)
//  TransactionAborted       reason                           "transaction aborted: {}"
//  ContextMismatch          -                                "SQLite cached session belongs to another execution context"
//  RecordedRuntime          RecordedRuntimeError             "invalid recorded runtime transition: {}" / "{}"
//  RecordedRuntimeConflict  detail                           "recorded runtime transition conflict: {}" / "recorded runtime conflict: {}"
//  Store                    StoreError                       "{}" (the wrapped text alone)
//  NulTextParameter         position (from 1)                Engine's text of "text parameter ${} contains a NUL byte"
//  InvalidTextParameter     position (from 1)                Engine's text of "text parameter ${} is not valid UTF-8"
//  LimitExceeded            message                          Engine's text of the message
//  StepMessagesTooLarge     bytes, bound (u64)               "worker result would write {} bytes of step messages, more than {}"
//
// NulTextParameter and InvalidTextParameter are the PostgreSQL store's
// refusal of a statement whose text parameter holds U+0000, or bytes that
// are not UTF-8, which a PostgreSQL text value cannot hold: they are made
// before anything is sent. LimitExceeded is the PostgreSQL database's
// refusal of a value past one of its limits (SQLSTATE 54000: an index entry
// larger than a few kilobytes, for instance). In all three the failure is
// the caller's text, not the database's (the application service answers
// it as the client's error; unstorable_text names the kind). Their display
// is the engine failure's wording.
//
// StepMessagesTooLarge is the run service's refusal of a worker result
// whose step messages would pass the bound on what one result may write
// (workflow/runs/runtime_successor_steps.h): made before any is written, in
// the same words on both backends.
//
// An Engine failure carries its fault, which the store takes from the code
// the engine reported with it (never from its text): kData when the
// database refused the data a statement carried (on PostgreSQL the SQLSTATE
// classes 22 "data exception" and 54 "program limit exceeded", whose 54000
// arrives as LimitExceeded instead, and of class 23 the violations the data
// alone commits: not null, check, foreign key, restrict; on SQLite the
// result codes SQLITE_TOOBIG and SQLITE_MISMATCH, the same constraint kinds
// and a STRICT column's type), kDatabase for everything else (the engine
// failed, a connection was lost, a serialization or unique-key conflict that
// a later attempt may not meet, a text of the store's own).
//
// refuses_data() is the one test of a refusal of the data: an Engine failure
// of fault kData, or a refused text (unstorable_text not kNone). The same
// statement with the same data will always fail, so the data's owner is at
// fault, not the database.
//
// Variant names as the backends know them: SQLite `Sqlite` = Engine,
// `EventNamespaceCollision` = EventNamespaceConflict,
// `InvalidRecordedTransition` = RecordedRuntime, `RecordedTransitionConflict`
// = RecordedRuntimeConflict; PostgreSQL `Backend` = Engine,
// `InvalidEventPayload` = InvalidPayload.
//
// Thread-safety: plain value type; owns its payload, may move across threads.
#ifndef MARNIVOLE_STORE_DATABASE_ERROR_H_
#define MARNIVOLE_STORE_DATABASE_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "json/error_text.h"
#include "runtime/recorded_runtime_error.h"
#include "store/store_error.h"
#include "store/text_parameter_refusal.h"

namespace marnivole {

enum class DatabaseBackend : std::uint8_t { kSqlite, kPostgres };

// Whose fault an engine failure is (see the file comment).
enum class EngineFault : std::uint8_t { kDatabase, kData };

struct DatabaseErrorVariants {
  struct Engine {
    std::string message;
    EngineFault fault = EngineFault::kDatabase;
    bool operator==(const Engine&) const = default;
  };
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct EmptyNamespace {
    bool operator==(const EmptyNamespace&) const = default;
  };
  struct EventNamespaceConflict {
    std::string event_id;
    std::string holder_namespace;
    std::string requested_namespace;
    bool operator==(const EventNamespaceConflict&) const = default;
  };
  struct InvalidPayload {
    std::string message;
    bool operator==(const InvalidPayload&) const = default;
  };
  struct NegativeSequence {
    std::int64_t value = 0;
    bool operator==(const NegativeSequence&) const = default;
  };
  struct InvalidIdentifier {
    std::string identifier;
    bool operator==(const InvalidIdentifier&) const = default;
  };
  struct TransactionAborted {
    std::string reason;
    bool operator==(const TransactionAborted&) const = default;
  };
  struct ContextMismatch {
    bool operator==(const ContextMismatch&) const = default;
  };
  struct RecordedRuntime {
    RecordedRuntimeError error;
    bool operator==(const RecordedRuntime&) const = default;
  };
  struct RecordedRuntimeConflict {
    std::string detail;
    // Set on the conflict of a transition id recorded already with another
    // payload (replay_stored_transition), which a caller may answer in words
    // of its own (the worker endpoints name the field, never the id's
    // holder); the display is the detail all the same.
    bool transition_id_reused = false;
    bool operator==(const RecordedRuntimeConflict&) const = default;
  };
  struct Store {
    StoreError error;
    bool operator==(const Store&) const = default;
  };
  struct NulTextParameter {
    std::size_t position = 0;
    bool operator==(const NulTextParameter&) const = default;
  };
  struct InvalidTextParameter {
    std::size_t position = 0;
    bool operator==(const InvalidTextParameter&) const = default;
  };
  struct LimitExceeded {
    std::string message;
    bool operator==(const LimitExceeded&) const = default;
  };
  struct StepMessagesTooLarge {
    std::uint64_t bytes = 0;
    std::uint64_t bound = 0;
    bool operator==(const StepMessagesTooLarge&) const = default;
  };
  using Payload = std::variant<Engine, Io, EmptyNamespace, EventNamespaceConflict, InvalidPayload, NegativeSequence,
                               InvalidIdentifier, TransactionAborted, ContextMismatch, RecordedRuntime,
                               RecordedRuntimeConflict, Store, NulTextParameter, InvalidTextParameter,
                               LimitExceeded, StepMessagesTooLarge>;
};

class DatabaseError : public ErrorValue<DatabaseErrorVariants> {
 public:
  DatabaseError(DatabaseBackend backend, Payload payload)
      : ErrorValue(std::move(payload)), backend_(backend) {}

  DatabaseBackend backend() const noexcept { return backend_; }
  using ErrorValue::payload;
  Payload& payload() noexcept { return mutable_payload(); }

  std::string display() const;

  friend bool operator==(const DatabaseError&, const DatabaseError&) = default;

 private:
  DatabaseBackend backend_;
};

// The kind of text the error refuses (NulTextParameter: kNul,
// InvalidTextParameter: kNotUtf8, LimitExceeded: kTooLong), kNone for any
// other error.
UnstorableText unstorable_text(const DatabaseError& error) noexcept;

// True for a refusal of the data a statement carried (see the file
// comment): a refused text, or an Engine failure of fault kData.
bool refuses_data(const DatabaseError& error) noexcept;

// The result of a database store operation.
template <class T>
using DatabaseResult = std::expected<T, DatabaseError>;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_DATABASE_ERROR_H_
