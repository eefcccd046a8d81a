// Interfaces for operations that more than one store offers, so that callers
// can be written against the operation rather than the backend.
//
//   GraphReadStore     graph_records, vector_query   (in-memory store)
//   EventReadStore     replay_events                 (in-memory store)
//   AuthIdentityStore  resolve_external_identity     (SQLite and PostgreSQL
//                                                     auth stores)
//
// Each operation completes with its result or one StoreError. The system's
// stores answer these calls synchronously (the in-memory store never waits);
// a backend that must wait blocks the calling thread. What each operation
// returns in detail is the implementing store's.
//
// Thread-safety: as the implementing store states.
#ifndef MARNIVOLE_STORE_READ_INTERFACES_H_
#define MARNIVOLE_STORE_READ_INTERFACES_H_

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "store/entity_event_envelope.h"
#include "store/store_error.h"
#include "store/auth_records.h"
#include "store/graph_records.h"
#include "store/metadata_filter.h"

namespace marnivole {

class GraphReadStore {
 public:
  virtual ~GraphReadStore() = default;
  virtual std::expected<std::vector<GraphRecord>, StoreError> graph_records(
      std::string_view namespace_name, const MetadataFilter& filter) const = 0;
  virtual std::expected<std::vector<VectorMatch>, StoreError> vector_query(std::string_view namespace_name,
                                                                           const VectorQuery& query) const = 0;
};

class EventReadStore {
 public:
  virtual ~EventReadStore() = default;
  // The events after after_seq, at most limit of them.
  virtual std::expected<std::vector<EntityEventEnvelope>, StoreError> replay_events(
      std::string_view namespace_name, std::int64_t after_seq, std::uint64_t limit) const = 0;
};

class AuthIdentityStore {
 public:
  virtual ~AuthIdentityStore() = default;
  virtual std::expected<IdentityResolution, StoreError> resolve_external_identity(
      const ResolveExternalIdentity& request) = 0;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_READ_INTERFACES_H_
