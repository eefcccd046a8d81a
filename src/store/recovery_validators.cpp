/*
 * Turns the first bad identifier of a recovery or rebuild request into a typed store error. Both
 * request validators go through the same identifier check, so they refuse the same names with the
 * same errors, and the recovery one tests its batch limit afterwards.
 */
#include "store/recovery_validators.h"

namespace marnivole {
namespace {

// The search covers the whole view, so a NUL in the middle counts too: the three characters a,
// NUL, b are refused, although a C string reader would stop after the a.
bool empty_or_nul(std::string_view text) noexcept {
  return text.empty() || text.find('\0') != std::string_view::npos;
}

}  // namespace

std::expected<void, StoreError> validate_recovery_identifiers(std::string_view namespace_name,
                                                              std::string_view consumer,
                                                              std::string_view projection_namespace,
                                                              std::string_view projection_key) {
  // This test has to stay ahead of the next one, which also catches an empty namespace but would
  // report it as an invalid identifier.
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  if (empty_or_nul(namespace_name)) {
    return std::unexpected(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Namespace));
  }
  if (empty_or_nul(consumer)) {
    return std::unexpected(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Consumer));
  }
  if (empty_or_nul(projection_namespace)) {
    return std::unexpected(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionNamespace));
  }
  if (empty_or_nul(projection_key)) {
    return std::unexpected(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionKey));
  }
  return {};
}

std::expected<void, StoreError> validate_entity_recovery_request(const EntityRecoveryRequest& request) {
  auto identifiers = validate_recovery_identifiers(request.namespace_name, request.consumer,
                                                   request.projection_namespace, request.projection_key);
  // Identifier errors win: an empty consumer together with a batch limit of 0 answers the consumer
  // error.
  if (!identifiers) return identifiers;
  if (request.batch_limit == 0) return std::unexpected(StoreError::InvalidRecoveryBatchLimit());
  return {};
}

std::expected<void, StoreError> validate_entity_rebuild_request(const EntityRebuildRequest& request) {
  return validate_recovery_identifiers(request.namespace_name, request.consumer, request.projection_namespace,
                                       request.projection_key);
}

}  // namespace marnivole
