// JSON forms of the scheduler tick: reading the request, writing the tick.
#include <algorithm>

#include "json/json_record.h"
#include "runtime/scheduler_tick.h"

namespace marnivole {

// The function-local static is built once, on the first call, even when threads race for it, and
// the returned reference stays valid until program exit. The two descriptions below work alike.
const JsonRecordDescription& json_description(std::type_identity<RuntimeSchedulerToken>) {
  using R = RuntimeSchedulerToken;
  static const JsonRecordDescription d = json_struct<R>("RuntimeSchedulerToken", {
      json_required<&R::node_id>("node_id"),
      json_required<&R::join_mask>("join_mask"),
      json_required<&R::token_id>("token_id"),
      json_optional<&R::parent_token_id>("parent_token_id"),
  });
  return d;
}

// pending and cancelling may be left out and then keep the struct's initial values, an empty list
// and false; inflight and max_workers must be given.
const JsonRecordDescription& json_description(std::type_identity<RuntimeSchedulerTickRequest>) {
  using R = RuntimeSchedulerTickRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeSchedulerTickRequest", {
      json_defaulted<&R::pending>("pending"),
      json_required<&R::inflight>("inflight"),
      json_required<&R::max_workers>("max_workers"),
      json_defaulted<&R::cancelling>("cancelling"),
  });
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeSchedulerTick>) {
  using R = RuntimeSchedulerTick;
  static const JsonRecordDescription d = json_struct<R>("RuntimeSchedulerTick", {
      json_required<&R::dispatch>("dispatch"),
      json_required<&R::pending>("pending"),
      json_required<&R::should_drain>("should_drain"),
      json_required<&R::cancellation_complete>("cancellation_complete"),
  });
  return d;
}

std::string runtime_scheduler_tick_json(const RuntimeSchedulerTick& tick) {
  std::string out;
  out.reserve(128);
  push_record_text(out, tick);
  return out;
}

// Reads, ticks and writes in that order; a reader error goes back to the caller before a tick is
// made.
std::expected<std::string, JsonError> tick_runtime_scheduler_from_str(std::string_view text) {
  auto request = record_from_text<RuntimeSchedulerTickRequest>(text);
  if (!request) return std::unexpected(std::move(request.error()));
  // The answer is about as long as the request (it repeats its texts).
  std::string out;
  // A 40-byte request reserves 128 bytes and a 5000-byte one 5000; the reserve spares regrowth and
  // sets no limit.
  out.reserve(std::max<std::size_t>(128, text.size()));
  // The move picks the consuming overload, so the tokens are moved into the tick and not copied;
  // request must not be read after this.
  push_record_text(out, tick_runtime_scheduler(std::move(*request)));
  return out;
}

}  // namespace marnivole
