// StoreError: the backend-neutral error of the store layer.
//
// A store error is a plain value: one of 16 variants (index 0 to 15, fixed
// order), its payload, and a display text built from a fixed English
// template. It carries no error code; codes are attached where an error
// leaves the system (the store bridges).
//
// Payloads, in placeholder order:
//   VectorDimensionMismatch          expected, actual (unsigned)
//   CursorOutOfRange                 requested cursor, latest sequence (signed)
//   CursorRegresses                  stored cursor, requested cursor (signed)
//   RestoredSequenceInvalid          namespace (quoted), sequence (signed)
//   RestoredEventIdDuplicated        event id (quoted), namespace (quoted)
//   EventIdNamespaceCollision        event id, owning namespace, request
//                                    namespace (all quoted)
//   RestoredProjectionKeyDuplicated  key (quoted), namespace (quoted)
//   InvalidRecoveryIdentifier        which identifier (its fixed label)
//   InvalidEntityEventPayload        detail (plain)
//   UnsupportedEntityEventOperation  operation (quoted, case unchanged)
//   Backend                          backend name, backend message (plain)
// The other variants have no payload. Texts are in `text1()`..`text3()` in
// placeholder order, numbers in `first()`/`second()` (signed payloads are
// stored as their two's complement bit pattern; read them with
// `signed_first()`/`signed_second()`).
//
// Thread-safety: plain value type; owns all its texts.
#ifndef MARNIVOLE_STORE_STORE_ERROR_H_
#define MARNIVOLE_STORE_STORE_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace marnivole {

enum class StoreErrorKind : std::uint8_t {
  EmptyNamespace = 0,
  EmptyGraphRecordId = 1,
  VectorDimensionMismatch = 2,
  NonFiniteVector = 3,
  ZeroVectorCosine = 4,
  CursorOutOfRange = 5,
  CursorRegresses = 6,
  RestoredSequenceInvalid = 7,
  RestoredEventIdDuplicated = 8,
  EventIdNamespaceCollision = 9,
  RestoredProjectionKeyDuplicated = 10,
  InvalidRecoveryIdentifier = 11,
  InvalidRecoveryBatchLimit = 12,
  InvalidEntityEventPayload = 13,
  UnsupportedEntityEventOperation = 14,
  Backend = 15,
};

inline constexpr int kStoreErrorKindCount = 16;

// The identifier named by `InvalidRecoveryIdentifier`.
enum class RecoveryIdentifier : std::uint8_t {
  Namespace = 0,           // "namespace"
  Consumer = 1,            // "consumer"
  ProjectionNamespace = 2, // "projection namespace"
  ProjectionKey = 3,       // "projection key"
};

// The fixed label of an identifier, as shown in the display text.
std::string_view recovery_identifier_label(RecoveryIdentifier identifier) noexcept;

class StoreError {
 public:
  // One factory per variant, named after it.
  static StoreError EmptyNamespace() { return StoreError(StoreErrorKind::EmptyNamespace); }
  static StoreError EmptyGraphRecordId() { return StoreError(StoreErrorKind::EmptyGraphRecordId); }
  static StoreError VectorDimensionMismatch(std::uint64_t expected, std::uint64_t actual);
  static StoreError NonFiniteVector() { return StoreError(StoreErrorKind::NonFiniteVector); }
  static StoreError ZeroVectorCosine() { return StoreError(StoreErrorKind::ZeroVectorCosine); }
  static StoreError CursorOutOfRange(std::int64_t requested, std::int64_t latest);
  static StoreError CursorRegresses(std::int64_t stored, std::int64_t requested);
  static StoreError RestoredSequenceInvalid(std::string namespace_name, std::int64_t seq);
  static StoreError RestoredEventIdDuplicated(std::string event_id, std::string namespace_name);
  static StoreError EventIdNamespaceCollision(std::string event_id, std::string owner_namespace,
                                              std::string request_namespace);
  static StoreError RestoredProjectionKeyDuplicated(std::string key, std::string namespace_name);
  static StoreError InvalidRecoveryIdentifier(RecoveryIdentifier identifier);
  static StoreError InvalidRecoveryBatchLimit() { return StoreError(StoreErrorKind::InvalidRecoveryBatchLimit); }
  static StoreError InvalidEntityEventPayload(std::string detail);
  static StoreError UnsupportedEntityEventOperation(std::string operation);
  static StoreError Backend(std::string backend, std::string message);

  StoreErrorKind kind() const noexcept { return kind_; }
  // Variant index, 0 to 15.
  int index() const noexcept { return static_cast<int>(kind_); }
  // The display text: the variant's template with its payload filled in.
  std::string display() const;

  // Payloads (empty / zero where the variant has none).
  const std::string& text1() const noexcept { return text1_; }
  const std::string& text2() const noexcept { return text2_; }
  const std::string& text3() const noexcept { return text3_; }
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  std::int64_t signed_first() const noexcept { return static_cast<std::int64_t>(first_); }
  std::int64_t signed_second() const noexcept { return static_cast<std::int64_t>(second_); }
  // The identifier of an `InvalidRecoveryIdentifier`.
  RecoveryIdentifier identifier() const noexcept { return static_cast<RecoveryIdentifier>(first_); }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  explicit StoreError(StoreErrorKind kind) noexcept : kind_(kind) {}

  StoreErrorKind kind_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::string text1_;
  std::string text2_;
  std::string text3_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORE_ERROR_H_
