// Test support of the service model tests: a raw entity-event log of
// "workflow" built event by event (seqs 1, 2, ...), with small service
// nodes.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TESTING_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TESTING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_writer.h"
#include "store/event_records.h"

namespace marnivole::testing {

class ServiceLog {
 public:
  std::int64_t add(std::string_view entity_id, std::string_view payload_json, std::string_view op = "ADD",
                   std::string_view kind = "node") {
    RawEntityEvent event;
    event.namespace_name = "workflow";
    event.seq = next_seq_++;
    event.event_id = "event-" + std::to_string(event.seq);
    event.entity_kind = std::string(kind);
    event.entity_id = std::string(entity_id);
    event.op = std::string(op);
    event.payload_json = std::string(payload_json);
    events_.push_back(std::move(event));
    return events_.back().seq;
  }
  // A definition node; `metadata_extra` and `properties` are JSON member
  // lists (without braces) or, for properties, any JSON value.
  std::int64_t definition(std::string_view entity_id, std::string_view service_id, std::string_view metadata_extra,
                          std::string_view properties = "{}") {
    std::string metadata = R"({"entity_type":"service_definition","service_id":")" + std::string(service_id) + "\"";
    if (!metadata_extra.empty()) metadata += "," + std::string(metadata_extra);
    metadata += "}";
    return add(entity_id, R"({"id":")" + std::string(entity_id) + R"(","properties":)" + std::string(properties) +
                              R"(,"metadata":)" + metadata + "}");
  }
  // An event node with ts_ms and a payload text (written as payload_json).
  std::int64_t event(std::string_view entity_id, std::string_view service_id, std::string_view type,
                     std::string_view ts_ms, std::string_view payload_json = "{}") {
    std::string payload;
    push_compact_json_string(payload, payload_json);
    return add(entity_id, R"({"id":")" + std::string(entity_id) + R"(","properties":{"payload_json":)" + payload +
                              R"(},"metadata":{"entity_type":"service_event","service_id":")" +
                              std::string(service_id) + R"(","service_event_type":")" + std::string(type) +
                              R"(","ts_ms":)" + std::string(ts_ms) + "}}");
  }
  const std::vector<RawEntityEvent>& events() const { return events_; }

 private:
  std::vector<RawEntityEvent> events_;
  std::int64_t next_seq_ = 1;
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TESTING_H_
