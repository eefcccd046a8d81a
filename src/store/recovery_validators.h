// Validators that the database stores run first in every entity-projection
// recovery and rebuild.
//
// Identifier checks, in order, first failure wins:
//   namespace empty                         -> EmptyNamespace
//   namespace holds a NUL byte              -> InvalidRecoveryIdentifier "namespace"
//   consumer empty or holds NUL             -> ... "consumer"
//   projection namespace empty or holds NUL -> ... "projection namespace"
//   projection key empty or holds NUL       -> ... "projection key"
// A recovery request then also needs batch_limit >= 1
// (InvalidRecoveryBatchLimit). Blanks and other control characters pass.
//
// Thread-safety: pure; allocates only the error it returns.
#ifndef MARNIVOLE_STORE_RECOVERY_VALIDATORS_H_
#define MARNIVOLE_STORE_RECOVERY_VALIDATORS_H_

#include <expected>
#include <string_view>

#include "store/store_error.h"
#include "store/event_records.h"

namespace marnivole {

std::expected<void, StoreError> validate_recovery_identifiers(std::string_view namespace_name,
                                                              std::string_view consumer,
                                                              std::string_view projection_namespace,
                                                              std::string_view projection_key);

std::expected<void, StoreError> validate_entity_recovery_request(const EntityRecoveryRequest& request);

std::expected<void, StoreError> validate_entity_rebuild_request(const EntityRebuildRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RECOVERY_VALIDATORS_H_
