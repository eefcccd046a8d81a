// The write rule of one connection: how fast its client must take what it
// is sent, counted from what the client's system has acknowledged.
//
// THE RULE. From the moment an answer is ready, the client must take it at
// kWriteSlice bytes per write time limit (64 KiB per 30 s: 2.2 kB/s) on
// average: the pace. At any moment it may be up to kWriteSlice behind the
// pace; further behind, it is cut. What it takes ahead of the pace counts,
// but only as far as kPaceLead beyond what its system may hold unread: the
// largest receive window the client has offered on this connection.
//
// Why the window: what the client has taken is what its system has
// acknowledged, and a system acknowledges what arrives in its receive
// buffer, read or not, then what its reader takes in steps (its window
// opens again only once a good part of it is free: about 96 KiB for a
// default buffer on loopback, whose segments are 64 KiB). So the first fill
// of its buffer (about 128 KiB by default) may be unread for as long as
// the reader takes to read it; counting it ahead of the pace only as far as
// kPaceLead would cut a reader at the least rate whose steps come a minute
// apart. With the window counted, a reader that reads at 2.2 kB/s or more
// from its answer's start is never cut, however its system steps. The
// window is read off the connection (TCP_INFO); where the system does not
// say, none is counted.
//
// What this costs: a client that takes nothing more is cut once the pace
// has passed what it took by kWriteSlice, about 30 s plus the time the pace
// takes to cover what its system took: some 33 s for a client with a 4 KiB
// receive buffer, 90 s for a default one, more for one that took a large
// window's worth (it read fast before it stopped).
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
