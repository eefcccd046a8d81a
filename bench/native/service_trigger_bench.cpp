// Times the service trigger on a SQLite store for bench/bench_service_trigger.py.
//
//   service_trigger_bench time DIR R   on a store filled by
//                                      `service_registry_bench fill` (idle
//                                      "workflow" services s0, s1, ...):
//                                      a taken trigger of each of s0 .. s{R-1}
//                                      (a run admitted each time: queue count,
//                                      plan read, run, run event, lane
//                                      message, three service events, two
//                                      full replays, the fold and the row
//                                      write), then R triggers of s0 held
//                                      back by its active child run
// Prints one JSON object of mean nanoseconds per trigger:
// {"taken": ..., "held": ..., "events": N} (N: events in "workflow" after).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "api/services/service_routes.h"
#include "store-sqlite/core/store.h"
#include "workflow/services/service_transaction.h"

namespace {

using namespace marnivole;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "service_trigger_bench: %s\n", message.c_str());
  std::exit(1);
}

constexpr auto allow_all = [](std::string_view, std::span<const std::string_view>) { return true; };

ApiEffectResponse trigger(const ServiceRouteServices& services, const std::string& service_id) {
  auto check = allow_all;
  return trigger_service_effect(services,
                                ApiEffectRequest{.method = "POST",
                                                 .path = "/api/workflow/services/" + service_id + "/trigger",
                                                 .body = R"({"trigger_type":"restart"})",
                                                 .principal = JsonValue(JsonObject())},
                                service_id, std::uint64_t{1} << 40, check);
}

double nanos_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void time_triggers(const std::string& dir, long repeats) {
  auto opened = SqliteStore::open(dir + "/store.db");
  if (!opened) fail(opened.error().display());
  SqliteStore store = std::move(*opened);
  const ServiceRouteServices services{.store = &store};

  auto start = Clock::now();
  for (long i = 0; i < repeats; ++i) {
    const ApiEffectResponse answer = trigger(services, "s" + std::to_string(i));
    if (answer.status != 200 || answer.body.find("\"current_child_run_id\":null") != std::string::npos) {
      fail("not taken: " + answer.body);
    }
  }
  const double taken = nanos_since(start) / static_cast<double>(repeats);

  start = Clock::now();
  for (long i = 0; i < repeats; ++i) {
    if (trigger(services, "s0").status != 200) fail("held trigger failed");
  }
  const double held = nanos_since(start) / static_cast<double>(repeats);

  auto events = store.run(service_history_replay());
  if (!events) fail(events.error().display());
  std::printf("{\"taken\": %.0f, \"held\": %.0f, \"events\": %zu}\n", taken, held, events->size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "time") {
    time_triggers(argv[2], std::atol(argv[3]));
    return 0;
  }
  std::fprintf(stderr, "usage: service_trigger_bench time DIR R\n");
  return 2;
}
