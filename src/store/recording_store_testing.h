// Test support for the code above the stores: a store that hands every
// operation to a real store and records the kind of each, and how many bytes
// of stored payloads its answer carries (answer_payload_bytes: the payloads
// of whole events, the payload fields of narrow ones (their compact text),
// the result and error texts of a run row, the workflow state of a recorded
// state), so that a test sees what a caller reads and writes. Header-only;
// for tests.
#ifndef MARNIVOLE_STORE_RECORDING_STORE_TESTING_H_
#define MARNIVOLE_STORE_RECORDING_STORE_TESTING_H_

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "store/store_operations.h"

namespace marnivole::testing {

inline std::size_t answer_payload_bytes(const std::vector<ServerRunEvent>& events) {
  std::size_t bytes = 0;
  for (const ServerRunEvent& event : events) bytes += event.payload_json.size();
  return bytes;
}
inline std::size_t answer_payload_bytes(const std::vector<RunEventFields>& events) {
  std::size_t bytes = 0;
  for (const RunEventFields& event : events) {
    for (const std::optional<JsonValue>& value : event.values) bytes += value ? compact_json(*value).size() : 0;
  }
  return bytes;
}
inline std::size_t answer_payload_bytes(const std::optional<ServerRun>& run) {
  return run ? run->result_json.value_or("").size() + run->error_json.value_or("").size() : 0;
}
inline std::size_t answer_payload_bytes(const std::optional<RecordedRuntimeState>& state) {
  return state ? compact_json(JsonValue(state->state)).size() : 0;
}
template <class Answer>
std::size_t answer_payload_bytes(const Answer&) {
  return 0;
}
template <class Result>
std::size_t answer_payload_bytes(const DatabaseResult<Result>& answer) {
  if constexpr (std::is_void_v<Result>) {
    return 0;
  } else {
    return answer ? answer_payload_bytes(*answer) : 0;
  }
}

class RecordingUnitOfWork final : public UnitOfWork {
 public:
  RecordingUnitOfWork(UnitOfWork& uow, std::vector<std::string>& kinds, std::size_t& payload_bytes)
      : uow_(uow), kinds_(kinds), payload_bytes_(payload_bytes) {}
  DatabaseBackend backend() const noexcept override { return uow_.backend(); }

#define MARNIVOLE_RECORD_RUN(Op)                                                  \
  DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) override {     \
    kinds_.emplace_back(store_op::Op::kKind);                                     \
    auto answer = uow_.run(op);                                                   \
    payload_bytes_ += answer_payload_bytes(answer);                               \
    return answer;                                                                \
  }
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_RECORD_RUN)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_RECORD_RUN)
#undef MARNIVOLE_RECORD_RUN
  DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) override { return uow_.savepoint(body); }

 private:
  UnitOfWork& uow_;
  std::vector<std::string>& kinds_;
  std::size_t& payload_bytes_;
};

class RecordingStore final : public DatabaseStore {
 public:
  explicit RecordingStore(DatabaseStore& store) : store_(store) {}
  DatabaseBackend backend() const noexcept override { return store_.backend(); }

  DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override {
    return store_.write_transaction([&](UnitOfWork& uow) {
      RecordingUnitOfWork recording(uow, kinds_, payload_bytes_);
      return body(recording);
    });
  }
  DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override {
    return store_.read([&](UnitOfWork& uow) {
      RecordingUnitOfWork recording(uow, kinds_, payload_bytes_);
      return body(recording);
    });
  }

  // The payload bytes the answers carried since the last call.
  std::size_t take_payload_bytes() { return std::exchange(payload_bytes_, 0); }

  // The kinds run since the last call, separated by single blanks.
  std::string take_kinds() {
    std::string out;
    for (const std::string& kind : kinds_) out += (out.empty() ? "" : " ") + kind;
    kinds_.clear();
    return out;
  }

 private:
  DatabaseStore& store_;
  std::vector<std::string> kinds_;
  std::size_t payload_bytes_ = 0;
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RECORDING_STORE_TESTING_H_
