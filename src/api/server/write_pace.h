// The write rule of one connection: how fast its client must take what it
// is sent, counted from what the client's system has acknowledged.
//
// THE RULE. From the moment an answer is ready, the client must take it at
// kWriteSlice bytes per write time limit (64 KiB per 30 s: 2.2 kB/s) on
// average: the pace. At any moment it may be behind the pace by kWriteSlice
// and what its system may hold unread of the answer (`held`); further
// behind, it is cut. What it takes ahead of the pace counts as far as
// kPaceLead. What its system may hold unread is the largest receive window
// the client offered during the answer, or the answer's first fill when
// that is larger (TAKING: what its system took of the answer before a look
// saw the window's edge), at most kMostFillHeld; it is counted once, and
// each answer counts its own. A system whose buffer grew as its reader
// first read (Linux tunes a buffer up for a reader that empties it at once)
// takes far more than any window a look saw, then holds it unread while its
// reader reads at its pace, and opens its window again only once half of
// that is free.
//
// Why what it holds unread: what the client has taken is what its system
// has acknowledged, and a system acknowledges what arrives in its receive
// buffer, read or not, then what its reader takes in steps (its window
// opens again only once a good part of it is free, and then not always to
// the whole of it: steps of up to about 95 KiB for a default buffer on
// loopback, whose segments are 64 KiB). So taken ahead counts from what
// was acknowledged, of which much may lie unread, and until its system's
// next step nothing more is acknowledged, while its reader reads on at the
// pace by as much as half its buffer. And a reader that reads in bursts
// (128 KiB a minute) may be a burst short of the pace just before its next
// one. With both, a reader that takes 2.2 kB/s or more on average from its
// answer's start, in bursts of up to a slice and the lead, is never cut,
// however its system steps. The window is read off the connection
// (TCP_INFO); where the system does not say, none is counted.
//
// What this costs: a client that takes nothing more is cut once the pace
// has passed what its system took by a slice and what it may hold unread.
// One that never read: some 37 s after its answer was ready with a 4 KiB
// receive buffer, 2 minutes with a default one, 8 minutes for a first fill
// of 880 KB. One that read and then stopped was at most the lead ahead of
// the pace: it is cut at the latest kMostStoppedLimits write time limits
// (17 minutes: the lead, a slice and kMostFillHeld at the pace) after it
// stopped.
//
// The pace of a later answer on the same connection starts when that answer
// is ready, unless the client has not yet taken all of the one before.
//
// TAKING. The pace also says until when the client is *taking* its answer
// (connection_registry.h: an answer of a client beyond its part that is no
// longer taken may be reset to make room, one being taken only by the last
// resort, which also asks `last_took`), as of each look, the latest of:
// - a moment (`stall`) after it last took bytes, or after the answer began;
// - once it has shown that it reads, the time the pace would pass what it
//   has taken: a reader at or above the pace is taking, whatever steps its
//   system takes;
// - from the answer's start, the time a reader at kShowsReadingRate takes
//   to read all that its system took of the answer at once (its first
//   fill: its window, when the first look saw it), since its system opens
//   its window again only once enough of its buffer is free: until then, a
//   reader that reads slowly and one that never reads look alike. How much
//   is enough is the system's: half its buffer, but not less than a
//   segment (Linux on loopback: 65,483 bytes freed of a default buffer's
//   first fill of 128,000, more than half), and in all the whole fill at
//   most, since a buffer read empty opens it whatever the rules. So a
//   reader at that rate or faster from its answer's start, in bursts of up
//   to a second, has shown that it reads before the guess has run out:
//   none is taken for one that never reads. (A guess, judged of clients
//   beyond their part only: no answer of a client within it is taken.)
//   The fill counts up to kMostFillHeld, as in THE RULE, so the guess
//   lasts kMostFillRead at the longest: a system whose buffer grew to
//   megabytes may take that much at once, and one that never reads would
//   otherwise count as reading for minutes; a reader whose larger fill
//   needs longer to show that it reads counts as stopped meanwhile.
// Until a look made while a write waits has seen the window (an answer's
// first writes are often taken at once, its client's buffer filling
// meanwhile), the fill counted is the most of the answer its system was
// seen to hold as a write started: its first fill is no smaller.
// A client *shows that it reads* when its system opens its window past
// where it stood at the answer's first look (the window's right edge, what
// it acknowledged and the window it offers, moves only as its reader frees
// its buffer). So a client that took nothing past its first window stops
// taking some kShowsReadingRate-time after its answer began: at once for a
// small receive buffer (0.25 s for 4 KiB), within seconds for a large one
// (7.8 s for a default buffer on loopback).
// A client that has taken all it was sent is taking, for as long as nothing
// more is sent (a streamed answer waits for its next share): it waits for
// the server, not the server for it.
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
// Bytes a second (see TAKING).
inline constexpr std::uint64_t kShowsReadingRate = 16 * 1024;
// The most counted as what a client's system may hold unread of an answer
// (THE RULE): some 2.2 kB/s readers' systems were seen to take 880 KB of
// an answer at once, their buffers grown as they first read, and a fast
// reader's system tunes its window up to megabytes.
inline constexpr std::uint64_t kMostFillHeld = 2 << 20;
// The longest the guess of TAKING lasts from an answer's start:
// kMostFillHeld read at kShowsReadingRate.
inline constexpr std::chrono::seconds kMostFillRead{kMostFillHeld / kShowsReadingRate};
// The longest a client that stopped taking its answer is kept, in write
// time limits (THE RULE): the lead, a slice and kMostFillHeld at the pace
// (34: 17 minutes at the default limit of 30 s).
inline constexpr std::uint64_t kMostStoppedLimits = (kPaceLead + kWriteSlice + kMostFillHeld) / kWriteSlice;

