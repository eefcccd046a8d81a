// Times the service registry operations on a SQLite store for
// bench/service_registry.py.
//
//   service_registry_bench fill DIR N S   creates DIR/store.db whose
//                                         "workflow" log holds N events: one
//                                         declaration of each of S services
//                                         (definition, "service.enabled",
//                                         "service.degraded"), then lifecycle
//                                         events ("service.healthy" and
//                                         "service.degraded" in turn) spread
//                                         over the services; every row written
//   service_registry_bench time DIR R     on a filled store: R times each of
//                                         a declaration of s0, the events view
//                                         of s0, a heartbeat of s0, and a
//                                         repair of every service, then the
//                                         fold alone over the log read once
// `time` prints one JSON object of mean nanoseconds per operation:
// {"declare": ..., "events": ..., "heartbeat": ..., "repair_all": ..., "fold": ...}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "api/services/service_routes.h"
#include "contracts/random_uuid.h"
#include "json/json_reader.h"
#include "store-sqlite/core/store.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_registry.h"
#include "workflow/services/service_transaction.h"

namespace {

using namespace marnivole;
using Clock = std::chrono::steady_clock;

// Base time of the filled log. Being fixed, it gives every fill the same timestamps: the setup
// events share it, and lifecycle event i gets kTs + i.
constexpr std::uint64_t kTs = 1'700'000'000'000;

// std::exit does not unwind the stack, so a store open in the caller is not destroyed. Since this
// does not return, callers can use the checked value right after the test.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "service_registry_bench: %s\n", message.c_str());
  std::exit(1);
}

SqliteStore open_store(const std::string& dir) {
  auto store = SqliteStore::open(dir + "/store.db");
  if (!store) fail(store.error().display());
  return std::move(*store);
}

// Every capability check passes (the bench times the operations).
constexpr auto allow_all_checks = [](std::string_view, std::span<const std::string_view>) { return true; };
// A non-const copy of the constexpr lambda, the one object handed to every route call here.
auto allow_all = allow_all_checks;

// Builds the request in memory, so the route functions are called directly, with no socket or HTTP
// parsing in the times. The principal is an empty object, which is enough because allow_all
// ignores its arguments.
ApiEffectRequest request(std::string method, std::string path, std::string body = "") {
  return ApiEffectRequest{.method = std::move(method), .path = std::move(path), .body = std::move(body),
                          .principal = JsonValue(JsonObject())};
}

