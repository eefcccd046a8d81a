// Records of versioned workflow designs: a stored snapshot per version and
// the forward and inverse delta between a version and the one before it.
// The JSON texts inside belong to the design editor; stores keep them as text.
//
// JSON forms (json_record.h), every key required and written:
//   WorkflowDesignSnapshot  workflow_id version seq payload_json
//                           schema_version created_at_ms
//   WorkflowDesignDelta     workflow_id version prev_version target_seq
//                           forward_json inverse_json schema_version
//                           created_at_ms
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_DESIGN_RECORDS_H_
#define MARNIVOLE_STORE_DESIGN_RECORDS_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "json/json_record.h"

namespace marnivole {

// One stored version of a design (keyed by (workflow_id, version)).
struct WorkflowDesignSnapshot {
  std::string workflow_id;
  std::int64_t version = 0;
  std::int64_t seq = 0;
  std::string payload_json;
  std::int64_t schema_version = 0;
  std::int64_t created_at_ms = 0;

  friend bool operator==(const WorkflowDesignSnapshot&, const WorkflowDesignSnapshot&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<WorkflowDesignSnapshot>);

// The change between prev_version and version (keyed by (workflow_id, version)).
struct WorkflowDesignDelta {
  std::string workflow_id;
  std::int64_t version = 0;
  std::int64_t prev_version = 0;
  std::int64_t target_seq = 0;
  std::string forward_json;
  std::string inverse_json;
  std::int64_t schema_version = 0;
  std::int64_t created_at_ms = 0;

  friend bool operator==(const WorkflowDesignDelta&, const WorkflowDesignDelta&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<WorkflowDesignDelta>);

// What storing a delta writes; workflow_id beside it, created_at_ms set by
// the store.
struct WorkflowDesignDeltaWrite {
  std::int64_t version = 0;
  std::int64_t prev_version = 0;
  std::int64_t target_seq = 0;
  std::string forward_json;
  std::string inverse_json;
  std::int64_t schema_version = 0;

  friend bool operator==(const WorkflowDesignDeltaWrite&, const WorkflowDesignDeltaWrite&) = default;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_DESIGN_RECORDS_H_
