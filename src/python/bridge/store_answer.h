// The answers of the database store bridges: the result of one store
// operation written as compact JSON text, the same on SQLite and PostgreSQL.
//
//   nothing (void)        null
//   integer, count        the number
//   boolean               true / false
//   text                  the string
//   optional              null when absent, else the value's answer
//   list                  [answers], [] for none, in the store's order
//   record                its JSON form (the records write themselves:
//                         store/*_records.h, the runtime records, a vector
//                         match with null for a non-finite distance)
//   run, run event        their answer forms, with the stored JSON texts
//                         parsed (server_run_answer, server_run_event_answer)
//
// A run or run event whose stored text is not JSON fails with InvalidPayload
// ("event payload is not valid JSON: {}") of the given backend; the text in
// `out` is then partial and the caller drops it. Nothing else can fail.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_ANSWER_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_ANSWER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_record.h"
#include "json/json_writer.h"
#include "store/database_error.h"
#include "store/run_records.h"

namespace marnivole {

namespace store_answer_detail {

inline DatabaseError unreadable_stored_text(DatabaseBackend backend, const JsonError& error) {
  return DatabaseError(backend, DatabaseError::InvalidPayload{error.to_string()});
}

template <class T>
DatabaseResult<void> push(DatabaseBackend backend, std::string& out, T&& value);

inline DatabaseResult<void> push_one(DatabaseBackend, std::string& out, std::int64_t value) {
  push_i64(out, value);
  return {};
}
inline DatabaseResult<void> push_one(DatabaseBackend, std::string& out, std::uint64_t value) {
  push_u64(out, value);
  return {};
}
inline DatabaseResult<void> push_one(DatabaseBackend, std::string& out, bool value) {
  out += value ? "true" : "false";
  return {};
}
inline DatabaseResult<void> push_one(DatabaseBackend, std::string& out, const std::string& value) {
  push_compact_json_string(out, value);
  return {};
}
inline DatabaseResult<void> push_one(DatabaseBackend backend, std::string& out, ServerRun&& run) {
  auto answer = server_run_answer(std::move(run));
  if (!answer) return std::unexpected(unreadable_stored_text(backend, answer.error()));
  push_record_text(out, *answer);
  return {};
}
inline DatabaseResult<void> push_one(DatabaseBackend backend, std::string& out, ServerRunEvent&& event) {
  auto answer = server_run_event_answer(std::move(event));
  if (!answer) return std::unexpected(unreadable_stored_text(backend, answer.error()));
  push_record_text(out, *answer);
  return {};
}
template <class T>
DatabaseResult<void> push_one(DatabaseBackend backend, std::string& out, std::optional<T>&& value) {
  if (!value) {
    out += "null";
    return {};
  }
  return push(backend, out, std::move(*value));
}
template <class T>
DatabaseResult<void> push_one(DatabaseBackend backend, std::string& out, std::vector<T>&& values) {
  out += '[';
  bool first = true;
  for (T& value : values) {
    if (!first) out += ',';
    first = false;
    if (auto pushed = push(backend, out, std::move(value)); !pushed) return pushed;
  }
  out += ']';
  return {};
}
// Any other record writes itself.
template <class T>
  requires requires(std::string& out, const T& value) { JsonCodec<T>::write_text(out, value); }
DatabaseResult<void> push_one(DatabaseBackend, std::string& out, const T& record) {
  push_record_text(out, record);
  return {};
}

template <class T>
DatabaseResult<void> push(DatabaseBackend backend, std::string& out, T&& value) {
  return push_one(backend, out, std::forward<T>(value));
}

}  // namespace store_answer_detail

// Appends the answer of a store call: its error unchanged, null for a call
// that answers nothing, else the value's JSON form (taken over).
template <class Result>
DatabaseResult<void> push_store_result(DatabaseBackend backend, std::string& out, DatabaseResult<Result>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<Result>) {
    out += "null";
    return {};
  } else {
    return store_answer_detail::push(backend, out, std::move(*result));
  }
}

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_ANSWER_H_
