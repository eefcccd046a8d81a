// The store operation set and its call model: what the SQLite and the
// PostgreSQL store both implement, and how callers (the store bridges, the
// application services) call it.
//
// OPERATIONS
//
// Each operation is a plain struct in namespace store_op, named after its
// request kind in CamelCase (kind "raw_append" is store_op::RawAppend). Its
// members are the operation's arguments, in the declaration order of the
// request format (so the request readers read straight into it); it names
// its answer type as Result and whether it writes as kAccess:
//
//   namespace store_op {
//   struct AllocEventSeq {
//     std::string namespace_name;
//     using Result = std::int64_t;
//     static constexpr StoreAccess kAccess = StoreAccess::kWrite;
//   };
//   }
//
// A unit of work (UnitOfWork) runs operations on a transaction that its
// caller owns: one overload of run() per operation of the shared set.
// Operations that only one backend has are methods of that backend's own
// unit of work (SqliteUnitOfWork, PostgresUnitOfWork), which derives from
// UnitOfWork. A store handle (DatabaseStore) runs a body on a unit of work in
// a transaction of its own (write_transaction: commit when the body
// succeeds, roll back when it fails) or on the read path (read: no write
// transaction; where the backend has an external transaction open, the read
// sees it). DatabaseStore::run(op) is the store-handle form of an operation:
// the operation alone, in its own transaction or on the read path by its
// kAccess.
//
//   DatabaseResult<std::int64_t> seq = store.run(store_op::AllocEventSeq{.namespace_name = "ns"});
//
//   // several operations in one transaction (the run services):
//   auto admitted = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<RunAdmission> {
//     auto run = uow.run(store_op::CreateServerRun{...});
//     if (!run) return std::unexpected(std::move(run.error()));
//     ...
//   });
//
//   // a request read from JSON (the bridges): one visit over the variant
//   std::visit([&](const auto& op) { return encode(store.run(op)); }, operation);
//
// CALL MODEL
//
// Blocking calls: an operation runs to completion on the calling thread
// (SQLite through its C API, PostgreSQL through blocking libpq). Callers that
// must not block (the HTTP server's I/O threads) run store calls on a pool of
// their own. Errors are values: every operation answers DatabaseResult<T>
// (database_error.h); nothing throws across this interface except
// std::bad_alloc.
//
// Thread-safety: a DatabaseStore may be used from many threads at once (each
// backend serialises what it must). A UnitOfWork belongs to the body it was
// passed to: it is used by one thread at a time and never after the body
// returns.
#ifndef MARNIVOLE_STORE_STORE_OPERATIONS_H_
#define MARNIVOLE_STORE_STORE_OPERATIONS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "store/database_error.h"
#include "store/function_ref.h"

namespace marnivole {

enum class StoreAccess : std::uint8_t { kRead, kWrite };

namespace store_op {

// Next value of the store-wide sequence.
struct NextGlobalSeq {
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Current value of the store-wide sequence.
struct CurrentGlobalSeq {
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Next event sequence number of a namespace (1 for a new namespace).
struct AllocEventSeq {
  std::string namespace_name;
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

}  // namespace store_op

// The operations of the shared set on a transaction owned by the caller.
class UnitOfWork {
 public:
  virtual ~UnitOfWork() = default;
  virtual DatabaseBackend backend() const noexcept = 0;

  virtual DatabaseResult<std::int64_t> run(const store_op::NextGlobalSeq& op) = 0;
  virtual DatabaseResult<std::int64_t> run(const store_op::CurrentGlobalSeq& op) = 0;
  virtual DatabaseResult<std::int64_t> run(const store_op::AllocEventSeq& op) = 0;
};

// A store handle of either backend.
class DatabaseStore {
 public:
  virtual ~DatabaseStore() = default;
  virtual DatabaseBackend backend() const noexcept = 0;

  // Runs body on a unit of work in a write transaction of the store's own:
  // committed when body succeeds, rolled back when it fails (the body's
  // error is answered; a failed commit answers the commit's error).
  virtual DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) = 0;
  // Runs body on the read path of the backend (no write transaction).
  virtual DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) = 0;

  // write_transaction for a body with an answer.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, UnitOfWork&> {
    using Result = std::invoke_result_t<Body&, UnitOfWork&>;
    std::optional<Result> answer;
    DatabaseResult<void> status = write_transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
      answer.emplace(body(uow));
      if (!*answer) return std::unexpected(answer->error());
      return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*answer);
  }

  // The store-handle form of an operation.
  template <class Op>
  DatabaseResult<typename Op::Result> run(const Op& op) {
    std::optional<DatabaseResult<typename Op::Result>> answer;
    auto body = [&](UnitOfWork& uow) -> DatabaseResult<void> {
      answer.emplace(uow.run(op));
      if (!*answer) return std::unexpected(answer->error());
      return {};
    };
    DatabaseResult<void> status =
        Op::kAccess == StoreAccess::kWrite ? write_transaction(body) : read(body);
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*answer);
  }
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORE_OPERATIONS_H_
