// Join arrival: one token's arrival at one join node of a run.
//
// Join bookkeeping. A run keeps an ordered list of join node ids; join i owns
// counter i of `join_outstanding` and bit i of every signed 64-bit join mask.
// Bit i of a token's mask is set while the token is still expected at join i;
// counter i counts the tokens still expected there. The bit of join index j
// is 1 << j for j < 64 (bit 63 is the sign bit) and no bit for j >= 64.
//
// Counter adjustment (`adjust_runtime_join_counters`, shared with successor
// planning): a mask that is 0 or negative as a signed value adjusts nothing,
// so a mask with bit 63 set adjusts no counter, not even those of its other
// bits. Otherwise every set bit i (0..62) with a counter entry moves counter i
// by the step (+1 or -1); bits without an entry are skipped. A result below 0
// becomes 0 (so any adjusted negative counter becomes 0), and raising the
// largest signed 64-bit value leaves it there.
//
// The arrival clears the join's bit from the arriving token's mask (lowering
// the join's counter when the bit was set), appends the token to the join's
// waiters and reads the join's remaining counter. Without merge the arrival
// is released at once. With merge the join waits while its counter is not 0;
// at 0 every waiter's expectations are withdrawn, the waiters collapse into
// one token carrying the AND of their masks (expected again at each join all
// of them still had to reach), named after the first waiter, and released.
//
// `arrive_at_runtime_join` applies one arrival in place, to the run's
// counters and the join's waiter list, so that a caller folding many
// arrivals into one frontier copies neither per arrival;
// `apply_runtime_join_arrival` answers the same on copies of the request's.
// Neither can fail. The `_from_str` entry point reads
// a RuntimeJoinArrivalRequest from JSON text and writes the RuntimeJoinArrival
// as compact JSON; its only failures are the JSON reader's.
//
// Thread-safety: pure functions; no shared state.
#ifndef MARNIVOLE_RUNTIME_JOIN_ARRIVAL_H_
#define MARNIVOLE_RUNTIME_JOIN_ARRIVAL_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {

struct JsonRecordDescription;

// The mask bit of join index `join_index`; 0 for an index of 64 or more.
constexpr std::int64_t runtime_join_bit(std::uint64_t join_index) noexcept {
  return join_index < 64 ? static_cast<std::int64_t>(std::uint64_t{1} << join_index) : 0;
}

// Moves the counters of the joins in `mask` by `step` (+1 or -1), by the rule
// in the file comment.
void adjust_runtime_join_counters(std::span<std::int64_t> counters, std::int64_t mask, int step) noexcept;

// A token waiting at a join (or released past it).
struct RuntimeJoinWaiter {
  std::int64_t join_mask = 0;
  std::string token_id;
  std::optional<std::string> parent_token_id;

  friend bool operator==(const RuntimeJoinWaiter&, const RuntimeJoinWaiter&) = default;
};

struct RuntimeJoinArrivalRequest {
  std::uint64_t join_index = 0;
  std::vector<std::int64_t> join_outstanding;
  std::vector<RuntimeJoinWaiter> waiters;  // already waiting, oldest first
  RuntimeJoinWaiter arrival;               // with the mask it carried on arrival
  bool merge = false;

  friend bool operator==(const RuntimeJoinArrivalRequest&, const RuntimeJoinArrivalRequest&) = default;
};

struct RuntimeJoinArrival {
  std::vector<std::int64_t> join_outstanding;  // same length as the request's
  std::vector<RuntimeJoinWaiter> waiters;      // this join's waiters afterwards
  std::optional<RuntimeJoinWaiter> released;   // the token that continues, if any
  std::uint64_t collapsed_work_items = 0;      // tokens merged away
  std::int64_t outstanding = 0;                // this join's counter afterwards

  friend bool operator==(const RuntimeJoinArrival&, const RuntimeJoinArrival&) = default;
};

// JSON forms of the records above (runtime record rules, json_record.h).
const JsonRecordDescription& json_description(std::type_identity<RuntimeJoinWaiter>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeJoinArrivalRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeJoinArrival>);

// What an arrival answers besides the counters and waiters it changes.
struct RuntimeJoinRelease {
  std::optional<RuntimeJoinWaiter> released;
  std::uint64_t collapsed_work_items = 0;
  std::int64_t outstanding = 0;
};

// `counters` and `waiters` (the join's, oldest first) become the answer's
// join_outstanding and waiters.
RuntimeJoinRelease arrive_at_runtime_join(std::vector<std::int64_t>& counters, std::vector<RuntimeJoinWaiter>& waiters,
                                          std::uint64_t join_index, RuntimeJoinWaiter arrival, bool merge);

RuntimeJoinArrival apply_runtime_join_arrival(const RuntimeJoinArrivalRequest& request);

// The answer as compact JSON: {"join_outstanding":[..],"waiters":[..],
// "released":{..}|null,"collapsed_work_items":n,"outstanding":n}; a waiter is
// {"join_mask":n,"token_id":"..","parent_token_id":".."|null}.
std::string runtime_join_arrival_json(const RuntimeJoinArrival& arrival);

std::expected<std::string, JsonError> apply_runtime_join_arrival_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_JOIN_ARRIVAL_H_
