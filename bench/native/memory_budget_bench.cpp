// Times the server's memory budget (api/budget/memory_budget.h) for
// bench/bench_memory_budget.py: what one operation costs as the waits and
// the shares it weighs grow.
//
//   memory_budget_bench waits N   a budget of 512 MiB with N waits: half
//                                 of them of N/2 clients each holding a
//                                 little and waiting for more than its part
//                                 leaves (held back by its client's part),
//                                 half of N/2 clients holding nothing,
//                                 waiting for room that a large share of
//                                 400 MiB holds (held back by room). Then,
//                                 timed each: a share that keeps a byte
//                                 less, a hold refused, a wait begun and
//                                 cancelled, an answer that stops and
//                                 starts being taken (each a call), and N/4
//                                 releases of the holders of the first kind
//                                 (their waits then wait for room)
//   memory_budget_bench take-back N
//                                 N shares of 50 clients, together holding
//                                 400 MiB, whose answers are not taken; a
//                                 wait for 400 MiB takes most of them back,
//                                 one by one
//   memory_budget_bench moving N  N shares of 50 clients, together holding
//                                 400 MiB, whose answers wait on their
//                                 clients; a wait for 400 MiB asks most of
//                                 them to move, one by one
// Prints one JSON object of nanoseconds per operation (per share taken
// back), the best of three runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/budget/memory_budget.h"

namespace {

using namespace marnivole;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLimit = 512 * kMiB;
constexpr int kRuns = 3;
constexpr int kCalls = 10000;  // calls of each operation, at most

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "memory_budget_bench: %s\n", message.c_str());
  std::exit(1);
}

double nanos_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Nanoseconds per call of `call(i)` for i from 0, `most` calls at most and
// as many as a second allows past the first ten (a slow budget is measured
// in bounded time).
template <class Call>
double per_call(int most, Call call) {
  const auto start = Clock::now();
  int calls = 0;
  while (calls < most && (calls < 10 || Clock::now() - start < std::chrono::seconds(1))) call(calls++);
  return nanos_since(start) / calls;
}

// A share of `client` that holds `bytes` at once, or waits for them.
std::shared_ptr<MemoryShare> holding(const std::shared_ptr<MemoryBudget>& budget, const std::string& client,
                                     std::size_t bytes) {
  auto share = request_share(budget, client);
  if (!share->hold(bytes)) fail("no room for a holder of " + std::to_string(bytes));
  return share;
}

std::shared_ptr<MemoryShare> waiting(const std::shared_ptr<MemoryBudget>& budget, const std::string& client,
                                     std::size_t bytes) {
  auto share = request_share(budget, client);
  if (share->hold(bytes)) fail("a wait was granted: " + client);
  budget->wait(*share, [] { fail("a wait was granted"); });
  return share;
}

struct WaitFigures {
  double keep = 0, hold = 0, wait = 0, taking = 0, release = 0;
};

