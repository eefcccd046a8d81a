#include "contracts/contract_error.h"

#include <array>

namespace marnivole {

namespace {

constexpr std::array<std::string_view, kContractErrorKindCount> kCodes = {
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

}  // namespace

std::string_view contract_error_code(ContractErrorKind kind) noexcept {
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string_view ContractError::code() const noexcept { return contract_error_code(kind_); }

ContractError ContractError::InvalidJson(JsonError error) {
  ContractError e(ContractErrorKind::InvalidJson, error.to_string());
  e.json_error_ = std::move(error);
  return e;
}

ContractError ContractError::MetadataFilterLogicalClausesType(std::string operator_string, std::string type_name) {
  return ContractError(ContractErrorKind::MetadataFilterLogicalClausesType, std::move(type_name),
                       std::move(operator_string));
}

ContractError ContractError::MetadataFilterUnsupportedOperator(std::string operator_string) {
  return ContractError(ContractErrorKind::MetadataFilterUnsupportedOperator, std::string(),
                       std::move(operator_string));
}

ContractError ContractError::MetadataFilterWhereType(std::string type_name) {
  return ContractError(ContractErrorKind::MetadataFilterWhereType, std::move(type_name));
}

ContractError ContractError::ShortIdUnknown(std::string short_id) {
  return ContractError(ContractErrorKind::ShortIdUnknown, std::move(short_id));
}

ContractError ContractError::EventTypeUnsupported(std::string event_type) {
  return ContractError(ContractErrorKind::EventTypeUnsupported, std::move(event_type));
}

ContractError ContractError::WorkflowTopologyStringArray(std::string key) {
  return ContractError(ContractErrorKind::WorkflowTopologyStringArray, std::move(key));
}

ContractError ContractError::WorkflowTopologyStringType(std::string key) {
  return ContractError(ContractErrorKind::WorkflowTopologyStringType, std::move(key));
}

std::string ContractError::display() const {
  switch (kind_) {
    case ContractErrorKind::InvalidJson:
      return "invalid JSON contract payload: " + text_;
    case ContractErrorKind::MetadataFilterLogicalClausesType: {
      std::string out = "logical operator ";
      push_quote_debug(out, operator_string_);
      out += " requires an iterable clause list, got ";
      out += text_;
      return out;
    }
    case ContractErrorKind::MetadataFilterUnsupportedOperator: {
      std::string out = "Unsupported where operator: ";
      push_quote_debug(out, operator_string_);
      return out;
    }
    case ContractErrorKind::EvidenceDigestObject:
      return "evidence-pack digest must be a JSON object";
    case ContractErrorKind::MetadataFilterRequestType:
      return "metadata-filter request must be a JSON object";
    case ContractErrorKind::MetadataFilterMetadataMissing:
      return "metadata-filter request requires metadata";
    case ContractErrorKind::MetadataFilterMetadataType:
      return "metadata-filter metadata must be a JSON object";
    case ContractErrorKind::ShortIdRequestType:
      return "short-id request must be a JSON object";
    case ContractErrorKind::ShortIdStateInvalid:
      return "short-id request has an invalid state";
    case ContractErrorKind::ShortIdInvalid:
      return "Only <sid>… is accepted in id fields.";
    case ContractErrorKind::StateUpdateRequestType:
      return "state-update request must be a JSON object";
    case ContractErrorKind::StateUpdateStateType:
      return "state-update state must be a JSON object";
    case ContractErrorKind::StateUpdateItemType:
      return "state-update item must be a two-item array";
    case ContractErrorKind::StateUpdatePayloadType:
      return "state-update payload must be a JSON object";
    case ContractErrorKind::StateUpdateTargetType:
      return "state-update append target must be a list";
    case ContractErrorKind::StateUpdateConflict:
      return "Either update or state_update can be used";
    case ContractErrorKind::EventEnvelopeType:
      return "event envelope must be a JSON object";
    case ContractErrorKind::EventTypeMissing:
      return "event envelope requires string type";
    case ContractErrorKind::EventEntityType:
      return "event envelope requires a JSON object entity";
    case ContractErrorKind::EventEntityIdMissing:
      return "event envelope entity requires string id";
    case ContractErrorKind::EventSeqInvalid:
      return "event envelope requires positive integer event_seq";
    case ContractErrorKind::EventSequenceOrder:
      return "event replay sequence must be strictly increasing";
    case ContractErrorKind::EventReplayEventsMissing:
      return "event replay request requires an events array";
    case ContractErrorKind::WorkflowTopologyRequestType:
      return "workflow topology request must be a JSON object";
    case ContractErrorKind::WorkflowTopologyEdgesType:
      return "workflow topology request requires edge pairs";
    case ContractErrorKind::MetadataFilterWhereType:
      return std::string("where must be a dict or None, got ") + text_ + "";
    case ContractErrorKind::ShortIdUnknown:
      return std::string("Unknown short id '") + text_ + "' for this run.";
    case ContractErrorKind::EventTypeUnsupported:
      return std::string("unsupported entity event type: ") + text_ + "";
    case ContractErrorKind::WorkflowTopologyStringArray:
      return std::string("workflow topology request requires string array ") + text_ + "";
    case ContractErrorKind::WorkflowTopologyStringType:
      return std::string("workflow topology request requires string ") + text_ + "";
  }
  return std::string();
}

}  // namespace marnivole
