// StoreError: the backend-neutral error of the store layer.
//
// A store error is a plain value: one of 16 variants (index 0 to 15, fixed
// order), its payload, and a display text built from a fixed English
// template. It carries no error code; codes are attached where an error
// leaves the system (the store bridges). Follows the error pattern of
// json/error_text.h.
//
//  #  variant                          payload                              text
//  0  EmptyNamespace                   -                                    "namespace must not be empty"
//  1  EmptyGraphRecordId               -                                    "graph record id must not be empty"
//  2  VectorDimensionMismatch          expected, actual (u64)               "vector dimension mismatch: expected {}, got {}"
//  3  NonFiniteVector                  -                                    "vector contains a non-finite value"
//  4  ZeroVectorCosine                 -                                    "cosine distance is undefined for a zero vector"
//  5  CursorOutOfRange                 requested, latest (i64)              "replay cursor {} exceeds latest event sequence {}"
//  6  CursorRegresses                  stored, requested (i64)              "replay cursor cannot regress from {} to {}"
//  7  RestoredSequenceInvalid          namespace, seq (i64)                 "restored event sequence for namespace {:?} must be positive and strictly increasing; got {}"
//  8  RestoredEventIdDuplicated        event id, namespace                  "restored event id {:?} is duplicated in namespace {:?}"
//  9  EventIdNamespaceCollision        event id, owner, request namespace   "event id {:?} belongs to namespace {:?}, not {:?}"
// 10  RestoredProjectionKeyDuplicated  key, namespace                       "restored named projection key {:?} is duplicated in namespace {:?}"
// 11  InvalidRecoveryIdentifier        which identifier                     "{label} must not be empty or contain a NUL byte"
// 12  InvalidRecoveryBatchLimit        -                                    "recovery batch limit must be positive"
// 13  InvalidEntityEventPayload        detail                               "invalid entity event payload: {}"
// 14  UnsupportedEntityEventOperation  operation (case unchanged)           "unsupported entity event operation {:?}"
// 15  Backend                          backend name, backend message        "{} store failure: {}"
//
// Thread-safety: plain value type; owns all its texts.
#ifndef MARNIVOLE_STORE_STORE_ERROR_H_
#define MARNIVOLE_STORE_STORE_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/error_text.h"

namespace marnivole {

// The identifier named by `InvalidRecoveryIdentifier`.
enum class RecoveryIdentifier : std::uint8_t {
  Namespace = 0,           // "namespace"
  Consumer = 1,            // "consumer"
  ProjectionNamespace = 2, // "projection namespace"
  ProjectionKey = 3,       // "projection key"
};

// The fixed label of an identifier, as shown in the display text.
std::string_view recovery_identifier_label(RecoveryIdentifier identifier) noexcept;

struct StoreErrorVariants {
  struct EmptyNamespace {
    bool operator==(const EmptyNamespace&) const = default;
  };
  struct EmptyGraphRecordId {
    bool operator==(const EmptyGraphRecordId&) const = default;
  };
  struct VectorDimensionMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const VectorDimensionMismatch&) const = default;
  };
  struct NonFiniteVector {
    bool operator==(const NonFiniteVector&) const = default;
  };
  struct ZeroVectorCosine {
    bool operator==(const ZeroVectorCosine&) const = default;
  };
  struct CursorOutOfRange {
    std::int64_t requested = 0;
    std::int64_t latest = 0;
    bool operator==(const CursorOutOfRange&) const = default;
  };
  struct CursorRegresses {
    std::int64_t stored = 0;
    std::int64_t requested = 0;
    bool operator==(const CursorRegresses&) const = default;
  };
  struct RestoredSequenceInvalid {
    std::string namespace_name;
    std::int64_t seq = 0;
    bool operator==(const RestoredSequenceInvalid&) const = default;
  };
  struct RestoredEventIdDuplicated {
    std::string event_id;
    std::string namespace_name;
    bool operator==(const RestoredEventIdDuplicated&) const = default;
  };
  struct EventIdNamespaceCollision {
    std::string event_id;
    std::string owner_namespace;
    std::string request_namespace;
    bool operator==(const EventIdNamespaceCollision&) const = default;
  };
  struct RestoredProjectionKeyDuplicated {
    std::string key;
    std::string namespace_name;
    bool operator==(const RestoredProjectionKeyDuplicated&) const = default;
  };
  struct InvalidRecoveryIdentifier {
    RecoveryIdentifier identifier = RecoveryIdentifier::Namespace;
    bool operator==(const InvalidRecoveryIdentifier&) const = default;
  };
  struct InvalidRecoveryBatchLimit {
    bool operator==(const InvalidRecoveryBatchLimit&) const = default;
  };
  struct InvalidEntityEventPayload {
    std::string detail;
    bool operator==(const InvalidEntityEventPayload&) const = default;
  };
  struct UnsupportedEntityEventOperation {
    std::string operation;
    bool operator==(const UnsupportedEntityEventOperation&) const = default;
  };
  struct Backend {
    std::string backend;
    std::string message;
    bool operator==(const Backend&) const = default;
  };
  using Payload = std::variant<EmptyNamespace, EmptyGraphRecordId, VectorDimensionMismatch, NonFiniteVector,
                               ZeroVectorCosine, CursorOutOfRange, CursorRegresses, RestoredSequenceInvalid,
                               RestoredEventIdDuplicated, EventIdNamespaceCollision, RestoredProjectionKeyDuplicated,
                               InvalidRecoveryIdentifier, InvalidRecoveryBatchLimit, InvalidEntityEventPayload,
                               UnsupportedEntityEventOperation, Backend>;
};

class StoreError : public ErrorValue<StoreErrorVariants> {
 public:
  using ErrorValue::ErrorValue;

  // The display text: the variant's template with its payload filled in.
  std::string display() const;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORE_ERROR_H_
