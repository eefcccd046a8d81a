// The write rule against clients whose systems acknowledge in steps: a small
// model of a receiver (a buffer of `capacity` bytes; its window opens again
// only once `step` bytes of it are free, and then to `window` at most, as a
// TCP receiver's does; the server always has more to send and fills what
// the window allows) read by a reader of a given pattern, looked at as the
// server looks at a connection (as the answer's first write starts, then
// every 250 ms while it waits: what was acknowledged, the window offered).
// The figures are those of a default receive buffer on loopback.
#include "api/server/write_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace marnivole {
namespace write_pace_test {

using namespace std::chrono_literals;
using Clock = WritePace::Clock;

constexpr std::uint64_t KiB = 1024;
constexpr auto kStall = 100ms;

// A receiver's system: what it acknowledged, what its reader took, and the
// window it offers now (0 once the sender filled it).
struct Receiver {
  std::uint64_t capacity;
  std::uint64_t step;    // free bytes that open the window again
  std::uint64_t window;  // the most it offers at once
  std::uint64_t acknowledged = 0;
  std::uint64_t read = 0;
  std::uint64_t offered = 0;

  std::uint64_t unread() const { return acknowledged - read; }
  // Offers its window; the sender fills it at once.
  void open() { offered = std::min(capacity - unread(), window); }
  // As the answer starts: it offers its window, and takes its whole buffer's
  // worth before its reader reads (the window grows while the first bytes
  // arrive).
  void first_fill() {
    offered = window;
    acknowledged = capacity;
  }
  void fill() {
    acknowledged += offered;
    offered = 0;
  }
  // Its reader takes what it may of what is there, and what the window it
  // opens brings (once a wake-up: a reader that then stops leaves its
  // buffer as that one step filled it).
  void take_up_to(std::uint64_t total) {
    read += std::min(total - read, unread());
    if (capacity - unread() < step) return;
    open();
    fill();
    read += std::min(total - read, unread());
  }
};

const Receiver kDefaultBuffer{.capacity = 129 * KiB, .step = 64 * KiB, .window = 95 * KiB};
const Receiver kSmallBuffer{.capacity = 8 * KiB, .step = 4 * KiB, .window = 4 * KiB};
// A system that opens its window later (once more of it is free), and by
// less at a time.
const Receiver kShortSteps{.capacity = 129 * KiB, .step = 100 * KiB, .window = 80 * KiB};
// A system whose buffer grew as its reader first emptied it: it takes 880 KB
// of the answer at once though no look sees it offer more than a default
// window, and opens again once half of that is free.
const Receiver kGrownBuffer{.capacity = 880'000, .step = 440'000, .window = 95 * KiB};
// A fast reader's system, its buffer tuned up to the most Linux gives one
// by default (6 MiB, half of it offered as its window).
const Receiver kFastReadersBuffer{.capacity = 3 << 20, .step = 3 << 19, .window = 3 << 20};

// How much a reader may have taken in all at a moment of its answer
// (seconds since it began).
using Reader = std::function<std::uint64_t(double seconds)>;

constexpr std::uint64_t kAll = ~std::uint64_t{0} >> 1;

// `bytes` at the end of every `every` seconds (at their start when
// `at_start`), for `for_seconds`; then everything, at full speed.
Reader bursts_then_full_speed(std::uint64_t bytes, double every, double for_seconds, bool at_start = false) {
  return [=](double seconds) -> std::uint64_t {
    if (seconds >= for_seconds) return kAll;
    return bytes * static_cast<std::uint64_t>(seconds / every + (at_start ? 1 : 0));
  };
}

Reader steady(double bytes_per_second) {
  return [=](double seconds) -> std::uint64_t { return static_cast<std::uint64_t>(bytes_per_second * seconds); };
}

// What the rule did to a reader over a case: when it cut it (seconds), if
// it did, and when its reader last took bytes.
struct Outcome {
  std::optional<double> cut;
  double last_read = 0;
};

Outcome run_reader(Receiver receiver, Reader reader, double seconds, bool window_known = true) {
  const Clock::time_point start{};
  WritePace pace(30s, kStall, start);
  const std::uint64_t send_queue = 4 << 20;  // the server's side, always full
  // As the server looks: once as the answer's first write starts, at the
  // window its client offers before the answer arrives; then while the
  // write waits, when the buffer the answer filled offers nothing until its
  // reader frees it.
  pace.look({.sent = 0, .queued = 0, .window = window_known ? std::optional(receiver.window) : std::nullopt,
             .write_starts = true},
            start);
  receiver.first_fill();
  receiver.offered = 0;
  double last_read = 0;
  for (int tick = 0; tick <= static_cast<int>(seconds * 4); ++tick) {
    const double now = tick * 0.25;
    const std::optional<std::uint64_t> window =
        window_known ? std::optional<std::uint64_t>(receiver.offered) : std::nullopt;
    const WritePace::Verdict verdict =
        pace.look({.sent = receiver.acknowledged + send_queue, .queued = send_queue, .window = window,
                   .write_waits = true},
                  start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now)));
    if (verdict.behind) return {.cut = now, .last_read = last_read};
    receiver.offered = 0;
    const std::uint64_t read = receiver.read;
    receiver.take_up_to(reader(now));
    if (receiver.read > read) last_read = now;
  }
  return {.cut = std::nullopt, .last_read = last_read};
}

