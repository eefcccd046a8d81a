#include "api/runs/runtime_claim.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "api/routes/route_errors.h"
#include "api/runs/worker_check.h"
#include "json/error_text.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_control_rules.h"
#include "store/run_records.h"
#include "workflow/runs/runtime_requests.h"
#include "workflow/runs/runtime_start.h"

namespace marnivole {
namespace {

// What became of one leased message: handed out, retired (its run has a
// cancel request), or found to be poison (the error that makes it so).
struct Retired {};
struct Poison {
  DatabaseError error;
};
using LeaseOutcome = std::variant<RuntimeClaimedWork, Retired, Poison>;

bool is_true(const JsonValue* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// Sets key in place when present, else appends it.
void stamp(JsonValue& payload, std::string_view key, JsonValue value) {
  if (JsonObject* object = payload.if_object()) object->insert_or_assign(std::string(key), std::move(value));
}

// The message is taken over only when it is handed out.
DatabaseResult<LeaseOutcome> hand_out(UnitOfWork& uow, ProjectedLaneMessage& message, std::string_view claimed_by) {
  const DatabaseBackend backend = uow.backend();
  auto payload = parse_json(message.payload_json.value_or("{}"));
  if (!payload) return LeaseOutcome(Poison{DatabaseError(backend, DatabaseError::InvalidPayload{payload.error().to_string()})});
  std::string run_id = message.run_id.value_or("");
  auto run = uow.run(store_op::GetServerRun{run_id});
  if (!run) return std::unexpected(std::move(run.error()));
  if (*run && (*run)->cancel_requested) {
    auto retired = uow.run(store_op::UpdateProjectedLaneMessageStatus{message.message_id, "cancelled", std::nullopt});
    if (!retired) return std::unexpected(std::move(retired.error()));
    return LeaseOutcome(Retired{});
  }
  const bool run_execute = message.msg_type == kRunExecuteMessageType;
  std::int64_t expected_event_seq = 0;
  if (run_execute && !is_true(payload->find("runtime_started"))) {
    auto start = reduced_runtime_start(*payload, run_id);
    if (!start) {
      return LeaseOutcome(Poison{DatabaseError(backend, DatabaseError::RecordedRuntime{std::move(start.error())})});
    }
    // The run row just read and the check's reduction stand for the
    // recording's own: nothing is written in between.
    store_op::ApplyRecordedRuntimeTransition record{std::move(start->transition), false};
    record.run_row = &*run;
    record.first_reduction = &start->first_reduction;
    // A start refused for what it holds or names (its id recorded already
    // with another payload, a run of another identity, a seq the run has
    // moved past, a text or an index row the database cannot hold) is
    // refused at every claim: the savepoint undoes what the recording wrote,
    // and the message is poison like one the reducer refuses.
    auto started = in_savepoint(uow, [&] { return uow.run(record); });
    if (!started) {
      if (refuses_transition(started.error())) return LeaseOutcome(Poison{std::move(started.error())});
      return std::unexpected(std::move(started.error()));
    }
    expected_event_seq = started->event_seq;
  } else {
    const JsonValue* seq = payload->find("expected_event_seq");
    std::optional<std::int64_t> value = seq != nullptr ? seq->get_i64() : std::nullopt;
    if (!value) {
      return LeaseOutcome(Poison{recorded_runtime_conflict(
          backend, error_text("continuation lane message {} lacks expected_event_seq", {Quoted{message.message_id}}))});
    }
    expected_event_seq = *value;
  }
  stamp(*payload, "expected_event_seq", JsonValue(expected_event_seq));
  if (run_execute) stamp(*payload, "runtime_started", JsonValue(true));
  if (auto written = uow.run(store_op::UpdateProjectedLaneMessagePayload{.message_id = message.message_id,
                                                                        .payload_json = compact_json(*payload)});
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return LeaseOutcome(
      runtime_claimed_work(std::move(message), claimed_by, std::move(run_id), std::move(*payload), expected_event_seq));
}

DatabaseResult<void> dead_letter(UnitOfWork& uow, const ProjectedLaneMessage& message, std::string_view claimed_by,
                                 const DatabaseError& error) {
  JsonObject reason;
  reason.insert_or_assign("reason", error.display());
  return uow.run(store_op::DeadLetterProjectedLaneMessage{message.message_id, std::string(claimed_by),
                                                          compact_json(JsonValue(std::move(reason)))});
}

}  // namespace

DatabaseResult<std::vector<RuntimeClaimedWork>> claim_runtime_work_in(UnitOfWork& uow, std::string_view claimed_by,
                                                                     std::uint64_t limit, std::int64_t lease_seconds,
                                                                     const std::optional<std::string>& run_id,
                                                                     std::uint64_t answer_bytes) {
  std::vector<RuntimeClaimedWork> work;
  const std::uint64_t per_item = kClaimItemOverheadBytes + claimed_by.size();
  std::uint64_t answered = 0;
  // A dead-lettered message leaves the claimable set, so each round leases
  // only fresh messages and the loop ends. A round leases no more messages
  // than the bytes left could hold.
  for (std::uint64_t wanted = limit; wanted > 0 && answered < answer_bytes;) {
    const LaneClaimByteBudget budget{.bytes = answer_bytes - answered, .per_message = per_item};
    LaneMessageClaimFilter filter = inbox_claim_filter(kRuntimeLaneNamespace, kRuntimeLaneInbox, claimed_by,
                                                       std::min(wanted, budget.bytes / per_item + 1), lease_seconds);
    filter.run_id = run_id;
    filter.byte_budget = budget;
    auto leased = uow.run(store_op::ClaimProjectedLaneMessages{std::move(filter)});
    if (!leased) return std::unexpected(std::move(leased.error()));
    std::uint64_t poisoned = 0;
    for (ProjectedLaneMessage& message : *leased) {
      const std::uint64_t bytes = lane_claim_bytes(message) + per_item;
      auto outcome = hand_out(uow, message, claimed_by);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (auto* item = std::get_if<RuntimeClaimedWork>(&*outcome)) {
        work.push_back(std::move(*item));
        answered += bytes;
      } else if (auto* poison = std::get_if<Poison>(&*outcome)) {
        if (auto done = dead_letter(uow, message, claimed_by, poison->error); !done) {
          return std::unexpected(std::move(done.error()));
        }
        ++poisoned;
      }
    }
    wanted = poisoned;
  }
  return work;
}

ApiEffectResponse runtime_claim_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                       std::int64_t max_lease_seconds) {
  if (auto refused = require_worker_role(request.principal)) return std::move(*refused);
  auto claim = read_runtime_request<RuntimeClaimRequest>(request.body);
  if (!claim) return invalid_request_effect(claim.error());
  if (auto refused = claim_request_refusal(*claim, max_lease_seconds)) return invalid_request_effect(*refused);
  if (auto refused = require_own_claimant(request, claim->claimed_by)) return std::move(*refused);
  auto work = store.transaction([&](UnitOfWork& uow) {
    return claim_runtime_work_in(uow, claim->claimed_by, claim->limit, claim_lease_seconds(*claim, max_lease_seconds),
                                 claim->run_id, kClaimAnswerBytes);
  });
  if (!work) {
    return worker_conflict_effect("MARNIVOLE_RUNTIME_CLAIM_CONFLICT", work.error(), kClaimDatabaseFailureMessage);
  }
  return json_text_effect(200, claimed_work_answer_text(*work));
}

}  // namespace marnivole
