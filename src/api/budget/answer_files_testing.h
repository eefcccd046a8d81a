// Test helper: waits for the answer files' room to come back once the
// answers that held it are written. A stretch goes once its writer is done
// with it (on the connection's strand, maybe after its client read the
// last byte) and its hole is punched (in a server, on its disk work's
// threads: answer_files.h, PUNCHES), so within a moment, not at once.
//
// Thread-safety: as AnswerFiles::used.
#ifndef MARNIVOLE_API_BUDGET_ANSWER_FILES_TESTING_H_
#define MARNIVOLE_API_BUDGET_ANSWER_FILES_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/budget/answer_files.h"

namespace marnivole::testing {

// Expects `files` to hold nothing within a few seconds.
inline ::testing::AssertionResult file_room_comes_back(const AnswerFiles& files) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (files.used() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (files.used() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the answer files still hold " << files.used() << " bytes";
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_BUDGET_ANSWER_FILES_TESTING_H_
