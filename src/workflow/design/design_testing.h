// Test support of the design model tests: JSON literals, a counting UUID
// source and a builder of design streams.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_TESTING_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_TESTING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/stable_id.h"
#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "store/entity_event_envelope.h"
#include "workflow/design/design_route.h"

namespace marnivole::testing {

// JSON literals: json and object (json/json_testing.h).
inline JsonObject json_object(std::string_view text) { return object(text); }
// Wraps the object in a JsonValue, the type compact_json is given here, so tests can compare
// graphs and deltas as text.
inline std::string compact(const JsonObject& object) { return compact_json(JsonValue(object)); }

// Leave entity_id empty for targets other than kNode and kEdge; it takes part in the equality of
// routes.
inline DesignRoute route(DesignTarget target, std::string entity_id = {}) {
  return DesignRoute{.target = target, .entity_id = std::move(entity_id)};
}

// UUIDs 00000000-0000-4000-8000-00000000000N for N = 1, 2, ...
class CountingUuids {
 public:
  // Byte 6 carries the UUID version 4 and byte 8 the variant bits, so the ids have a valid form
  // while staying predictable.
  Uuid operator()() {
    Uuid id{};
    id[6] = 0x40;
    id[8] = 0x80;
    std::uint64_t n = ++count_;
    // Writes the counter big-endian into the last six bytes: 258 sets byte 14 to 1 and byte 15 to
    // 2. Bits above the lowest 48 are dropped.
    for (int i = 15; i >= 10 && n != 0; --i, n >>= 8) id[i] = static_cast<std::uint8_t>(n & 0xff);
    return id;
  }
  // Tells how many UUIDs were handed out, since the counter is raised once per call.
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// A design stream built event by event, seqs 1, 2, ...
class StreamBuilder {
 public:
  // Appends one event and answers its seq, which callers pass on as the target_seq of a commit.
  // Seqs rise by one with each event, control records included, which keeps the ascending order
  // that replay needs.
  std::int64_t event(std::string_view kind, std::string_view entity_id, std::string_view op, JsonValue payload) {
    EntityEventEnvelope event;
    event.namespace_name = "wf_design:wf1";
    event.seq = next_seq_++;
    event.event_id = "event-" + std::to_string(event.seq);
    event.entity_kind = std::string(kind);
    event.entity_id = std::string(entity_id);
    event.op = std::string(op);
    event.payload = std::move(payload);
    events_.push_back(std::move(event));
    // Reads the seq from the stored event, because the local one has been moved from.
    return events_.back().seq;
  }
  std::int64_t control(std::string_view op, std::string_view payload_json) {
    return event("design_control", "wf1", op, json(payload_json));
  }
  // A node ADD of {"id": id, "label": label} and its commit; answers the ADD's seq.
  std::int64_t commit_node(std::int64_t version, std::int64_t prev_version, std::string_view id,
                           std::string_view label = "") {
    JsonObject node;
    node.insert_or_assign("id", JsonValue(id));
    node.insert_or_assign("label", JsonValue(label));
    // The ADD must come before its commit, since its seq is the commit's target. On a new builder
    // the ADD gets seq 1 and the commit seq 2.
    std::int64_t seq = event("node", id, "ADD", JsonValue(std::move(node)));
    commit(version, prev_version, seq);
    return seq;
  }
  void commit(std::int64_t version, std::int64_t prev_version, std::int64_t target_seq, std::int64_t ts_ms = 0) {
    // The record has no `graph` member; a test that needs a snapshot writes the payload itself
    // through control().
    control("MUTATION_COMMITTED", "{\"version\":" + std::to_string(version) +
                                      ",\"prev_version\":" + std::to_string(prev_version) +
                                      ",\"target_seq\":" + std::to_string(target_seq) +
                                      ",\"ts_ms\":" + std::to_string(ts_ms) + "}");
  }
  void undo(std::int64_t to_version) {
    control("UNDO_APPLIED", "{\"to_version\":" + std::to_string(to_version) + "}");
  }
  void redo(std::int64_t to_version) {
    control("REDO_APPLIED", "{\"to_version\":" + std::to_string(to_version) + "}");
  }
  // Only records the drop: the events in the given range stay in the stream.
  void drop(std::int64_t from_version, std::int64_t to_version, std::int64_t from_seq, std::int64_t to_seq) {
    control("BRANCH_DROPPED", "{\"drop_from_version\":" + std::to_string(from_version) +
                                  ",\"drop_to_version\":" + std::to_string(to_version) +
                                  ",\"drop_from_seq\":" + std::to_string(from_seq) +
                                  ",\"drop_to_seq\":" + std::to_string(to_seq) + "}");
  }

  // The reference shows later events too, but a span or iterator taken from it may dangle once
  // another event is appended.
  const std::vector<EntityEventEnvelope>& events() const { return events_; }

 private:
  std::vector<EntityEventEnvelope> events_;
  std::int64_t next_seq_ = 1;
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_TESTING_H_
