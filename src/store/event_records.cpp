#include "store/event_records.h"

#include <utility>

namespace marnivole {

std::string runtime_status_namespace(std::string_view namespace_name) {
  std::string out(namespace_name);
  out += ":workflow_run_status";
  return out;
}

std::string runtime_checkpoint_namespace(std::string_view namespace_name) {
  std::string out(namespace_name);
  out += ":workflow_checkpoint_latest";
  return out;
}

NamedProjectionWrite runtime_projection_write(JsonObject payload, std::int64_t seq, std::string_view status) {
  NamedProjectionWrite write;
  write.payload = std::move(payload);
  write.last_authoritative_seq = seq;
  write.last_materialized_seq = seq;
  write.projection_schema_version = 1;
  write.materialization_status = std::string(status);
  return write;
}

}  // namespace marnivole
