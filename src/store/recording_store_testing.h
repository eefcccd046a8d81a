// Test support for the code above the stores: a store that hands every
// operation to a real store and records the kind of each, so that a test
// sees what a caller reads and writes. Header-only; for tests.
#ifndef MARNIVOLE_STORE_RECORDING_STORE_TESTING_H_
#define MARNIVOLE_STORE_RECORDING_STORE_TESTING_H_

#include <string>
#include <vector>

#include "store/store_operations.h"

namespace marnivole::testing {

class RecordingUnitOfWork final : public UnitOfWork {
 public:
  RecordingUnitOfWork(UnitOfWork& uow, std::vector<std::string>& kinds) : uow_(uow), kinds_(kinds) {}
  DatabaseBackend backend() const noexcept override { return uow_.backend(); }

#define MARNIVOLE_RECORD_RUN(Op)                                                  \
  DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) override {     \
    kinds_.emplace_back(store_op::Op::kKind);                                     \
    return uow_.run(op);                                                          \
  }
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_RECORD_RUN)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_RECORD_RUN)
#undef MARNIVOLE_RECORD_RUN
  DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) override { return uow_.savepoint(body); }

 private:
  UnitOfWork& uow_;
  std::vector<std::string>& kinds_;
};

class RecordingStore final : public DatabaseStore {
 public:
  explicit RecordingStore(DatabaseStore& store) : store_(store) {}
  DatabaseBackend backend() const noexcept override { return store_.backend(); }

  DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override {
    return store_.write_transaction([&](UnitOfWork& uow) {
      RecordingUnitOfWork recording(uow, kinds_);
      return body(recording);
    });
  }
  DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override {
    return store_.read([&](UnitOfWork& uow) {
      RecordingUnitOfWork recording(uow, kinds_);
      return body(recording);
    });
  }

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
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RECORDING_STORE_TESTING_H_
