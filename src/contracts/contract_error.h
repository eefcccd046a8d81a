// ContractError: the one error type of the contract functions.
//
// A contract error is a value: one of 30 variants (index 0 to 29, fixed
// order), each with a fixed English display template, its payload and a
// fixed code "MARNIVOLE_CONTRACT_..." (the variant's name in upper snake
// case). The Python module raises it as an exception carrying the display
// text and the code; which exception class is chosen there, by variant.
// Follows the error pattern of json/error_text.h.
//
//  #  variant                            payload            text
//  0  InvalidJson                        the reader's error "invalid JSON contract payload: {}"
//  1  EvidenceDigestObject               -                  "evidence-pack digest must be a JSON object"
//  2  MetadataFilterRequestType          -                  "metadata-filter request must be a JSON object"
//  3  MetadataFilterMetadataMissing      -                  "metadata-filter request requires metadata"
//  4  MetadataFilterMetadataType         -                  "metadata-filter metadata must be a JSON object"
//  5  MetadataFilterWhereType            type name          "where must be a dict or None, got {}"
//  6  MetadataFilterLogicalClausesType   operator, type name "logical operator {:?} requires an iterable clause list, got {}"
//  7  MetadataFilterUnsupportedOperator  operator           "Unsupported where operator: {:?}"
//  8  ShortIdRequestType                 -                  "short-id request must be a JSON object"
//  9  ShortIdStateInvalid                -                  "short-id request has an invalid state"
// 10  ShortIdInvalid                     -                  "Only <sid>… is accepted in id fields."
// 11  ShortIdUnknown                     short id           "Unknown short id '{}' for this run."
// 12  StateUpdateRequestType             -                  "state-update request must be a JSON object"
// 13  StateUpdateStateType               -                  "state-update state must be a JSON object"
// 14  StateUpdateItemType                -                  "state-update item must be a two-item array"
// 15  StateUpdatePayloadType             -                  "state-update payload must be a JSON object"
// 16  StateUpdateTargetType              -                  "state-update append target must be a list"
// 17  StateUpdateConflict                -                  "Either update or state_update can be used"
// 18  EventEnvelopeType                  -                  "event envelope must be a JSON object"
// 19  EventTypeMissing                   -                  "event envelope requires string type"
// 20  EventTypeUnsupported               event type         "unsupported entity event type: {}"
// 21  EventEntityType                    -                  "event envelope requires a JSON object entity"
// 22  EventEntityIdMissing               -                  "event envelope entity requires string id"
// 23  EventSeqInvalid                    -                  "event envelope requires positive integer event_seq"
// 24  EventSequenceOrder                 -                  "event replay sequence must be strictly increasing"
// 25  EventReplayEventsMissing           -                  "event replay request requires an events array"
// 26  WorkflowTopologyRequestType        -                  "workflow topology request must be a JSON object"
// 27  WorkflowTopologyStringArray        key                "workflow topology request requires string array {}"
// 28  WorkflowTopologyEdgesType          -                  "workflow topology request requires edge pairs"
// 29  WorkflowTopologyStringType         key                "workflow topology request requires string {}"
//
// InvalidJson shows the reader's error with its position suffix
// (JsonError::to_string()); {:?} is the quoted debug form of quote_debug.h.
//
// Thread-safety: plain value type.
#ifndef MARNIVOLE_CONTRACTS_CONTRACT_ERROR_H_
#define MARNIVOLE_CONTRACTS_CONTRACT_ERROR_H_

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/error_text.h"
#include "json/json_reader.h"

