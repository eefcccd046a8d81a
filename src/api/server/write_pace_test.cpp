// The write rule against clients whose systems acknowledge in steps: a small
// model of a receiver (a buffer of `capacity` bytes that the server always
// keeps full, whose window opens again only once `step` bytes of it are
// free, as a TCP receiver's does) read by a reader of a given pattern, looked
// at as the server looks at a connection (every 250 ms: what was
// acknowledged, the window offered).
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

// A receiver's system: what it acknowledged, what its reader took, and the
// window it offers (its free space when it last opened the window; 0 once
// the sender filled it).
struct Receiver {
  std::uint64_t capacity;
  std::uint64_t step;  // free bytes that open the window again
  std::uint64_t acknowledged = 0;
  std::uint64_t read = 0;
  std::uint64_t offered = 0;

  std::uint64_t unread() const { return acknowledged - read; }
  // The sender, which always has more, fills what the window allows.
  void fill() {
    offered = capacity - unread();
    acknowledged += offered;
    offered = 0;
  }
  // Its reader takes up to `bytes`; the window opens again (and is filled)
  // once enough is free.
  void take(std::uint64_t bytes) {
    read += std::min(bytes, unread());
    if (capacity - unread() >= step) fill();
  }
};

// How much a reader takes at a moment of its answer (seconds since it
// began): called every 250 ms.
using Reader = std::function<std::uint64_t(double seconds)>;

// Every `bytes` at each multiple of `every` seconds, for `for_seconds`; then
// everything, at full speed.
Reader steps_then_full_speed(std::uint64_t bytes, double every, double for_seconds) {
  return [=, next = every](double seconds) mutable -> std::uint64_t {
    if (seconds >= for_seconds) return ~std::uint64_t{0};
    if (seconds + 1e-9 < next) return 0;
    next += every;
    return bytes;
  };
}

Reader steady(double bytes_per_second) {
  return [=, owed = 0.0](double) mutable -> std::uint64_t {
    owed += bytes_per_second * 0.25;
    const auto whole = static_cast<std::uint64_t>(owed);
    owed -= static_cast<double>(whole);
    return whole;
  };
}

Reader nothing() {
  return [](double) -> std::uint64_t { return 0; };
}

// When the rule cuts the reader (seconds), or none within `seconds`.
std::optional<double> cut_at(Receiver receiver, Reader reader, double seconds, bool window_known = true) {
  const Clock::time_point start{};
  WritePace pace(30s, start);
  const std::uint64_t send_queue = 4 << 20;  // the server's side, always full
  receiver.offered = receiver.capacity;
  bool filled = false;
  for (int tick = 0; tick <= static_cast<int>(seconds * 4); ++tick) {
    const double now = tick * 0.25;
    const std::optional<std::uint64_t> window =
        window_known ? std::optional<std::uint64_t>(receiver.offered) : std::nullopt;
    const WritePace::Verdict verdict =
        pace.look({.sent = receiver.acknowledged + send_queue, .queued = send_queue, .window = window,
                   .write_waits = true},
                  start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now)));
    if (verdict.behind) return now;
    if (!filled) {
      receiver.fill();
      filled = true;
    }
    receiver.take(reader(now));
  }
  return std::nullopt;
}

TEST(WritePace, ReadersAtTheLeastRateAreKeptWhateverTheirSystemsSteps) {
  // Default loopback buffers: about 128 KiB, opened again once 96 KiB (or,
  // the worst, all of it) is free.
  const Receiver default_buffer{.capacity = 128 * KiB, .step = 96 * KiB};
  const Receiver whole_steps{.capacity = 128 * KiB, .step = 128 * KiB};
  const Receiver small_buffer{.capacity = 8 * KiB, .step = 4 * KiB};
  const struct {
    const char* name;
    Receiver receiver;
    Reader reader;
  } cases[] = {
      {"64 KiB every 29 s, then full speed", default_buffer, steps_then_full_speed(64 * KiB, 29, 180)},
      {"128 KiB every 58 s, then full speed", default_buffer, steps_then_full_speed(128 * KiB, 58, 180)},
      {"64 KiB every 29 s, whole steps", whole_steps, steps_then_full_speed(64 * KiB, 29, 180)},
      {"128 KiB every 58 s, whole steps", whole_steps, steps_then_full_speed(128 * KiB, 58, 180)},
      {"2.2 kB/s steadily", default_buffer, steady(2200)},
      {"2.2 kB/s steadily, a small buffer", small_buffer, steady(2200)},
      {"full speed", default_buffer, steps_then_full_speed(0, 1, 0)},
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
      // 8 KiB taken, then the pace's 64 KiB behind: (8 + 64) KiB at 2.18 kB/s.
      {"a 4 KiB receive buffer, never read", {.capacity = 8 * KiB, .step = 4 * KiB}, nothing(), 33, 35},
      // (128 + 64) KiB at 2.18 kB/s.
      {"a default buffer, never read", {.capacity = 128 * KiB, .step = 96 * KiB}, nothing(), 89, 91},
      // Ahead of the pace by some 300 KiB when it stops: that, less the
      // window and the lead, is its credit: the pace catches up 120 s later.
      {"4 kB/s for 100 s, then nothing", {.capacity = 128 * KiB, .step = 96 * KiB},
       [](double seconds) -> std::uint64_t { return seconds < 100 ? 1000 : 0; }, 210, 230},
      // (8 + 64) KiB at the 1.2 kB/s by which the pace outruns it.
      {"1 kB/s", {.capacity = 8 * KiB, .step = 4 * KiB}, steady(1000), 55, 65},
  };
  for (const auto& c : cases) {
    const std::optional<double> cut = cut_at(c.receiver, c.reader, 600);
    ASSERT_TRUE(cut.has_value()) << c.name;
    EXPECT_GE(*cut, c.earliest) << c.name;
    EXPECT_LE(*cut, c.latest) << c.name;
  }
}

// Where the system does not say what window it offers, none is counted:
// what the client's system took counts for kPaceLead ahead at most.
TEST(WritePace, WithoutTheWindowTakenAheadCountsForTheLeadOnly) {
  const Receiver default_buffer{.capacity = 128 * KiB, .step = 96 * KiB};
  const std::optional<double> cut = cut_at(default_buffer, nothing(), 600, /*window_known=*/false);
  ASSERT_TRUE(cut.has_value());
  // (128 - 64) KiB counted, the pace 64 KiB past it: 64 KiB at 2.18 kB/s.
  EXPECT_NEAR(*cut, 60, 1);
}

// A kept connection's next answer: its pace starts when it is ready, not
// when the connection opened, unless the client still owes the one before.
TEST(WritePace, ALaterAnswersPaceStartsWhenItIsReady) {
  const Clock::time_point start{};
  for (const bool owed : {false, true}) {
    WritePace pace(30s, start);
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

}  // namespace write_pace_test
}  // namespace marnivole