// Appends the whole log in one transaction, then has the repair route write the services' rows
// from it. With N = 10 and S = 2, the first loop writes 6 events and the second tops them up with
// 4.
void fill(const std::string& dir, long events, long services) {
  SqliteStore store = open_store(dir);
  auto new_uuid = [] { return uuid_v4(); };
  auto filled = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<int> {
    // Counts appended events over both loops, so the second one stops at the requested total
    // whatever the first wrote.
    long written = 0;
    auto append = [&](const ServiceNode& node) -> DatabaseResult<void> {
      auto seq = append_service_node(uow, node, new_uuid);
      if (!seq) return std::unexpected(std::move(seq.error()));
      ++written;
      return {};
    };
    // Runs in full even when N is below 3 * S; the log then holds 3 * S events and the second loop
    // adds none.
    for (long s = 0; s < services; ++s) {
      ServiceDeclareInput input{.service_id = "s" + std::to_string(s), .target_ref = "wf"};
      const std::string& id = input.service_id;
      // The three nodes are built left to right before the first is appended, and the list lives
      // until the loop ends, so the reference stays valid.
      for (const ServiceNode& node :
           {service_definition_node(input, kTs, new_uuid),
            service_event_node(id, "service.enabled", parse_json(R"({"enabled":true,"autostart":false})").value(), kTs,
                               new_uuid),
            service_event_node(id, "service.degraded", parse_json(R"({"health_status":"degraded"})").value(), kTs,
                               new_uuid)}) {
        // The error leaves through the callback's result instead of fail, so the transaction sees
        // it and the message is printed after it has ended.
        if (auto ok = append(node); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    // The bound is on written, not on i, which starts at 0 here and picks the service, the health
    // and the time.
    for (long i = 0; written < events; ++i) {
      const std::string id = "s" + std::to_string(i % services);
      // Health flips once per round over the services. With S = 2, events 0 and 1 are healthy, 2
      // and 3 degraded. As setup left each service degraded, each lifecycle event changes its
      // service's health.
      const bool healthy = (i / services) % 2 == 0;
      const ServiceNode node =
          service_event_node(id, healthy ? "service.healthy" : "service.degraded", JsonValue(JsonObject()),
                             kTs + static_cast<std::uint64_t>(i), new_uuid);
      if (auto ok = append(node); !ok) return std::unexpected(std::move(ok.error()));
    }
    return 0;
  });
  if (!filled) fail(filled.error().display());
  // The view holds a plain pointer, so the store must outlive it. The repair comes after the
  // transaction and reads the finished log.
  const ServiceRouteServices services_view{.store = &store};
  const ApiEffectResponse repaired =
      repair_service_projections_effect(services_view, request("POST", "/api/workflow/services/repair"),
                                        ServiceRepairRoute{}, allow_all);
  if (repaired.status != 200) fail(repaired.body);
}

// Reads the clock once before and once after all repeats, so its cost is spread over them: 5
// repeats in 1000 ns give 200. Whatever the operation does, checks included, is part of the mean.
template <class F>
double mean_ns(long repeats, F&& operation) {
  const auto start = Clock::now();
  for (long i = 0; i < repeats; ++i) operation();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         static_cast<double>(repeats);
}

// Runs inside the timed lambdas, where it adds one integer comparison. A failed answer ends the
// program, so no mean is printed for operations that did not work.
void expect_ok(const ApiEffectResponse& answer) {
  if (answer.status != 200) fail(answer.body);
}

// The phases share one store and run in the order of the printed keys, so whatever an earlier
// phase writes is there for the later ones. Moving a phase can change what the others measure.
void time_operations(const std::string& dir, long repeats) {
  SqliteStore store = open_store(dir);
  const ServiceRouteServices services{.store = &store};
  // The fill already declared s0, so each round is a repeated declaration with the same body, not
  // the creation of a service.
  const double declare = mean_ns(repeats, [&] {
    expect_ok(declare_service_effect(services,
                                     request("POST", "/api/workflow/services",
                                             R"({"service_id":"s0","target_ref":"wf"})"),
                                     allow_all));
  });
  const double events = mean_ns(repeats, [&] {
    expect_ok(service_read_effect(services, request("GET", "/api/workflow/services/s0/events"),
                                  ServiceRead{.kind = ServiceRead::Kind::kEvents, .service_id = "s0"}, allow_all));
  });
  const double heartbeat = mean_ns(repeats, [&] {
    expect_ok(service_heartbeat_effect(services, request("POST", "/api/workflow/services/s0/heartbeat",
                                                         R"({"instance_id":"i1"})"),
                                       "s0", allow_all));
  });
  const double repair_all = mean_ns(repeats, [&] {
    expect_ok(repair_service_projections_effect(services, request("POST", "/api/workflow/services/repair"),
                                                ServiceRepairRoute{}, allow_all));
  });
  // The fold alone, over the events read once.
  auto replayed = store.run(service_history_replay());
  // The replay was read outside mean_ns, so the fold's time holds no database work.
  if (!replayed) fail(replayed.error().display());
  // Folds the same events each round; only success is tested and the values are dropped.
  const double fold = mean_ns(repeats, [&] {
    if (!service_projection_values(*replayed)) fail("fold failed");
  });
  std::printf("{\"declare\": %.0f, \"events\": %.0f, \"heartbeat\": %.0f, \"repair_all\": %.0f, \"fold\": %.0f}\n",
              declare, events, heartbeat, repair_all, fold);
}

}  // namespace

// Exits with 0 on success, 1 through fail and 2 on a usage error. The argument count includes the
// program name, hence 5 for fill and 4 for time.
int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "fill") {
    fill(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "time") {
    time_operations(argv[2], std::atol(argv[3]));
    return 0;
  }
  std::fprintf(stderr, "usage: service_registry_bench fill DIR N S | time DIR R\n");
  return 2;
}
