// JSON forms of join arrival: reading the request, writing the answer.
#include <algorithm>

#include "json/json_record.h"
#include "runtime/join_arrival.h"

namespace marnivole {

// The static is built on the first call, which the language makes safe across threads, and later
// calls return the same object.
const JsonRecordDescription& json_description(std::type_identity<RuntimeJoinWaiter>) {
  using R = RuntimeJoinWaiter;
  static const JsonRecordDescription d = json_struct<R>("RuntimeJoinWaiter", {
      json_required<&R::join_mask>("join_mask"),
      json_required<&R::token_id>("token_id"),
      json_optional<&R::parent_token_id>("parent_token_id"),
  });
  return d;
}

// waiters may be left out, as for the first arrival at a join; join_index, join_outstanding and
// arrival may not.
const JsonRecordDescription& json_description(std::type_identity<RuntimeJoinArrivalRequest>) {
  using R = RuntimeJoinArrivalRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeJoinArrivalRequest", {
      json_required<&R::join_index>("join_index"),
      json_required<&R::join_outstanding>("join_outstanding"),
      json_defaulted<&R::waiters>("waiters"),
      json_required<&R::arrival>("arrival"),
      json_defaulted<&R::merge>("merge"),
  });
  return d;
}

// An answer in which the join still waits has no released token and writes that key as null.
const JsonRecordDescription& json_description(std::type_identity<RuntimeJoinArrival>) {
  using R = RuntimeJoinArrival;
  static const JsonRecordDescription d = json_struct<R>("RuntimeJoinArrival", {
      json_required<&R::join_outstanding>("join_outstanding"),
      json_required<&R::waiters>("waiters"),
      json_optional<&R::released>("released"),
      json_required<&R::collapsed_work_items>("collapsed_work_items"),
      json_required<&R::outstanding>("outstanding"),
  });
  return d;
}

std::string runtime_join_arrival_json(const RuntimeJoinArrival& arrival) {
  std::string out;
  // A starting capacity only; a longer answer makes the string grow.
  out.reserve(128);
  push_record_text(out, arrival);
  return out;
}

std::expected<std::string, JsonError> apply_runtime_join_arrival_from_str(std::string_view text) {
  auto request = record_from_text<RuntimeJoinArrivalRequest>(text);
  if (!request) return std::unexpected(std::move(request.error()));
  // The answer is about as long as the request (it repeats its texts).
  std::string out;
  // The floor of 128 helps short requests, whose answer can be longer than they are: it spells out
  // keys and nulls that the request may omit.
  out.reserve(std::max<std::size_t>(128, text.size()));
  // The temporary answer lives until the end of this statement, long enough to be written.
  push_record_text(out, apply_runtime_join_arrival(*request));
  return out;
}

}  // namespace marnivole