WaitFigures time_waits(std::size_t count) {
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  std::vector<std::shared_ptr<MemoryShare>> shares;
  // The room that waits for: a large share of no client holds most of the
  // large shares' part.
  auto keeper = holding(budget, "keeper", kMiB);
  shares.push_back(holding(budget, "", 400 * kMiB));
  const std::size_t clients = count / 2;
  std::vector<std::shared_ptr<MemoryShare>> holders;
  for (std::size_t i = 0; i < clients; ++i) {
    const std::string client = "part" + std::to_string(i);
    holders.push_back(holding(budget, client, 32 * kMiB / clients));
    shares.push_back(waiting(budget, client, budget->client_part() + 1));
  }
  for (std::size_t i = 0; i < count - clients; ++i) {
    shares.push_back(waiting(budget, "room" + std::to_string(i), 100 * kMiB));
  }
  if (budget->waits() != count) fail("waits: " + std::to_string(budget->waits()));

  WaitFigures figures;
  figures.keep = per_call(kCalls, [&](int i) { keeper->keep(kMiB - static_cast<std::size_t>(i) - 1); });
  auto refused = request_share(budget, "refused");
  figures.hold = per_call(kCalls, [&](int) {
    if (refused->hold(200 * kMiB)) fail("a hold was granted");
  });
  auto cancelled = request_share(budget, "cancelled");
  figures.wait = per_call(kCalls, [&](int) {
    if (cancelled->hold(200 * kMiB)) fail("a hold was granted");
    budget->wait(*cancelled, [] { fail("a wait was granted"); });
    if (!budget->cancel(*cancelled)) fail("a wait was not cancelled");
  });
  figures.taking = per_call(kCalls, [&](int i) { holders.front()->set_taking(i % 2 == 1); });
  figures.release = per_call(static_cast<int>(count / 4), [&](int i) { holders[static_cast<std::size_t>(i)].reset(); });
  if (budget->waits() != count) fail("a wait was granted");
  budget->cancel_all();
  return figures;
}

// Nanoseconds per share a wait for 400 MiB calls back (told to give way,
// or asked to move), of `count` shares of 50 clients together holding
// 400 MiB, each made ready by `ready` to be called.
template <class Ready>
double time_calls_for_room(std::size_t count, Ready ready) {
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  int called = 0;
  std::vector<std::shared_ptr<MemoryShare>> shares;
  for (std::size_t i = 0; i < count; ++i) {
    auto share = holding(budget, "client" + std::to_string(i % 50), 400 * kMiB / count);
    ready(*share, [&called] { ++called; });
    shares.push_back(std::move(share));
  }
  auto wait = request_share(budget, "reader");
  if (wait->hold(400 * kMiB)) fail("the read was granted");
  const auto start = Clock::now();
  budget->wait(*wait, [] {});
  const double elapsed = nanos_since(start);
  if (called < static_cast<int>(count / 2)) fail("called only " + std::to_string(called));
  budget->cancel_all();
  return elapsed / called;
}

double time_take_back(std::size_t count) {
  return time_calls_for_room(count, [](MemoryShare& share, std::function<void()> call) {
    share.set_give_way(std::move(call));
    share.set_taking(false);
  });
}

double time_moving(std::size_t count) {
  return time_calls_for_room(count, [](MemoryShare& share, std::function<void()> call) {
    share.set_mover(std::move(call));
    share.hand_to_writer(share.reading());
    share.set_movable(/*writer=*/true, /*reader=*/false);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  const long count = argc == 3 ? std::atol(argv[2]) : 0;
  if (mode == "waits" && count >= 8) {
    WaitFigures best;
    for (int run = 0; run < kRuns; ++run) {
      const WaitFigures figures = time_waits(static_cast<std::size_t>(count));
      const auto least = [&](double& kept, double now) { kept = run == 0 ? now : std::min(kept, now); };
      least(best.keep, figures.keep);
      least(best.hold, figures.hold);
      least(best.wait, figures.wait);
      least(best.taking, figures.taking);
      least(best.release, figures.release);
    }
    std::printf("{\"keep\": %.0f, \"hold refused\": %.0f, \"wait and cancel\": %.0f, \"set_taking\": %.0f, "
                "\"release holder\": %.0f}\n",
                best.keep, best.hold, best.wait, best.taking, best.release);
    return 0;
  }
  for (const auto& [name, figure, time] : {std::tuple{"take-back", "take back", &time_take_back},
                                           std::tuple{"moving", "move", &time_moving}}) {
    if (mode != name || count < 100) continue;
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
      const double now = time(static_cast<std::size_t>(count));
      best = run == 0 ? now : std::min(best, now);
    }
    std::printf("{\"%s\": %.0f}\n", figure, best);
    return 0;
  }
  std::fprintf(stderr, "usage: memory_budget_bench waits N | take-back N | moving N\n");
  return 2;
}
