#include "python/bridge/sqlite_operation_json.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_record.h"
#include "json/json_writer.h"
#include "store-sqlite/sqlite_error.h"

namespace marnivole {
namespace {

DatabaseError aborted(std::string reason) {
  return sqlite_store_error_value(DatabaseError::TransactionAborted{std::move(reason)});
}

DatabaseError unreadable_stored_text(const JsonError& error) {
  return sqlite_store_error_value(DatabaseError::InvalidPayload{error.to_string()});
}

// ---------------------------------------------------------------------------
// Answers, written straight into the text.

template <class T>
concept DescribedRecord = requires { json_description(std::type_identity<T>{}); };

DatabaseResult<void> push_answer(std::string& out, std::int64_t value) {
  push_i64(out, value);
  return {};
}

DatabaseResult<void> push_answer(std::string& out, std::uint64_t value) {
  push_u64(out, value);
  return {};
}

DatabaseResult<void> push_answer(std::string& out, bool value) {
  out += value ? "true" : "false";
  return {};
}

DatabaseResult<void> push_answer(std::string& out, std::string&& value) {
  push_compact_json_string(out, value);
  return {};
}

DatabaseResult<void> push_answer(std::string& out, ServerRun&& run) {
  auto answer = server_run_answer(std::move(run));
  if (!answer) return std::unexpected(unreadable_stored_text(answer.error()));
  push_record_text(out, *answer);
  return {};
}

DatabaseResult<void> push_answer(std::string& out, ServerRunEvent&& event) {
  auto answer = server_run_event_answer(std::move(event));
  if (!answer) return std::unexpected(unreadable_stored_text(answer.error()));
  push_record_text(out, *answer);
  return {};
}

template <DescribedRecord T>
DatabaseResult<void> push_answer(std::string& out, T&& record);
template <class T>
DatabaseResult<void> push_answer(std::string& out, std::optional<T>&& value);
template <class T>
DatabaseResult<void> push_answer(std::string& out, std::vector<T>&& values);

template <DescribedRecord T>
DatabaseResult<void> push_answer(std::string& out, T&& record) {
  push_record_text(out, record);
  return {};
}

template <class T>
DatabaseResult<void> push_answer(std::string& out, std::optional<T>&& value) {
  if (!value) {
    out += "null";
    return {};
  }
  return push_answer(out, std::move(*value));
}

template <class T>
DatabaseResult<void> push_answer(std::string& out, std::vector<T>&& values) {
  out += '[';
  bool first = true;
  for (T& value : values) {
    if (!first) out += ',';
    first = false;
    if (auto pushed = push_answer(out, std::move(value)); !pushed) return pushed;
  }
  out += ']';
  return {};
}

// The answer of a store call: its error, null for nothing, else the value.
template <class Result>
DatabaseResult<void> push_result(std::string& out, DatabaseResult<Result>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<Result>) {
    out += "null";
    return {};
  } else {
    return push_answer(out, std::move(*result));
  }
}

// ---------------------------------------------------------------------------
// Kinds.

template <class Op>
constexpr bool kTransactionControl =
    std::is_same_v<Op, store_control::Close> || std::is_same_v<Op, store_control::BeginTransaction> ||
    std::is_same_v<Op, store_control::CommitTransaction> || std::is_same_v<Op, store_control::RollbackTransaction>;

template <class Op>
constexpr bool kStoreOperation = requires { Op::kAccess; };

// Batch items: the kinds that write or draw a sequence, but not the runtime
// transitions (which keep their own transaction rules) nor the projection
// recovery and rebuild.
template <class Op>
constexpr bool batch_item() {
  if constexpr (!kStoreOperation<Op>) {
    return false;
  } else {
    return Op::kAccess == StoreAccess::kWrite && !std::is_same_v<Op, store_op::ApplyRecordedRuntimeTransition> &&
           !std::is_same_v<Op, store_op::ApplyClaimedRecordedRuntimeTransition> &&
           !std::is_same_v<Op, store_op::RecoverEntityProjection> &&
           !std::is_same_v<Op, store_op::RebuildEntityProjection>;
  }
}

struct BatchItemRunner {
  SqliteUnitOfWork& uow;
  std::string& out;

  template <class Op>
  DatabaseResult<void> operator()(Op& op) const {
    if constexpr (std::is_same_v<Op, store_op::GetIndexJobResult>) {
      return std::unexpected(aborted("get_index_job_result is not available inside a transaction"));
    } else if constexpr (!batch_item<Op>()) {
      return std::unexpected(aborted("unsupported SQLite batch operation"));
    } else {
      return push_result(out, uow.run(op));
    }
  }
};

struct OperationRunner {
  SqliteStore& store;
  std::string& out;

  template <class Op>
  DatabaseResult<void> operator()(Op& op) const {
    if constexpr (std::is_same_v<Op, store_control::OpenInit>) {
      out += R"({"initialized":true})";
      return {};
    } else if constexpr (kTransactionControl<Op>) {
      return std::unexpected(aborted(std::string(Op::kKind) + " is handled by the store cache"));
    } else if constexpr (std::is_same_v<Op, SqliteStoreBatch>) {
      return run_batch(op);
    } else {
      return push_result(out, store.run_sqlite(op));
    }
  }

  DatabaseResult<void> run_batch(SqliteStoreBatch& batch) const {
    return store.immediate_transaction([&](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
      out += '[';
      bool first = true;
      for (SqliteStoreOperation& item : batch.operations) {
        if (!first) out += ',';
        first = false;
        if (auto ran = sqlite_batch_operation_json(uow, std::move(item), out); !ran) return ran;
      }
      if (batch.abort) return std::unexpected(aborted("requested by SQLite JSON ABI abort flag"));
      out += ']';
      return {};
    });
  }
};

}  // namespace

DatabaseResult<void> sqlite_store_operation_json(SqliteStore& store, SqliteStoreOperation&& operation,
                                                 std::string& out) {
  SqliteStoreOperation op = std::move(operation);
  return std::visit(OperationRunner{store, out}, op);
}

DatabaseResult<void> sqlite_batch_operation_json(SqliteUnitOfWork& uow, SqliteStoreOperation&& item,
                                                 std::string& out) {
  SqliteStoreOperation op = std::move(item);
  return std::visit(BatchItemRunner{uow, out}, op);
}

}  // namespace marnivole
