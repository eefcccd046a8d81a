/*
 * Gives each contract error its fixed code and its English text. Both follow from the variant the
 * error holds: code() uses the variant's index to look into a table, and display() visits the
 * payload and lets the overload for that type build the text. The table depends on the order of
 * the variants, the visitor only on their types. A new variant therefore needs an entry at the
 * matching place in the table and an overload in the visitor.
 */
#include "contracts/contract_error.h"

#include <array>

namespace marnivole {
namespace {

using E = ContractError;

// Entry i is the code of the alternative with index i in Payload, so both lists must keep the same
// order: ShortIdUnknown has index 11 and finds its code at kCodes[11]. The array takes its length
// from the variant. One entry too many does not compile, but a forgotten one does: the array is
// then filled up with an empty view at its end, and the codes behind the gap belong to the wrong
// variants.
constexpr std::array<std::string_view, std::variant_size_v<E::Payload>> kCodes = {
    "MARNIVOLE_CONTRACT_INVALID_JSON",
    "MARNIVOLE_CONTRACT_EVIDENCE_DIGEST_OBJECT",
    "MARNIVOLE_CONTRACT_METADATA_FILTER_REQUEST_TYPE",
    "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_MISSING",
    "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_TYPE",
    "MARNIVOLE_CONTRACT_METADATA_FILTER_WHERE_TYPE",
    "MARNIVOLE_CONTRACT_METADATA_FILTER_LOGICAL_CLAUSES_TYPE",
    "MARNIVOLE_CONTRACT_METADATA_FILTER_UNSUPPORTED_OPERATOR",
    "MARNIVOLE_CONTRACT_SHORT_ID_REQUEST_TYPE",
    "MARNIVOLE_CONTRACT_SHORT_ID_STATE_INVALID",
    "MARNIVOLE_CONTRACT_SHORT_ID_INVALID",
    "MARNIVOLE_CONTRACT_SHORT_ID_UNKNOWN",
    "MARNIVOLE_CONTRACT_STATE_UPDATE_REQUEST_TYPE",
    "MARNIVOLE_CONTRACT_STATE_UPDATE_STATE_TYPE",
    "MARNIVOLE_CONTRACT_STATE_UPDATE_ITEM_TYPE",
    "MARNIVOLE_CONTRACT_STATE_UPDATE_PAYLOAD_TYPE",
    "MARNIVOLE_CONTRACT_STATE_UPDATE_TARGET_TYPE",
    "MARNIVOLE_CONTRACT_STATE_UPDATE_CONFLICT",
    "MARNIVOLE_CONTRACT_EVENT_ENVELOPE_TYPE",
    "MARNIVOLE_CONTRACT_EVENT_TYPE_MISSING",
    "MARNIVOLE_CONTRACT_EVENT_TYPE_UNSUPPORTED",
    "MARNIVOLE_CONTRACT_EVENT_ENTITY_TYPE",
    "MARNIVOLE_CONTRACT_EVENT_ENTITY_ID_MISSING",
    "MARNIVOLE_CONTRACT_EVENT_SEQ_INVALID",
    "MARNIVOLE_CONTRACT_EVENT_SEQUENCE_ORDER",
    "MARNIVOLE_CONTRACT_EVENT_REPLAY_EVENTS_MISSING",
    "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_REQUEST_TYPE",
    "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_STRING_ARRAY",
    "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_EDGES_TYPE",
    "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_STRING_TYPE",
};

// std::visit must be able to call this for every alternative, so a variant without an overload is
// a compile error. All overloads return std::string, because a visit needs one common result type.
struct DisplayVisitor {
  std::string operator()(const E::InvalidJson& v) const {
    return error_text("invalid JSON contract payload: {}", {v.error.to_string()});
  }
  std::string operator()(const E::EvidenceDigestObject&) const { return "evidence-pack digest must be a JSON object"; }
  std::string operator()(const E::MetadataFilterRequestType&) const {
    return "metadata-filter request must be a JSON object";
  }
  std::string operator()(const E::MetadataFilterMetadataMissing&) const {
    return "metadata-filter request requires metadata";
  }
  std::string operator()(const E::MetadataFilterMetadataType&) const {
    return "metadata-filter metadata must be a JSON object";
  }
  std::string operator()(const E::MetadataFilterWhereType& v) const {
    return error_text("where must be a dict or None, got {}", {v.type_name});
  }
  // Only the operator goes through Quoted, which adds the double quotes and escapes; the type name
  // is inserted plain. "$and" and "int" give: logical operator "$and" requires an iterable clause
  // list, got int.
  std::string operator()(const E::MetadataFilterLogicalClausesType& v) const {
    return error_text("logical operator {} requires an iterable clause list, got {}",
                      {Quoted{v.operator_string}, v.type_name});
  }
  std::string operator()(const E::MetadataFilterUnsupportedOperator& v) const {
    return error_text("Unsupported where operator: {}", {Quoted{v.operator_string}});
  }
  std::string operator()(const E::ShortIdRequestType&) const { return "short-id request must be a JSON object"; }
  std::string operator()(const E::ShortIdStateInvalid&) const { return "short-id request has an invalid state"; }
  // Fixed text: "<sid>" and the ellipsis are part of the message, not places to fill in.
  std::string operator()(const E::ShortIdInvalid&) const { return "Only <sid>… is accepted in id fields."; }
  // The single quotes belong to the template, unlike the double quotes that Quoted produces
  // elsewhere.
  std::string operator()(const E::ShortIdUnknown& v) const {
    return error_text("Unknown short id '{}' for this run.", {v.short_id});
  }
  std::string operator()(const E::StateUpdateRequestType&) const {
    return "state-update request must be a JSON object";
  }
  std::string operator()(const E::StateUpdateStateType&) const { return "state-update state must be a JSON object"; }
  std::string operator()(const E::StateUpdateItemType&) const { return "state-update item must be a two-item array"; }
  std::string operator()(const E::StateUpdatePayloadType&) const {
    return "state-update payload must be a JSON object";
  }
  std::string operator()(const E::StateUpdateTargetType&) const { return "state-update append target must be a list"; }
  std::string operator()(const E::StateUpdateConflict&) const { return "Either update or state_update can be used"; }
  std::string operator()(const E::EventEnvelopeType&) const { return "event envelope must be a JSON object"; }
  std::string operator()(const E::EventTypeMissing&) const { return "event envelope requires string type"; }
  std::string operator()(const E::EventTypeUnsupported& v) const {
    return error_text("unsupported entity event type: {}", {v.event_type});
  }
  std::string operator()(const E::EventEntityType&) const { return "event envelope requires a JSON object entity"; }
  std::string operator()(const E::EventEntityIdMissing&) const { return "event envelope entity requires string id"; }
  std::string operator()(const E::EventSeqInvalid&) const {
    return "event envelope requires positive integer event_seq";
  }
  std::string operator()(const E::EventSequenceOrder&) const {
    return "event replay sequence must be strictly increasing";
  }
  std::string operator()(const E::EventReplayEventsMissing&) const {
    return "event replay request requires an events array";
  }
  std::string operator()(const E::WorkflowTopologyRequestType&) const {
    return "workflow topology request must be a JSON object";
  }
  // The key is the request field that failed the check, such as node_ids.
  std::string operator()(const E::WorkflowTopologyStringArray& v) const {
    return error_text("workflow topology request requires string array {}", {v.key});
  }
  std::string operator()(const E::WorkflowTopologyEdgesType&) const {
    return "workflow topology request requires edge pairs";
  }
  std::string operator()(const E::WorkflowTopologyStringType& v) const {
    return error_text("workflow topology request requires string {}", {v.key});
  }
};

}  // namespace

// The index needs no range check, as the table is exactly as long as the variant. The view points
// at a string literal and so stays valid after the error is gone.
std::string_view ContractError::code() const noexcept { return kCodes[static_cast<std::size_t>(index())]; }

// Builds a new string on each call; nothing is cached in the error.
std::string ContractError::display() const { return std::visit(DisplayVisitor{}, payload()); }

}  // namespace marnivole
