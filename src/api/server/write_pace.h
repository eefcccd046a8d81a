// The write rule of one connection: how fast its client must take what it
// is sent, counted from what the client's system has acknowledged.
//
// THE RULE. From the moment an answer is ready, the client must take it at
// kWriteSlice bytes per write time limit (64 KiB per 30 s: 2.2 kB/s) on
// average: the pace. At any moment it may be behind the pace by kWriteSlice
// and its window; further behind, it is cut. What it takes ahead of the
// pace counts, but only as far as kPaceLead and its window. Its window is
// the largest receive window the client has offered on this connection:
// what its system may hold unread, and the most it acknowledges at once.
//
// Why the window: what the client has taken is what its system has
// acknowledged, and a system acknowledges what arrives in its receive
// buffer, read or not, then what its reader takes in steps (its window
// opens again only once a good part of it is free, and then not always to
// the whole of it: steps of up to about 95 KiB for a default buffer on
// loopback, whose segments are 64 KiB). So the first fill of its buffer
// (about 128 KiB by default) may lie unread for as long as the reader takes
// to read it: taken ahead, it counts only as far as the lead beyond the
// window. And a reader that reads in bursts (128 KiB a minute) shows what
// it read only as its system's steps come: after a burst its buffer may
// hold little, and until its next burst nothing more is acknowledged. With
// both, a reader that takes 2.2 kB/s or more on average from its answer's
// start, in bursts of up to its window and a slice, is never cut, however
// its system steps. The window is read off the connection (TCP_INFO); where
// the system does not say, none is counted.
//
// What this costs: a client that takes nothing more is cut once the pace
// has passed what its system took by a slice and its window: some 35 s
// after its answer was ready for a client with a 4 KiB receive buffer,
// 135 s for a default one, more for one that took a larger window's worth
// (it read fast before it stopped).
//
// The pace of a later answer on the same connection starts when that answer
// is ready, unless the client has not yet taken all of the one before.
//
// Thread-safety: a plain value, owned by one connection.
#ifndef MARNIVOLE_API_SERVER_WRITE_PACE_H_
#define MARNIVOLE_API_SERVER_WRITE_PACE_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/routes/api_effect.h"

namespace marnivole {

inline constexpr std::uint64_t kWriteSlice = kBodyPieceSize;
inline constexpr std::uint64_t kPaceLead = kBodyPieceSize;

class WritePace {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit`: the write time limit, the time the client has for each
  // kWriteSlice; `now`: the connection's start.
  WritePace(Clock::duration limit, Clock::time_point now) : limit_(limit), at_(now) {}

  // What one look at the connection saw: every byte handed to the system so
  // far (`sent`), the bytes of them not yet acknowledged (`queued`; none
  // when the system does not say), the receive window the client offers
  // now (`window`; none when the system does not say), and whether a write
  // waits for the client.
  struct Seen {
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> queued;
    std::optional<std::uint64_t> window;
    bool write_waits = false;
  };
  struct Verdict {
    bool progress = false;  // the client took bytes since the last look
    bool behind = false;    // a write waits and the client is past the rule
  };
  Verdict look(const Seen& seen, Clock::time_point now);

  // What the client has taken (as of the last look) and the pace then.
  std::uint64_t taken() const noexcept { return taken_; }
  double pace() const noexcept { return pace_; }
  std::uint64_t window() const noexcept { return window_; }

 private:
  Clock::duration limit_;
  Clock::time_point at_;  // of the pace
  double pace_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t window_ = 0;  // the largest window seen
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_WRITE_PACE_H_