class WritePace {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit`: the write time limit, the time the client has for each
  // kWriteSlice; `stall`: how long a client that took bytes counts as
  // taking its answer at least; `now`: the connection's start.
  WritePace(Clock::duration limit, Clock::duration stall, Clock::time_point now)
      : limit_(limit), stall_(stall), at_(now), moved_at_(now), answer_at_(now) {}

  // A new answer is ready: its client shows anew that it reads (TAKING),
  // from the next look.
  void begin_answer() noexcept { answer_begins_ = true; }

  // What one look at the connection saw: every byte handed to the system so
  // far (`sent`), the bytes of them not yet acknowledged (`queued`; none
  // when the system does not say), the receive window the client offers
  // now (`window`; none when the system does not say, or when it was not
  // asked) and, read with it, the bytes it acknowledged in all (`acked`;
  // without it, `sent` less `queued`), and whether a write waits for the
  // client.
  struct Seen {
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> queued;
    std::optional<std::uint64_t> window;
    bool write_waits = false;
    std::optional<std::uint64_t> acked = std::nullopt;
    // The look is made as a write starts, before what it sends arrives:
    // the window then counts among the largest, but is not where the
    // answer's window edge stands (a system's window may still grow as
    // the first bytes of an answer arrive, read or not).
    bool write_starts = false;
  };
  struct Verdict {
    bool progress = false;  // the client took bytes since the last look
    bool behind = false;    // a write waits and the client is past the rule
    Clock::time_point taking_until{};  // see TAKING
  };
  Verdict look(const Seen& seen, Clock::time_point now);

  // What the client has taken (as of the last look) and the pace then;
  // what its system may hold unread of the answer (THE RULE).
  std::uint64_t taken() const noexcept { return taken_; }
  double pace() const noexcept { return pace_; }
  std::uint64_t held() const noexcept;
  // When the client last took bytes of its answer, or the answer began (as
  // of the last look); the greatest time when it took all it was sent (it
  // waits for the server, not the server for it).
  Clock::time_point last_took() const noexcept;
  // Whether the client showed that it reads, in this answer.
  bool shows_reading() const noexcept { return shows_reading_; }
  // Whether the client took all it was sent (nothing was queued), as of the
  // last look.
  bool all_taken() const noexcept { return all_taken_; }
  // As of the last look (see TAKING).
  Clock::time_point taking_until() const noexcept;
  // Whether what the client took is behind the pace by more than the rule
  // allows (a slice and what its system may hold unread), as of the last
  // look, whether a write waits or not: the rule's own measure, by which the
  // memory budget may take its answer's room back when nothing can move
  // (memory_budget.h). A reader at or above the pace, in whatever steps its
  // system takes, never is; one that took nothing past its first fill is
  // once the pace has passed its fill, what it may hold unread and a slice.
  bool behind_rule() const noexcept;

 private:
  // How far what the client took, what its system may hold unread counted,
  // is behind the pace, as of the last look (negative: ahead): the rule
  // cuts past a slice.
  double lag() const noexcept;

  Clock::duration limit_;
  Clock::duration stall_;
  Clock::time_point at_;  // of the pace
  double pace_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t window_ = 0;  // the largest window seen in the answer
  bool all_taken_ = false;    // nothing was queued at the last look
  // The answer's: whether one begins at the next look; when it began, and
  // what the client had taken then; the last time the client took bytes;
  // the right edge of the client's window at the first look that saw it,
  // and what of the answer that was (its first fill); whether the edge
  // moved past it since.
  bool answer_begins_ = true;
  Clock::time_point moved_at_;
  Clock::time_point answer_at_;
  std::uint64_t taken_at_answer_ = 0;
  std::optional<std::uint64_t> first_edge_;
  // Until the first edge is seen, the most of the answer the client's
  // system was seen to hold as a write started.
  std::uint64_t first_fill_ = 0;
  bool shows_reading_ = false;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_WRITE_PACE_H_