namespace marnivole {

struct ContractErrorVariants {
  struct InvalidJson {
    JsonError error;
    bool operator==(const InvalidJson&) const = default;
  };
  struct EvidenceDigestObject {
    bool operator==(const EvidenceDigestObject&) const = default;
  };
  struct MetadataFilterRequestType {
    bool operator==(const MetadataFilterRequestType&) const = default;
  };
  struct MetadataFilterMetadataMissing {
    bool operator==(const MetadataFilterMetadataMissing&) const = default;
  };
  struct MetadataFilterMetadataType {
    bool operator==(const MetadataFilterMetadataType&) const = default;
  };
  struct MetadataFilterWhereType {
    std::string type_name;
    bool operator==(const MetadataFilterWhereType&) const = default;
  };
  struct MetadataFilterLogicalClausesType {
    std::string operator_string;
    std::string type_name;
    bool operator==(const MetadataFilterLogicalClausesType&) const = default;
  };
  struct MetadataFilterUnsupportedOperator {
    std::string operator_string;
    bool operator==(const MetadataFilterUnsupportedOperator&) const = default;
  };
  struct ShortIdRequestType {
    bool operator==(const ShortIdRequestType&) const = default;
  };
  struct ShortIdStateInvalid {
    bool operator==(const ShortIdStateInvalid&) const = default;
  };
  struct ShortIdInvalid {
    bool operator==(const ShortIdInvalid&) const = default;
  };
  struct ShortIdUnknown {
    std::string short_id;
    bool operator==(const ShortIdUnknown&) const = default;
  };
  struct StateUpdateRequestType {
    bool operator==(const StateUpdateRequestType&) const = default;
  };
  struct StateUpdateStateType {
    bool operator==(const StateUpdateStateType&) const = default;
  };
  struct StateUpdateItemType {
    bool operator==(const StateUpdateItemType&) const = default;
  };
  struct StateUpdatePayloadType {
    bool operator==(const StateUpdatePayloadType&) const = default;
  };
  struct StateUpdateTargetType {
    bool operator==(const StateUpdateTargetType&) const = default;
  };
  struct StateUpdateConflict {
    bool operator==(const StateUpdateConflict&) const = default;
  };
  struct EventEnvelopeType {
    bool operator==(const EventEnvelopeType&) const = default;
  };
  struct EventTypeMissing {
    bool operator==(const EventTypeMissing&) const = default;
  };
  struct EventTypeUnsupported {
    std::string event_type;
    bool operator==(const EventTypeUnsupported&) const = default;
  };
  struct EventEntityType {
    bool operator==(const EventEntityType&) const = default;
  };
  struct EventEntityIdMissing {
    bool operator==(const EventEntityIdMissing&) const = default;
  };
  struct EventSeqInvalid {
    bool operator==(const EventSeqInvalid&) const = default;
  };
  struct EventSequenceOrder {
    bool operator==(const EventSequenceOrder&) const = default;
  };
  struct EventReplayEventsMissing {
    bool operator==(const EventReplayEventsMissing&) const = default;
  };
  struct WorkflowTopologyRequestType {
    bool operator==(const WorkflowTopologyRequestType&) const = default;
  };
  struct WorkflowTopologyStringArray {
    std::string key;
    bool operator==(const WorkflowTopologyStringArray&) const = default;
  };
  struct WorkflowTopologyEdgesType {
    bool operator==(const WorkflowTopologyEdgesType&) const = default;
  };
  struct WorkflowTopologyStringType {
    std::string key;
    bool operator==(const WorkflowTopologyStringType&) const = default;
  };
  using Payload = std::variant<InvalidJson, EvidenceDigestObject, MetadataFilterRequestType,
                               MetadataFilterMetadataMissing, MetadataFilterMetadataType, MetadataFilterWhereType,
                               MetadataFilterLogicalClausesType, MetadataFilterUnsupportedOperator,
                               ShortIdRequestType, ShortIdStateInvalid, ShortIdInvalid, ShortIdUnknown,
                               StateUpdateRequestType, StateUpdateStateType, StateUpdateItemType,
                               StateUpdatePayloadType, StateUpdateTargetType, StateUpdateConflict, EventEnvelopeType,
                               EventTypeMissing, EventTypeUnsupported, EventEntityType, EventEntityIdMissing,
                               EventSeqInvalid, EventSequenceOrder, EventReplayEventsMissing,
                               WorkflowTopologyRequestType, WorkflowTopologyStringArray, WorkflowTopologyEdgesType,
                               WorkflowTopologyStringType>;
};

class ContractError : public ErrorValue<ContractErrorVariants> {
 public:
  using ErrorValue::ErrorValue;

  // "MARNIVOLE_CONTRACT_..." of the variant.
  std::string_view code() const noexcept;
  // The display text: the variant's template with its payload filled in.
  std::string display() const;
};

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_CONTRACT_ERROR_H_
