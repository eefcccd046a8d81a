/*
 * Turns a store error value into its English display text. `display` hands the stored variant to a
 * visitor, which picks the overload for the variant held and either returns a fixed sentence or
 * fills a template from the payload. One variant names an identifier by enum, and its text takes a
 * label from `recovery_identifier_label`, which other code can call too. Nothing here changes the
 * error or keeps state between calls.
 */
#include "store/store_error.h"

namespace marnivole {
namespace {

using E = StoreError;

// `std::visit` needs a call operator for every alternative of the payload variant, so a variant
// added without an overload here stops the build.
struct DisplayVisitor {
  std::string operator()(const E::EmptyNamespace&) const { return "namespace must not be empty"; }
  std::string operator()(const E::EmptyGraphRecordId&) const { return "graph record id must not be empty"; }
  std::string operator()(const E::VectorDimensionMismatch& v) const {
    return error_text("vector dimension mismatch: expected {}, got {}", {v.expected, v.actual});
  }
  std::string operator()(const E::NonFiniteVector&) const { return "vector contains a non-finite value"; }
  std::string operator()(const E::ZeroVectorCosine&) const { return "cosine distance is undefined for a zero vector"; }
  std::string operator()(const E::CursorOutOfRange& v) const {
    return error_text("replay cursor {} exceeds latest event sequence {}", {v.requested, v.latest});
  }
  // The stored position comes first: stored 9 and requested 4 give "replay cursor cannot regress
  // from 9 to 4". Both fields are 64-bit integers, so swapping them would still compile.
  std::string operator()(const E::CursorRegresses& v) const {
    return error_text("replay cursor cannot regress from {} to {}", {v.stored, v.requested});
  }
  std::string operator()(const E::RestoredSequenceInvalid& v) const {
    return error_text("restored event sequence for namespace {} must be positive and strictly increasing; got {}",
                      {Quoted{v.namespace_name}, v.seq});
  }
  std::string operator()(const E::RestoredEventIdDuplicated& v) const {
    return error_text("restored event id {} is duplicated in namespace {}",
                      {Quoted{v.event_id}, Quoted{v.namespace_name}});
  }
  // All three arguments are strings, so only their order keeps the owner's namespace apart from
  // the requester's.
  std::string operator()(const E::EventIdNamespaceCollision& v) const {
    return error_text("event id {} belongs to namespace {}, not {}",
                      {Quoted{v.event_id}, Quoted{v.owner_namespace}, Quoted{v.request_namespace}});
  }
  std::string operator()(const E::RestoredProjectionKeyDuplicated& v) const {
    return error_text("restored named projection key {} is duplicated in namespace {}",
                      {Quoted{v.key}, Quoted{v.namespace_name}});
  }
  // The label is fixed wording rather than data, so it goes in without `Quoted`.
  std::string operator()(const E::InvalidRecoveryIdentifier& v) const {
    return error_text("{} must not be empty or contain a NUL byte", {recovery_identifier_label(v.identifier)});
  }
  std::string operator()(const E::InvalidRecoveryBatchLimit&) const { return "recovery batch limit must be positive"; }
  std::string operator()(const E::InvalidEntityEventPayload& v) const {
    return error_text("invalid entity event payload: {}", {v.detail});
  }
  std::string operator()(const E::UnsupportedEntityEventOperation& v) const {
    return error_text("unsupported entity event operation {}", {Quoted{v.operation}});
  }
  std::string operator()(const E::Backend& v) const { return error_text("{} store failure: {}", {v.backend, v.message}); }
};

}  // namespace

// Each result views a string literal, so it stays valid for the whole program.
std::string_view recovery_identifier_label(RecoveryIdentifier identifier) noexcept {
  switch (identifier) {
    case RecoveryIdentifier::Namespace:
      return "namespace";
    case RecoveryIdentifier::Consumer:
      return "consumer";
    case RecoveryIdentifier::ProjectionNamespace:
      return "projection namespace";
    case RecoveryIdentifier::ProjectionKey:
      return "projection key";
  }
  // Reached only by a value outside the four enumerators, such as a cast 4; without it the
  // function would end with no return value, which is undefined behaviour.
  return "namespace";
}

std::string StoreError::display() const { return std::visit(DisplayVisitor{}, payload()); }

}  // namespace marnivole
