#include "api/server/write_pace.h"

#include <algorithm>

namespace marnivole {

WritePace::Verdict WritePace::look(const Seen& seen, Clock::time_point now) {
  const std::uint64_t taken = seen.sent - std::min(seen.queued.value_or(0), seen.sent);
  Verdict verdict;
  if (taken > taken_) {
    taken_ = taken;
    moved_at_ = now;
    verdict.progress = true;
  }
  if (std::exchange(answer_begins_, false)) {
    answer_at_ = now;
    moved_at_ = now;
    taken_at_answer_ = taken_;
    window_ = 0;
    first_edge_.reset();
    first_fill_ = 0;
    shows_reading_ = false;
  }
  if (seen.window) {
    window_ = std::max(window_, *seen.window);
    // The window's right edge, from the window and what was acknowledged
    // with it (one reading, so the two agree), and what of the answer the
    // client's system holds up to it.
    const std::uint64_t edge = seen.acked.value_or(taken) + *seen.window;
    const std::uint64_t fill = edge - std::min(edge, taken_at_answer_);
    if (seen.write_starts) {
      // As a write starts the edge may not yet stand where the answer's
      // will, but its first fill is no smaller: until the edge is seen,
      // the least it can be.
      if (!first_edge_) first_fill_ = std::max(first_fill_, fill);
    } else if (!first_edge_) {
      first_edge_ = edge;
      first_fill_ = fill;
    } else if (edge > *first_edge_) {
      shows_reading_ = true;
    }
  }
  all_taken_ = seen.queued && *seen.queued == 0;
  const std::chrono::duration<double> since = now - at_;
  const std::chrono::duration<double> limit = limit_;
  double pace = pace_ + static_cast<double>(kWriteSlice) * (since / limit);
  // Taken ahead of the pace counts up to kPaceLead: what its system may
  // hold unread is counted once, in how far behind it may fall (lag).
  pace = std::max(pace, static_cast<double>(taken_) - static_cast<double>(kPaceLead));
  // All taken: the next answer's pace starts when it is ready.
  if (all_taken_) pace = std::min(pace, static_cast<double>(taken_));
  pace_ = pace;
  at_ = now;
  // Behind by a slice, and by a step of its system's more.
  verdict.behind = seen.write_waits && behind_rule();
  verdict.taking_until = taking_until();
  return verdict;
}

WritePace::Clock::time_point WritePace::taking_until() const noexcept {
  // All it was sent is taken: the client waits for the server, not the
  // server for it (a streamed answer waiting for its next share).
  if (all_taken_) return Clock::time_point::max();
  Clock::time_point until = moved_at_ + stall_;
  // The whole fill, not half of it (see TAKING): reading all it holds is
  // what surely opens a system's window again. Before a look has seen where
  // the answer's edge stands (its first writes were taken at once), the
  // least its fill can be; none seen, nothing. At most kMostFillHeld, as
  // the rule counts it: the guess lasts kMostFillRead at the longest (TAKING).
  const std::chrono::duration<double> first_fill_read(static_cast<double>(std::min(first_fill_, kMostFillHeld)) /
                                                      static_cast<double>(kShowsReadingRate));
  until = std::max(until, answer_at_ + std::chrono::duration_cast<Clock::duration>(first_fill_read));
  if (shows_reading_) {
    // The pace passes what was taken: the pace grows kWriteSlice a limit.
    const double ahead = static_cast<double>(taken_) - pace_;
    if (ahead > 0) {
      const std::chrono::duration<double> left = limit_ * (ahead / static_cast<double>(kWriteSlice));
      until = std::max(until, at_ + std::chrono::duration_cast<Clock::duration>(left));
    }
  }
  return until;
}

bool WritePace::behind_rule() const noexcept { return !all_taken_ && lag() > static_cast<double>(kWriteSlice); }

// The answer's largest window, or its first fill when larger (a system
// whose buffer grew as its reader first read may take far more than any
// window a look saw, and hold it all unread), up to kMostFillHeld.
std::uint64_t WritePace::held() const noexcept { return std::min(std::max(window_, first_fill_), kMostFillHeld); }

WritePace::Clock::time_point WritePace::last_took() const noexcept {
  return all_taken_ ? Clock::time_point::max() : moved_at_;
}

double WritePace::lag() const noexcept { return pace_ - static_cast<double>(taken_ + held()); }

}  // namespace marnivole
