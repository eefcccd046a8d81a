// The answers of the database store bridges (SQLite and PostgreSQL), written
// straight into compact JSON text from what a store operation returns: one
// writer for both dispatches, so a kind answers alike on both backends.
//
//   void (nothing)          null
//   signed, unsigned        the number
//   bool                    true / false
//   std::string             a JSON string
//   a record                its JSON form, as it writes itself (json_record.h:
//                           a described record, or a type with a codec of
//                           its own such as a transition result or a vector
//                           match, whose non-finite distance is null)
//   ServerRun,              their answer forms, the stored texts parsed; a
//   ServerRunEvent          text that does not parse fails with the
//                           reader's error, which push_result reports as
//                           InvalidPayload of the store's backend
//   std::optional<T>        null when empty, else T's answer
//   std::vector<T>          [answers], [] when empty; the first failing
//                           element fails the whole list
//
// On failure `out` holds a partial text; the caller drops it.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_ANSWER_JSON_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_ANSWER_JSON_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "json/json_record.h"
#include "store/database_error.h"
#include "store/run_records.h"

namespace marnivole {

// Nothing, or the reader's error of a stored text that does not parse.
using AnswerResult = std::expected<void, JsonError>;

AnswerResult push_answer(std::string& out, std::int64_t value);
AnswerResult push_answer(std::string& out, std::uint64_t value);
AnswerResult push_answer(std::string& out, bool value);
AnswerResult push_answer(std::string& out, std::string&& value);
AnswerResult push_answer(std::string& out, ServerRun&& run);
AnswerResult push_answer(std::string& out, ServerRunEvent&& event);

template <class T>
concept SelfWritingRecord = requires(std::string& out, const T& value) { JsonCodec<T>::write_text(out, value); };

template <SelfWritingRecord T>
AnswerResult push_answer(std::string& out, T&& record);
template <class T>
AnswerResult push_answer(std::string& out, std::optional<T>&& value);
template <class T>
AnswerResult push_answer(std::string& out, std::vector<T>&& values);

template <SelfWritingRecord T>
AnswerResult push_answer(std::string& out, T&& record) {
  push_record_text(out, record);
  return {};
}

template <class T>
AnswerResult push_answer(std::string& out, std::optional<T>&& value) {
  if (!value) {
    out += "null";
    return {};
  }
  return push_answer(out, std::move(*value));
}

template <class T>
AnswerResult push_answer(std::string& out, std::vector<T>&& values) {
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
DatabaseResult<void> push_result(std::string& out, DatabaseBackend backend, DatabaseResult<Result>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<Result>) {
    out += "null";
    return {};
  } else {
    if (auto pushed = push_answer(out, std::move(*result)); !pushed) {
      return std::unexpected(DatabaseError(backend, DatabaseError::InvalidPayload{pushed.error().to_string()}));
    }
    return {};
  }
}

// A batch's items run in order by `run_item` (item&&, out), each answer
// appended to one array; the first failing item's error is the answer at
// once (the later items never run). With `abort` set, a batch whose items
// all succeeded fails with TransactionAborted `abort_reason`. The caller
// runs this inside the transaction that makes the batch all or nothing.
template <class Item, class RunItem>
DatabaseResult<void> push_batch_answers(std::string& out, DatabaseBackend backend, std::vector<Item>& items,
                                        bool abort, std::string_view abort_reason, RunItem&& run_item) {
  out += '[';
  bool first = true;
  for (Item& item : items) {
    if (!first) out += ',';
    first = false;
    if (auto ran = run_item(std::move(item), out); !ran) return ran;
  }
  if (abort) return std::unexpected(DatabaseError(backend, DatabaseError::TransactionAborted{std::string(abort_reason)}));
  out += ']';
  return {};
}

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_ANSWER_JSON_H_
