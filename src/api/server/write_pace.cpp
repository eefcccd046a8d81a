#include "api/server/write_pace.h"

#include <algorithm>

namespace marnivole {

WritePace::Verdict WritePace::look(const Seen& seen, Clock::time_point now) {
  const std::uint64_t taken = seen.sent - std::min(seen.queued.value_or(0), seen.sent);
  Verdict verdict;
  if (taken > taken_) {
    taken_ = taken;
    verdict.progress = true;
  }
  if (seen.window) window_ = std::max(window_, *seen.window);
  const std::chrono::duration<double> since = now - at_;
  const std::chrono::duration<double> limit = limit_;
  double pace = pace_ + static_cast<double>(kWriteSlice) * (since / limit);
  // Taken ahead of the pace counts up to kPaceLead beyond the window: the
  // reader has read at least what its system took less what it may hold.
  pace = std::max(pace, static_cast<double>(taken_) - static_cast<double>(window_ + kPaceLead));
  // All taken: the next answer's pace starts when it is ready.
  if (seen.queued && *seen.queued == 0) pace = std::min(pace, static_cast<double>(taken_));
  pace_ = pace;
  at_ = now;
  // Behind by a slice, and by a step of its system's more.
  const std::uint64_t behind_at_most = kWriteSlice + window_;
  verdict.behind = seen.write_waits && pace > static_cast<double>(taken_ + behind_at_most);
  return verdict;
}

}  // namespace marnivole