// When the rule cuts the reader (seconds), or none within `seconds`.
std::optional<double> cut_at(Receiver receiver, Reader reader, double seconds, bool window_known = true) {
  return run_reader(receiver, reader, seconds, window_known).cut;
}

TEST(WritePace, ReadersAtTheLeastRateAreKeptWhateverTheirSystemsSteps) {
  const struct {
    const char* name;
    Receiver receiver;
    Reader reader;
  } cases[] = {
      {"64 KiB at the end of every 29 s, then full speed", kDefaultBuffer, bursts_then_full_speed(64 * KiB, 29, 180)},
      {"128 KiB at the end of every 58 s, then full speed", kDefaultBuffer,
       bursts_then_full_speed(128 * KiB, 58, 180)},
      {"128 KiB at the end of every 58 s, for ten minutes", kDefaultBuffer,
       bursts_then_full_speed(128 * KiB, 58, 600)},
      {"128 KiB at the start of every 58 s", kDefaultBuffer, bursts_then_full_speed(128 * KiB, 58, 600, true)},
      {"128 KiB at the end of every 58 s, shorter steps", kShortSteps, bursts_then_full_speed(128 * KiB, 58, 600)},
      {"64 KiB at the end of every 29 s, shorter steps", kShortSteps, bursts_then_full_speed(64 * KiB, 29, 600)},
      {"128 KiB at the start of every 58 s, a grown buffer", kGrownBuffer,
       bursts_then_full_speed(128 * KiB, 58, 600, true)},
      {"2.2 kB/s steadily, a grown buffer", kGrownBuffer, steady(2200)},
      {"2.2 kB/s steadily", kDefaultBuffer, steady(2200)},
      {"2.2 kB/s steadily, a small buffer", kSmallBuffer, steady(2200)},
      {"full speed", kDefaultBuffer, steady(1e9)},
      // Its system holds megabytes unread when it slows down, read at the
      // pace out of a full buffer: what the pace passed meanwhile is less
      // than half that buffer, which its system acknowledges again once read.
      {"full speed for 50 MiB, then 2.2 kB/s out of a full buffer", kFastReadersBuffer,
       [](double seconds) -> std::uint64_t {
         return seconds < 20 ? std::min<std::uint64_t>(50 << 20, kAll)
                             : (50 << 20) + static_cast<std::uint64_t>(2200 * (seconds - 20));
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at(c.receiver, c.reader, 600), std::nullopt) << c.name;
  }
}

TEST(WritePace, ClientsThatStopTakingAreCut) {
  const struct {
    const char* name;
    Receiver receiver;
    Reader reader;
    double earliest;  // seconds
    double latest;
  } cases[] = {
      // 8 KiB taken, then 64 KiB and its 8 KiB fill behind the pace: 80 KiB
      // at 2.18 kB/s.
      {"a 4 KiB receive buffer, never read", kSmallBuffer, steady(0), 37, 38.5},
      // 129 KiB taken at once, counted the lead ahead: the pace starts at
      // 65 KiB, then passes it by 64 KiB and its fill of 129 KiB: 257 KiB at
      // 2.18 kB/s.
      {"a default buffer, never read", kDefaultBuffer, steady(0), 119, 122},
      // Ahead of the pace by some 300 KiB when it stops: the lead of it
      // counts, then a slice and its fill of 129 KiB (257 KiB, 118 s).
      {"4 kB/s for 100 s, then nothing", kDefaultBuffer,
       [](double seconds) -> std::uint64_t { return static_cast<std::uint64_t>(4000 * std::min(seconds, 100.0)); },
       210, 222},
      // (8 + 72) KiB at the 1.2 kB/s by which the pace outruns it.
      {"1 kB/s", kSmallBuffer, steady(1000), 64, 72},
      {"a byte a second", kDefaultBuffer, steady(1), 119, 122},
      // 880 KB taken, counted the lead ahead, then 64 KiB and its fill
      // behind: 944 KiB at 2.18 kB/s.
      {"a buffer grown to 880 KB, never read", kGrownBuffer, steady(0), 460, 466},
  };
  for (const auto& c : cases) {
    const std::optional<double> cut = cut_at(c.receiver, c.reader, 600);
    ASSERT_TRUE(cut.has_value()) << c.name;
    EXPECT_GE(*cut, c.earliest) << c.name;
    EXPECT_LE(*cut, c.latest) << c.name;
  }
}

// A reader that read at full speed and then stopped was at most the lead
// ahead of the pace: it is cut within kMostStoppedLimits write time limits
// of its last read, however large a window its system offered (what it may
// hold unread counts up to kMostFillHeld, once), and no sooner than the
// pace passes what it took by a slice and what its system may hold unread.
TEST(WritePace, AReaderThatStopsIsCutWithinTheMostStoppedTime) {
  const struct {
    const char* name;
    Receiver receiver;
    std::uint64_t bytes;  // read at full speed, then nothing
    double earliest;      // seconds after its last read
  } cases[] = {
      {"5 MiB, a fast reader's buffer", kFastReadersBuffer, 5 << 20, 960},
      {"50 MiB, a fast reader's buffer", kFastReadersBuffer, 50 << 20, 960},
      // A slice and its fill of 129 KiB, and at most the lead.
      {"5 MiB, a default buffer", kDefaultBuffer, 5 << 20, 88},
  };
  // 17 minutes, and the looks that see it: within the README's 18.
  const double most = static_cast<double>(kMostStoppedLimits) * 30 + 1;
  EXPECT_LE(most, 18 * 60);
  for (const auto& c : cases) {
    const std::uint64_t bytes = c.bytes;
    const Outcome outcome = run_reader(c.receiver, [bytes](double) { return bytes; }, 1200);
    ASSERT_TRUE(outcome.cut.has_value()) << c.name;
    EXPECT_LE(*outcome.cut - outcome.last_read, most) << c.name;
    EXPECT_GE(*outcome.cut - outcome.last_read, c.earliest) << c.name;
  }
}

// Each answer counts what its client's system may hold unread of it: a
// large window offered during an answer before does not keep a client that
// never reads the next one.
TEST(WritePace, WhatASystemMayHoldUnreadIsEachAnswersOwn) {
  const Clock::time_point start{};
  WritePace pace(30s, kStall, start);
  // The first answer, 8 MiB, taken at full speed through a 3 MiB window.
  pace.look({.sent = 0, .queued = 0, .window = 3 << 20, .write_starts = true}, start);
  pace.look({.sent = 8 << 20, .queued = 0, .window = 3 << 20, .acked = 8 << 20}, start + 1s);
  // The next, 1 MiB: its system offers a window of 64 KiB as it starts,
  // takes that much of it (its buffer full of it, its window closed), and
  // its reader never reads.
  pace.begin_answer();
  const std::uint64_t sent = (8 << 20) + (1 << 20);
  pace.look({.sent = sent, .queued = 1 << 20, .window = 64 * KiB, .write_starts = true}, start + 2s);
  std::optional<double> cut;
  for (int tick = 1; tick <= 4 * 300 && !cut; ++tick) {
    const Clock::time_point now = start + 2s + tick * 250ms;
    if (pace.look({.sent = sent, .queued = (1 << 20) - 64 * KiB, .window = 0, .write_waits = true,
                   .acked = (8 << 20) + 64 * KiB},
                  now)
            .behind) {
      cut = std::chrono::duration<double>(now - start - 2s).count();
    }
  }
  ASSERT_TRUE(cut.has_value());
  // Its fill of 64 KiB, then a slice and that fill behind: 192 KiB at
  // 2.18 kB/s, not the 3 MiB window of the answer before (some 25 minutes).
  EXPECT_NEAR(*cut, 90, 1);
}

// Where the system does not say what window it offers, none is counted:
// what the client's system took counts for kPaceLead ahead at most, and it
// may be kWriteSlice behind.
TEST(WritePace, WithoutTheWindowTakenAheadCountsForTheLeadOnly) {
  const std::optional<double> cut = cut_at(kDefaultBuffer, steady(0), 600, /*window_known=*/false);
  ASSERT_TRUE(cut.has_value());
  // (129 - 64) KiB counted, the pace 64 KiB past it: 64 KiB at 2.18 kB/s.
  EXPECT_NEAR(*cut, 60, 1);
}

// A kept connection's next answer: its pace starts when it is ready, not
// when the connection opened, unless the client still owes the one before.
TEST(WritePace, ALaterAnswersPaceStartsWhenItIsReady) {
  const Clock::time_point start{};
  for (const bool owed : {false, true}) {
    WritePace pace(30s, kStall, start);
    // The first answer, 10 KiB, taken at once (or not all of it).
    const std::uint64_t queued_after_first = owed ? 2 * KiB : 0;
    EXPECT_FALSE(pace.look({.sent = 10 * KiB, .queued = queued_after_first, .window = 64 * KiB}, start + 1s).behind);
    // Idle for ten minutes, then a large answer of which the client takes
    // nothing: looked at as its write begins, and a second later.
    const Clock::time_point later = start + 600s;
    pace.look({.sent = 10 * KiB, .queued = queued_after_first, .window = 64 * KiB}, later);
    const WritePace::Verdict verdict = pace.look(
        {.sent = 10 * KiB + (1 << 20), .queued = (1 << 20) + queued_after_first, .window = 0, .write_waits = true},
        later + 1s);
    EXPECT_EQ(verdict.behind, owed) << owed;
  }
}

// TAKING, against a receiver as Linux's on loopback: its system takes what
// fills its buffer at once, then offers nothing until its reader has freed
// `opens_at` of it (half its buffer, but not less than a segment: 64 KiB on
// loopback, more than half a default buffer's fill, as measured), and then
// its whole free space (the window's right edge moves only then); the
// server always has more to send and fills what is offered at once. Looked
// at every 25 ms while the write waits, as a stream's writer does.
struct StepReceiver {
  std::uint64_t capacity;
  std::uint64_t opens_at = capacity / 2;
  std::uint64_t right_edge = capacity;  // of the window it offered last
  std::uint64_t read = 0;

  std::uint64_t acknowledged() const { return right_edge; }  // filled at once
  void read_up_to(std::uint64_t total) {
    read = std::min(total, acknowledged());
    if (capacity - (acknowledged() - read) >= opens_at) right_edge = read + capacity;
  }
};

struct TakingSeen {
  std::optional<double> first_not_taking;  // seconds into the answer
  std::optional<double> taking_again;      // after that
};

// When the pace first says the client is no longer taking its answer (and
// whether it takes it again later), over `seconds`. For the first
// `at_once_for` seconds the server's writes are taken at once (its send
// buffer has room while the client's fills): it looks only as each write
// starts, every 25 ms.
TakingSeen taking_over(StepReceiver receiver, Reader reader, double seconds, double at_once_for = 0) {
  const Clock::time_point start{};
  WritePace pace(30s, kStall, start);
  const std::uint64_t send_queue = 4 << 20;
  // The write starts: its send queue alone is looked at.
  pace.begin_answer();
  pace.look({.sent = send_queue, .queued = send_queue, .window = std::nullopt}, start);
  TakingSeen seen;
  for (int tick = 1; tick <= static_cast<int>(seconds * 40); ++tick) {
    const double at = tick * 0.025;
    const Clock::time_point now =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
    const std::uint64_t acknowledged = receiver.acknowledged();
    const bool at_once = at < at_once_for;
    const WritePace::Verdict verdict = pace.look({.sent = acknowledged + send_queue,
                                                  .queued = send_queue,
                                                  .window = 0,
                                                  .write_waits = !at_once,
                                                  .acked = acknowledged,
                                                  .write_starts = at_once},
                                                 now);
    if (verdict.taking_until < now) {
      if (!seen.first_not_taking) seen.first_not_taking = at;
    } else if (seen.first_not_taking && !seen.taking_again) {
      seen.taking_again = at;
    }
    receiver.read_up_to(reader(at));
  }
  return seen;
}

// A reader at kShowsReadingRate or faster from its answer's start is taking
// it throughout, however its system steps and in bursts of up to a second;
// a slower one once its system has opened its window again (before, it
// looks like one that never reads); one that never reads stops taking as
// soon as a reader at that rate would have read its first fill: at once
// for a small buffer, within seconds for a large one, and within
// kMostFillRead however much its system took at once (the guess counts a
// fill up to kMostFillHeld: a reader at that rate whose system took more
// counts as stopped from then until its window opens again). What was
// taken before a pause keeps a reader that read fast taking through it.
TEST(WritePace, TakingIsShownByReading) {
  // A default buffer's first fill on loopback, whose window opens again
  // once a segment is free; a 4 KiB buffer, once half of it is.
  const StepReceiver kDefault{.capacity = 128000, .opens_at = 65483};
  const StepReceiver kSmall{.capacity = 4 * KiB};
  // A system whose buffer grew to megabytes, all of them taken at once.
  const StepReceiver kGrown{.capacity = 6'000'000};
  const double most_fill_read = std::chrono::duration<double>(kMostFillRead).count();
  const struct {
    const char* name;
    StepReceiver receiver;
    Reader reader;
    std::optional<double> stops_from;  // seconds, none: taking throughout
    std::optional<double> stops_by;
    std::optional<double> again_by = std::nullopt;
    double at_once_for = 0;  // its first writes taken at once for so long
    double seconds = 60;     // looked at for so long
  } cases[] = {
      {"20 kB/s, a default buffer", kDefault, steady(20000), std::nullopt, std::nullopt},
      {"20 kB/s, a 4 KiB buffer", kSmall, steady(20000), std::nullopt, std::nullopt},
      // Its window opens at 4.0 s: past half the fill at 16 KiB/s (3.9 s).
      {"20 kB/s in bursts of a second, a default buffer", kDefault, bursts_then_full_speed(20000, 1, 1e9),
       std::nullopt, std::nullopt},
      {"16 KiB/s in bursts of a second, a default buffer", kDefault, bursts_then_full_speed(16 * KiB, 1, 1e9),
       std::nullopt, std::nullopt},
      {"16 KiB/s, a default buffer", kDefault, steady(16 * KiB), std::nullopt, std::nullopt},
      {"full speed", kDefault, steady(1e9), std::nullopt, std::nullopt},
      {"full speed for 5 s, then a pause of 20 s, then full speed", kDefault,
       [](double seconds) -> std::uint64_t {
         return static_cast<std::uint64_t>(1e6 * (std::min(seconds, 5.0) + std::max(0.0, seconds - 25)));
       },
       std::nullopt, std::nullopt},
      // 128000 bytes at 16 KiB/s: 7.8 s, then the pace's own rule once it
      // has shown it reads (65,483 bytes freed at 2.5 kB/s: 26.2 s).
      {"2.5 kB/s, a default buffer: once it has shown it reads", kDefault, steady(2500), 7.7, 7.9, 26.4},
      {"never read, a default buffer", kDefault, steady(0), 7.7, 7.9},
      // 4 KiB at 16 KiB/s: 0.25 s.
      {"never read, a 4 KiB buffer", kSmall, steady(0), 0.2, 0.3},
      // Its buffer full at once, its acknowledgements stop while the first
      // writes still go into the server's own buffer: no look has seen the
      // window while a write waits, but one as a write starts has.
      {"20 kB/s, a default buffer, its first writes taken at once for a second", kDefault, steady(20000),
       std::nullopt, std::nullopt, std::nullopt, 1.0},
      {"never read, a default buffer, its first writes taken at once for a second", kDefault, steady(0), 7.7, 7.9,
       std::nullopt, 1.0},
      {"never read, 6 MB taken at once", kGrown, steady(0), most_fill_read - 0.1, most_fill_read + 0.1, std::nullopt,
       0, 200},
      // Half of 6 MB read at 16 KiB/s: its window opens at 183.1 s.
      {"16 KiB/s, 6 MB taken at once", kGrown, steady(16 * KiB), most_fill_read - 0.1, most_fill_read + 0.1, 183.2,
       0, 200},
  };
  for (const auto& c : cases) {
    const TakingSeen seen = taking_over(c.receiver, c.reader, c.seconds, c.at_once_for);
    if (!c.stops_from) {
      EXPECT_EQ(seen.first_not_taking, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(seen.first_not_taking.has_value()) << c.name;
    EXPECT_GE(*seen.first_not_taking, *c.stops_from) << c.name;
    EXPECT_LE(*seen.first_not_taking, *c.stops_by) << c.name;
    if (c.again_by) {
      ASSERT_TRUE(seen.taking_again.has_value()) << c.name;
      EXPECT_LE(*seen.taking_again, *c.again_by) << c.name;
    } else {
      EXPECT_EQ(seen.taking_again, std::nullopt) << c.name;
    }
  }
}

// Whether a client is behind the rule's own measure, its window counted
// (behind_rule: what the memory budget may take back when nothing can
// move), against the receiver of TAKING: a reader at the pace in bursts,
// or steadily, never is, whether or not it has shown that it reads; one
// that took nothing past its first fill is once the pace has passed that
// fill, what its system may hold unread and a slice, as when the rule cuts
// it.
TEST(WritePace, BehindTheRuleWhatItMayHoldUnreadCounted) {
  const struct {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t window;  // the largest it offers
    Reader reader;
    std::optional<double> short_from;  // seconds; none: never within 300 s
    std::optional<double> short_by;
  } cases[] = {
      {"128 KiB at the end of every 58 s", 128000, 95232, bursts_then_full_speed(128 * KiB, 58, 600), std::nullopt,
       std::nullopt},
      {"64 KiB at the end of every 29 s", 128000, 95232, bursts_then_full_speed(64 * KiB, 29, 600), std::nullopt,
       std::nullopt},
      {"2.2 kB/s, a 4 KiB buffer", 4096, 4096, steady(2200), std::nullopt, std::nullopt},
      // (4 + 4 + 64) KiB at 2.18 kB/s.
      {"never read, a 4 KiB buffer", 4096, 4096, steady(0), 33.5, 34.5},
      // Its fill of 125 KiB taken, counted the lead ahead, then that fill
      // and a slice behind: (125 - 64 + 125 + 64) KiB at 2.18 kB/s.
      {"never read, a default buffer", 128000, 95232, steady(0), 118, 120.5},
      // Read 100 KiB at once, then nothing: short once the rule cuts it.
      {"100 KiB, then nothing", 128000, 95232,
       [](double) -> std::uint64_t { return 100 * KiB; }, 118, 121},
  };
  for (const auto& c : cases) {
    const Clock::time_point start{};
    WritePace pace(30s, kStall, start);
    StepReceiver receiver{.capacity = c.capacity};
    const std::uint64_t send_queue = 4 << 20;
    pace.begin_answer();
    pace.look({.sent = send_queue, .queued = send_queue, .window = std::nullopt}, start);
    std::optional<double> short_at;
    for (int tick = 1; tick <= 300 * 4 && !short_at; ++tick) {
      const double at = tick * 0.25;
      const std::uint64_t acknowledged = receiver.acknowledged();
      // The window it offered when it last opened it, then none (filled).
      const std::uint64_t window = tick == 1 ? c.window : 0;
      pace.look({.sent = acknowledged + send_queue, .queued = send_queue, .window = window, .write_waits = true,
                 .acked = acknowledged - std::min(acknowledged, window)},
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
      if (pace.behind_rule()) short_at = at;
      receiver.read_up_to(c.reader(at));
    }
    if (!c.short_from) {
      EXPECT_EQ(short_at, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(short_at.has_value()) << c.name;
    EXPECT_GE(*short_at, *c.short_from) << c.name;
    EXPECT_LE(*short_at, *c.short_by) << c.name;
  }
}

// A streamed answer parked for its next share: a client that took all it
// was sent is taking it for as long as it waits, whether or not it showed
// that it reads; one that has yet to take what was sent is judged as ever.
TEST(WritePace, AClientThatTookAllItWasSentIsTakingWhileItsAnswerWaits) {
  const Clock::time_point start{};
  WritePace pace(30s, kStall, start);
  // 1 MiB sent, of which 900 KiB taken; the client's window moved with its
  // reading.
  pace.look({.sent = 1 << 20, .queued = 100 * KiB, .window = 64 * KiB, .write_waits = true, .acked = 924 * KiB},
            start + 25ms);
  pace.look({.sent = 1 << 20, .queued = 0, .window = 128 * KiB, .write_waits = false, .acked = 1 << 20},
            start + 50ms);
  EXPECT_TRUE(pace.shows_reading());
  EXPECT_EQ(pace.taking_until(), Clock::time_point::max());
  // The next answer: 8 KiB, all of it in the client's buffer, never read.
  pace.begin_answer();
  pace.look({.sent = (1 << 20) + 8 * KiB, .queued = 0, .window = 120 * KiB, .write_waits = false,
             .acked = (1 << 20) + 8 * KiB},
            start + 10s);
  EXPECT_FALSE(pace.shows_reading());
  EXPECT_EQ(pace.taking_until(), Clock::time_point::max());
  // The next: 1 MiB, of which its 4 KiB buffer took 4 KiB.
  pace.begin_answer();
  const std::uint64_t sent = (2 << 20) + 8 * KiB;
  pace.look({.sent = sent, .queued = (1 << 20) - 4 * KiB, .window = 0, .write_waits = true,
             .acked = (1 << 20) + 12 * KiB},
            start + 20s);
  EXPECT_FALSE(pace.shows_reading());
  EXPECT_LE(pace.taking_until(), start + 20s + 200ms);
}

}  // namespace write_pace_test
}  // namespace marnivole
