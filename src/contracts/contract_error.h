// ContractError: the one error type of the contract functions.
//
// A contract error is a value: one of 30 variants (index 0 to 29, fixed
// order), each with a fixed English display template, an optional payload
// and a fixed code "MARNIVOLE_CONTRACT_...". The Python module raises it as
// an exception carrying the display text and the code; which exception class
// is chosen there, by kind or index.
//
// Payloads: `InvalidJson` holds the JSON reader's error (its text, with the
// position suffix, fills the template); variants 5, 11, 20, 27, 29 hold a
// text shown unchanged; 7 holds an operator string shown in the quoted debug
// form (quote_debug.h); 6 holds both an operator string and a type name.
//
// Thread-safety: plain value type.
#ifndef MARNIVOLE_CONTRACTS_CONTRACT_ERROR_H_
#define MARNIVOLE_CONTRACTS_CONTRACT_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_reader.h"
#include "json/quote_debug.h"

namespace marnivole {

enum class ContractErrorKind : std::uint8_t {
  InvalidJson = 0,
  EvidenceDigestObject = 1,
  MetadataFilterRequestType = 2,
  MetadataFilterMetadataMissing = 3,
  MetadataFilterMetadataType = 4,
  MetadataFilterWhereType = 5,
  MetadataFilterLogicalClausesType = 6,
  MetadataFilterUnsupportedOperator = 7,
  ShortIdRequestType = 8,
  ShortIdStateInvalid = 9,
  ShortIdInvalid = 10,
  ShortIdUnknown = 11,
  StateUpdateRequestType = 12,
  StateUpdateStateType = 13,
  StateUpdateItemType = 14,
  StateUpdatePayloadType = 15,
  StateUpdateTargetType = 16,
  StateUpdateConflict = 17,
  EventEnvelopeType = 18,
  EventTypeMissing = 19,
  EventTypeUnsupported = 20,
  EventEntityType = 21,
  EventEntityIdMissing = 22,
  EventSeqInvalid = 23,
  EventSequenceOrder = 24,
  EventReplayEventsMissing = 25,
  WorkflowTopologyRequestType = 26,
  WorkflowTopologyStringArray = 27,
  WorkflowTopologyEdgesType = 28,
  WorkflowTopologyStringType = 29,
};

inline constexpr int kContractErrorKindCount = 30;

class ContractError {
 public:
  explicit ContractError(ContractErrorKind kind) noexcept : kind_(kind) {}

  // One factory per variant, named after it.
  static ContractError InvalidJson(JsonError error);
  static ContractError EvidenceDigestObject() { return ContractError(ContractErrorKind::EvidenceDigestObject); }
  static ContractError MetadataFilterRequestType() { return ContractError(ContractErrorKind::MetadataFilterRequestType); }
  static ContractError MetadataFilterMetadataMissing() { return ContractError(ContractErrorKind::MetadataFilterMetadataMissing); }
  static ContractError MetadataFilterMetadataType() { return ContractError(ContractErrorKind::MetadataFilterMetadataType); }
  static ContractError MetadataFilterWhereType(std::string type_name);
  static ContractError MetadataFilterLogicalClausesType(std::string operator_string, std::string type_name);
  static ContractError MetadataFilterUnsupportedOperator(std::string operator_string);
  static ContractError ShortIdRequestType() { return ContractError(ContractErrorKind::ShortIdRequestType); }
  static ContractError ShortIdStateInvalid() { return ContractError(ContractErrorKind::ShortIdStateInvalid); }
  static ContractError ShortIdInvalid() { return ContractError(ContractErrorKind::ShortIdInvalid); }
  static ContractError ShortIdUnknown(std::string short_id);
  static ContractError StateUpdateRequestType() { return ContractError(ContractErrorKind::StateUpdateRequestType); }
  static ContractError StateUpdateStateType() { return ContractError(ContractErrorKind::StateUpdateStateType); }
  static ContractError StateUpdateItemType() { return ContractError(ContractErrorKind::StateUpdateItemType); }
  static ContractError StateUpdatePayloadType() { return ContractError(ContractErrorKind::StateUpdatePayloadType); }
  static ContractError StateUpdateTargetType() { return ContractError(ContractErrorKind::StateUpdateTargetType); }
  static ContractError StateUpdateConflict() { return ContractError(ContractErrorKind::StateUpdateConflict); }
  static ContractError EventEnvelopeType() { return ContractError(ContractErrorKind::EventEnvelopeType); }
  static ContractError EventTypeMissing() { return ContractError(ContractErrorKind::EventTypeMissing); }
  static ContractError EventTypeUnsupported(std::string event_type);
  static ContractError EventEntityType() { return ContractError(ContractErrorKind::EventEntityType); }
  static ContractError EventEntityIdMissing() { return ContractError(ContractErrorKind::EventEntityIdMissing); }
  static ContractError EventSeqInvalid() { return ContractError(ContractErrorKind::EventSeqInvalid); }
  static ContractError EventSequenceOrder() { return ContractError(ContractErrorKind::EventSequenceOrder); }
  static ContractError EventReplayEventsMissing() { return ContractError(ContractErrorKind::EventReplayEventsMissing); }
  static ContractError WorkflowTopologyRequestType() { return ContractError(ContractErrorKind::WorkflowTopologyRequestType); }
  static ContractError WorkflowTopologyStringArray(std::string key);
  static ContractError WorkflowTopologyEdgesType() { return ContractError(ContractErrorKind::WorkflowTopologyEdgesType); }
  static ContractError WorkflowTopologyStringType(std::string key);

  ContractErrorKind kind() const noexcept { return kind_; }
  // Variant index, 0 to 29.
  int index() const noexcept { return static_cast<int>(kind_); }
  // "MARNIVOLE_CONTRACT_..." of the variant.
  std::string_view code() const noexcept;
  // The display text: the variant's template with its payload filled in.
  std::string display() const;

  // Payloads (empty when the variant has none).
  const std::string& text() const noexcept { return text_; }
  const std::string& operator_string() const noexcept { return operator_string_; }
  // The reader's error of an `InvalidJson`; nullptr for other variants.
  const JsonError* json_error() const noexcept { return json_error_ ? &*json_error_ : nullptr; }

  friend bool operator==(const ContractError&, const ContractError&) = default;

 private:
  ContractError(ContractErrorKind kind, std::string text, std::string operator_string = {}) noexcept
      : kind_(kind), text_(std::move(text)), operator_string_(std::move(operator_string)) {}

  ContractErrorKind kind_;
  std::string text_;
  std::string operator_string_;
  std::optional<JsonError> json_error_;
};

// Code of a variant.
std::string_view contract_error_code(ContractErrorKind kind) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_CONTRACT_ERROR_H_
