// Scheduler tick: one tick of the runtime's token scheduler.
//
// Splits the pending tokens into those to dispatch now and those that keep
// waiting, by the launch rule of the dispatch decision (dispatch_decisions.h)
// with the number of pending tokens as the pending count: the first
// `capacity` tokens are dispatched, the rest stay pending, both in the
// caller's order. Tokens are copied unchanged; duplicates stay separate.
// A cancelling run dispatches nothing, drains while work is in flight and has
// finished cancelling when nothing is in flight or pending.
//
// `tick_runtime_scheduler` cannot fail. `tick_runtime_scheduler_from_str`
// reads a RuntimeSchedulerTickRequest from JSON text and writes the tick as
// compact JSON; its only failures are the JSON reader's.
//
// Thread-safety: pure functions; no shared state.
#ifndef MARNIVOLE_RUNTIME_SCHEDULER_TICK_H_
#define MARNIVOLE_RUNTIME_SCHEDULER_TICK_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {

struct JsonRecordDescription;

struct RuntimeSchedulerToken {
  std::string node_id;
  std::int64_t join_mask = 0;
  std::string token_id;
  std::optional<std::string> parent_token_id;

  friend bool operator==(const RuntimeSchedulerToken&, const RuntimeSchedulerToken&) = default;
};

struct RuntimeSchedulerTickRequest {
  std::vector<RuntimeSchedulerToken> pending;
  std::uint64_t inflight = 0;
  std::int64_t max_workers = 0;
  bool cancelling = false;

  friend bool operator==(const RuntimeSchedulerTickRequest&, const RuntimeSchedulerTickRequest&) = default;
};

struct RuntimeSchedulerTick {
  std::vector<RuntimeSchedulerToken> dispatch;
  std::vector<RuntimeSchedulerToken> pending;
  bool should_drain = false;
  bool cancellation_complete = false;

  friend bool operator==(const RuntimeSchedulerTick&, const RuntimeSchedulerTick&) = default;
};

// JSON forms of the records above (runtime record rules, json_record.h).
const JsonRecordDescription& json_description(std::type_identity<RuntimeSchedulerToken>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeSchedulerTickRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeSchedulerTick>);

RuntimeSchedulerTick tick_runtime_scheduler(const RuntimeSchedulerTickRequest& request);
// Consumes the request's tokens instead of copying them.
RuntimeSchedulerTick tick_runtime_scheduler(RuntimeSchedulerTickRequest&& request);

// {"dispatch":[token..],"pending":[token..],"should_drain":b,"cancellation_complete":b};
// a token is {"node_id":..,"join_mask":..,"token_id":..,"parent_token_id":..|null}.
std::string runtime_scheduler_tick_json(const RuntimeSchedulerTick& tick);

std::expected<std::string, JsonError> tick_runtime_scheduler_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_SCHEDULER_TICK_H_
