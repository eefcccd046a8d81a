/*
 * Gives the JSON descriptions of the run requests and the checks made on them once they are read.
 * The descriptions say which keys a record has and how each is treated; rules about values or
 * about two fields together are left to the refusal functions. A refusal function returns the
 * message to answer with, or nullopt when the request may go on. claim_lease_seconds expects a
 * request that claim_request_refusal has let through, since it does not check the lease itself.
 */
#include "workflow/runs/runtime_requests.h"

#include <algorithm>

#include "json/error_text.h"
#include "json/unicode_text.h"
#include "runtime/built_transition_ids.h"

namespace marnivole {

std::string default_runtime_kind() { return "sync"; }

std::string default_runtime_priority_class() { return "foreground"; }

const JsonRecordDescription& json_description(std::type_identity<RuntimeSubmitRun>) {
  using R = RuntimeSubmitRun;
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // the returned reference stays valid. The same holds for the other descriptions here.
  static const JsonRecordDescription d = json_struct<R>("RuntimeSubmitRun", {
      json_optional<&R::run_id>("run_id"),
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_optional<&R::turn_node_id>("turn_node_id"),
      json_optional<&R::user_id>("user_id"),
      json_defaulted<&R::initial_state>("initial_state"),
      json_defaulted<&R::priority_class>("priority_class"),
      json_optional<&R::token_budget>("token_budget"),
      json_optional<&R::time_budget_ms>("time_budget_ms"),
      json_defaulted<&R::runtime_kind>("runtime_kind"),
      json_defaulted<&R::join_node_ids>("join_node_ids"),
      json_defaulted<&R::start_join_mask>("start_join_mask"),
      json_defaulted<&R::runtime_routes>("runtime_routes"),
      json_optional<&R::start_node_id>("start_node_id"),
      json_defaulted<&R::node_ops>("node_ops"),
  });
  return d;
}

namespace {

// An i64 that a record may leave out (nullopt) but never gives as null: a
// lease asked for is a number.
struct PresentI64Codec {
  static JsonReadResult read_text(JsonReader& reader, std::optional<std::int64_t>& out) {
    // emplace() gives out a value before the number is read, so a caller must go by the result and
    // not by whether out holds something. A null goes to the plain i64 codec and is not turned
    // into nullopt.
    return JsonCodec<std::int64_t>::read_text(reader, out.emplace());
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, std::optional<std::int64_t>& out) {
    return JsonCodec<std::int64_t>::read_value(value, path, out.emplace());
  }
  static void write_text(std::string& out, const std::optional<std::int64_t>& value) {
    // Writing can meet an empty optional, so it goes through the optional codec, unlike reading.
    JsonCodec<std::optional<std::int64_t>>::write_text(out, value);
  }
  static JsonValue write_value(const std::optional<std::int64_t>& value) {
    return JsonCodec<std::optional<std::int64_t>>::write_value(value);
  }
};

}  // namespace

const JsonRecordDescription& json_description(std::type_identity<RuntimeClaimRequest>) {
  using R = RuntimeClaimRequest;
  // lease_seconds is declared as defaulted with its own codec, which lets the key be left out
  // while a given value must still be a number.
  static const JsonRecordDescription d = json_struct<R>("RuntimeClaimRequest", {
      json_required<&R::claimed_by>("claimed_by"),
      json_field_as<JsonUsizeCodec, &R::limit>("limit", JsonFieldKind::kDefaulted),
      json_field_as<PresentI64Codec, &R::lease_seconds>("lease_seconds", JsonFieldKind::kDefaulted),
      json_optional<&R::run_id>("run_id"),
  });
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeWorkerResultRequest>) {
  using R = RuntimeWorkerResultRequest;
  // Both transition and effect are optional to the reader; that exactly one is present is checked
  // by worker_result_refusal.
  static const JsonRecordDescription d = json_struct<R>("RuntimeWorkerResultRequest", {
      json_required<&R::handoff>("handoff"),
      json_optional<&R::transition>("transition"),
      json_optional<&R::effect>("effect"),
  });
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeResumeRequest>) {
  using R = RuntimeResumeRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeResumeRequest", {
      json_required<&R::suspended_node_id>("suspended_node_id"),
      json_required<&R::suspended_token_id>("suspended_token_id"),
      json_defaulted<&R::client_result>("client_result"),
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_optional<&R::turn_node_id>("turn_node_id"),
  });
  return d;
}

std::optional<std::string_view> submit_run_refusal(const RuntimeSubmitRun& request) {
  // An id of white space only counts as missing. The trimming serves this test alone and leaves
  // the request's ids unchanged.
  if (trim_unicode_white_space(request.workflow_id).empty() ||
      trim_unicode_white_space(request.conversation_id).empty()) {
    return kSubmitRunRequiredMessage;
  }
  return std::nullopt;
}

std::optional<std::string> claim_request_refusal(const RuntimeClaimRequest& request, std::int64_t max_lease_seconds) {
  // Once this test is passed, a given lease is at least 1, so the next test has only the upper end
  // to check.
  if (trim_unicode_white_space(request.claimed_by).empty() || request.limit == 0 ||
      (request.lease_seconds && *request.lease_seconds <= 0)) {
    return std::string(kClaimRequestRequiredMessage);
  }
  // The limit itself is allowed: with a maximum of 60, a lease of 60 passes, 61 gets the message
  // naming the maximum, and 0 was refused above. That message is built at run time, which is why
  // this function returns a string and not a view.
  if (request.lease_seconds && *request.lease_seconds > max_lease_seconds) {
    return claim_lease_refusal_message(max_lease_seconds);
  }
  return std::nullopt;
}

std::int64_t claim_lease_seconds(const RuntimeClaimRequest& request, std::int64_t max_lease_seconds) {
  // A given lease is returned as it stands, without being cut to the maximum. Only the default is
  // limited, so a server whose maximum lies below the default grants its maximum.
  return request.lease_seconds.value_or(std::min(kDefaultClaimLeaseSeconds, max_lease_seconds));
}

std::string claim_lease_refusal_message(std::int64_t max_lease_seconds) {
  return error_text("lease_seconds must be at most {} (the longest lease this server grants)", {max_lease_seconds});
}

std::optional<std::string_view> worker_result_refusal(const RuntimeWorkerResultRequest& request) {
  // Equal flags mean both or neither are present, and either way there is no single result to
  // take.
  if (request.transition.has_value() == request.effect.has_value()) return kWorkerResultChoiceMessage;
  // From here exactly one of the two is set, so at most one of the id checks applies. Ids that
  // is_built_transition_id recognises are refused for effects and transitions alike, each with its
  // own message.
  if (request.effect && is_built_transition_id(request.effect->effect_id)) return kBuiltEffectIdMessage;
  if (request.transition && is_built_transition_id(request.transition->transition_id)) {
    return kBuiltTransitionIdMessage;
  }
  return std::nullopt;
}

}  // namespace marnivole
