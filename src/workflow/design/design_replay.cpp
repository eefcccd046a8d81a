/*
 * Rebuilds a design graph as it stood at a given version, and computes the difference between two
 * graphs. A rebuild indexes the commit records, follows their parent links back from the wanted
 * version, and replays that chain oldest first, each step either applying one entity event or
 * loading a whole snapshot. The graph under replay holds pointers into the events and copies
 * entities only at the end, so the events must stay in place during the call. The difference is
 * worked out by entity id, without regard to list order.
 */
#include "workflow/design/design_replay.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "workflow/design/design_json.h"

namespace marnivole {
namespace {

// Hashes the characters and not the address, so an id taken from an event finds an equal id stored
// inside another entity.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// One entity list of a graph under replay. The entities are held by address
// (payloads of the events and members of snapshots, which outlive the
// replay) and copied once, when the answer is built. Each text id maps to
// the ascending positions of the entities that carry it, so an upsert or a
// removal by id does not scan the list.
class ReplayList {
 public:
  // The entities of `items`, or none.
  void reset(const JsonArray* items) {
    items_.clear();
    positions_.clear();
    removed_ = 0;
    if (items == nullptr) return;
    items_.reserve(items->size());
    for (const JsonValue& item : *items) {
      items_.push_back(&item);
      index(items_.size() - 1);
    }
  }

  // Replaces the first entity with that id in its place, or appends.
  void upsert(std::string_view id, const JsonValue* entity) {
    auto found = positions_.find(id);
    // An id whose last entity was unindexed keeps its key with an empty position list, so finding
    // the key does not prove that an entity exists.
    if (found != positions_.end() && !found->second.empty()) {
      const std::size_t position = found->second.front();
      // Must come before the slot is overwritten, because unindex reads the id from the entity
      // still in it. The new entity is then indexed under the id it carries itself.
      unindex(position);
      items_[position] = entity;
      index(position);
      return;
    }
    items_.push_back(entity);
    index(items_.size() - 1);
  }

  // Removes every entity with that id.
  void remove(std::string_view id) {
    auto found = positions_.find(id);
    if (found == positions_.end()) return;
    // drop leaves positions_ alone, so this loop can walk the list; erasing the key afterwards
    // keeps removed slots out of the index.
    for (std::size_t position : found->second) drop(position);
    positions_.erase(found);
  }

  // Removes every edge that joins the node `node_id`.
  void remove_edges_of(std::string_view node_id) {
    // Removal leaves holes that this scan has to step over, so they are squeezed out once they
    // fill more than half the list: 6 of 10 triggers it, 5 of 10 does not. Compacting renumbers
    // the slots, so it runs before the scan starts.
    if (removed_ > items_.size() / 2) compact();
    for (std::size_t position = 0; position < items_.size(); ++position) {
      if (items_[position] != nullptr && design_edge_touches(*items_[position], node_id)) {
        unindex(position);
        drop(position);
      }
    }
  }

  JsonArray materialize() const {
    JsonArray list;
    // removed_ equals the number of null slots, which makes this the exact size of the answer.
    list.reserve(items_.size() - removed_);
    for (const JsonValue* item : items_) {
      if (item != nullptr) list.push_back(*item);
    }
    return list;
  }

 private:
  void index(std::size_t position) {
    const std::string* id = design_entity_id(*items_[position]);
    if (id == nullptr) return;
    // The key views the id text of the first entity indexed under it and stays when that entity is
    // replaced, so replaced entities must outlive the list too.
    std::vector<std::size_t>& positions = positions_.try_emplace(std::string_view(*id)).first->second;
    if (positions.empty() || positions.back() < position) {
      positions.push_back(position);
    } else {
      // Reached when a replacement with another id lands in an early slot: 6 put into [4, 9] gives
      // [4, 6, 9]. upsert relies on this order, since it takes the front as the first entity.
      positions.insert(std::upper_bound(positions.begin(), positions.end(), position), position);
    }
  }

  void unindex(std::size_t position) {
    const std::string* id = design_entity_id(*items_[position]);
    if (id == nullptr) return;
    auto found = positions_.find(std::string_view(*id));
    if (found == positions_.end()) return;
    std::vector<std::size_t>& positions = found->second;
    auto at = std::lower_bound(positions.begin(), positions.end(), position);
    if (at != positions.end() && *at == position) positions.erase(at);
  }

  // Empties the slot without shifting the others, so indexed positions stay valid. The slot must
  // be live, or removed_ would count it twice.
  void drop(std::size_t position) {
    items_[position] = nullptr;
    ++removed_;
  }

  void compact() {
    std::erase(items_, nullptr);
    removed_ = 0;
    positions_.clear();
    for (std::size_t position = 0; position < items_.size(); ++position) index(position);
  }

  std::vector<const JsonValue*> items_;  // nullptr: removed
  std::size_t removed_ = 0;
  std::unordered_map<std::string_view, std::vector<std::size_t>, TextHash, std::equal_to<>> positions_;
};

// A design graph under replay: the object's members in order, with the two
// entity lists held apart while they are lists (their members hold null
// until the answer is built).
class ReplayGraph {
 public:
  // Both parts start live, so a graph that no step touches finishes with two empty lists.
  ReplayGraph() {
    shell_.insert_or_assign("nodes", JsonValue());
    shell_.insert_or_assign("edges", JsonValue());
  }

  // The graph becomes the snapshot.
  void load(const JsonObject& snapshot) {
    shell_ = JsonObject();
    nodes_.live = false;
    edges_.live = false;
    for (const JsonMember& member : snapshot) {
      Part* part = member.key == "nodes" ? &nodes_ : member.key == "edges" ? &edges_ : nullptr;
      if (part != nullptr && member.value.is_array()) {
        part->live = true;
        part->list.reset(&member.value.as_array());
        shell_.insert_or_assign(member.key, JsonValue());
      } else {
        // Also takes a "nodes" or "edges" member that is not an array; it is kept as it is, and
        // its part stays not live.
        shell_.insert_or_assign(member.key, member.value);
      }
    }
    // Clears entities left from before the snapshot when it brings no list of its own.
    if (!nodes_.live) nodes_.list.reset(nullptr);
    if (!edges_.live) edges_.list.reset(nullptr);
  }

  void apply(const EntityEventEnvelope& event) {
    // Every kind other than "node" is handled as an edge, so the caller must pass entity events
    // only.
    const bool node = event.entity_kind == "node";
    Part& part = node ? nodes_ : edges_;
    const std::string_view name = node ? "nodes" : "edges";
    // Taking the member out and inserting it again changes its place: after a node event, {nodes,
    // edges} becomes {edges, nodes}. It also leaves the null member that finish fills in.
    shell_.swap_remove(name);
    shell_.insert_or_assign(std::string(name), JsonValue());
    if (!part.live) {
      part.list.reset(nullptr);
      part.live = true;
    }
    if (event.op == "ADD" || event.op == "REPLACE") {
      part.list.upsert(event.entity_id, &event.payload);
    } else if (event.op == "DELETE" || event.op == "TOMBSTONE") {
      part.list.remove(event.entity_id);
      // Deleting a node takes its edges with it, so none is left pointing at a node that is gone.
      // An "edges" member that is not a list is left alone.
      if (node && edges_.live) edges_.list.remove_edges_of(event.entity_id);
    }
  }

  JsonObject finish() && {
    // The lookup can be dereferenced because whatever makes a part live also puts its member into
    // the shell.
    if (nodes_.live) *shell_.find("nodes") = JsonValue(nodes_.list.materialize());
    if (edges_.live) *shell_.find("edges") = JsonValue(edges_.list.materialize());
    return std::move(shell_);
  }

 private:
  struct Part {
    ReplayList list;
    bool live = true;  // the member is a list (held in `list`)
  };
  JsonObject shell_;
  Part nodes_;
  Part edges_;
};

struct CommitStep {
  std::int64_t prev_version = 0;
  std::int64_t target_seq = 0;
  const JsonValue* graph = nullptr;  // the record's `graph`, when it has one
};

bool is_entity_event(const EntityEventEnvelope& event) {
  return event.entity_kind == "node" || event.entity_kind == "edge";
}

using EntityIndex = std::map<std::string_view, const JsonValue*>;

// Entities of graph[key] by text id, ascending byte order; the last of an id wins.
EntityIndex indexed(const JsonObject* graph, std::string_view key) {
  EntityIndex index;
  const JsonValue* list = graph != nullptr ? graph->find(key) : nullptr;
  if (list == nullptr || !list->is_array()) return index;
  for (const JsonValue& entity : list->as_array()) {
    // Entities without a text id are skipped and so never show up in a delta.
    if (const std::string* id = design_entity_id(entity)) index.insert_or_assign(std::string_view(*id), &entity);
  }
  return index;
}

// Compares by id: from {a:1, b:2} to {b:3, c:4} the upserts are b and c and the deletion is a. A
// null graph counts as empty, and a list that was only reordered gives no changes.
void add_list_delta(const JsonObject* before, const JsonObject* after, std::string_view key,
                    std::string_view upsert_key, std::string_view delete_key, JsonObject& delta) {
  const EntityIndex old_entities = indexed(before, key);
  const EntityIndex new_entities = indexed(after, key);
  JsonArray upserts;
  for (const auto& [id, entity] : new_entities) {
    auto old = old_entities.find(id);
    if (old == old_entities.end() || !(*old->second == *entity)) upserts.push_back(*entity);
  }
  JsonArray deletes;
  for (const auto& [id, entity] : old_entities) {
    if (!new_entities.contains(id)) deletes.push_back(JsonValue(id));
  }
  delta.insert_or_assign(std::string(upsert_key), JsonValue(std::move(upserts)));
  delta.insert_or_assign(std::string(delete_key), JsonValue(std::move(deletes)));
}

JsonObject delta_of(const JsonObject* before, const JsonObject* after) {
  JsonObject delta;
  add_list_delta(before, after, "nodes", "upsert_nodes", "delete_node_ids", delta);
  add_list_delta(before, after, "edges", "upsert_edges", "delete_edge_ids", delta);
  return delta;
}

}  // namespace

JsonObject empty_design_graph() {
  JsonObject graph;
  graph.insert_or_assign("nodes", JsonValue(JsonArray()));
  graph.insert_or_assign("edges", JsonValue(JsonArray()));
  return graph;
}

JsonObject graph_at_version(std::span<const EntityEventEnvelope> events, std::int64_t version) {
  if (version <= 0) return empty_design_graph();

  std::unordered_map<std::int64_t, CommitStep> commits;
  for (const EntityEventEnvelope& event : events) {
    if (event.entity_kind != "design_control" || event.op != "MUTATION_COMMITTED" || !event.payload.is_object()) {
      continue;
    }
    const JsonObject& payload = event.payload.as_object();
    // A later record for the same version replaces the earlier one. The graph pointer refers into
    // the event's payload.
    commits.insert_or_assign(design_member_integer(payload, "version"),
                             CommitStep{.prev_version = design_member_integer(payload, "prev_version"),
                                        .target_seq = design_member_integer(payload, "target_seq"),
                                        .graph = payload.find("graph")});
  }

  // The chain, newest first; a loop is cut at its first repetition.
  std::vector<const CommitStep*> chain;
  std::unordered_set<std::int64_t> visited;
  for (std::int64_t at = version;;) {
    if (!visited.insert(at).second) break;
    auto found = commits.find(at);
    // One missing link empties the whole answer instead of giving a partial graph: version 3 with
    // parent 2 is empty when 2 has no commit record.
    if (found == commits.end()) return empty_design_graph();
    chain.push_back(&found->second);
    at = found->second.prev_version;
    // Version 0 or below is the root and needs no record.
    if (at <= 0) break;
  }

  // The first design entity event at each step's seq.
  std::unordered_map<std::int64_t, const EntityEventEnvelope*> at_seq;
  at_seq.reserve(chain.size());
  // Every step's seq gets an entry here, so the at() call in the replay cannot throw; null means
  // that no entity event was found.
  for (const CommitStep* step : chain) at_seq.try_emplace(step->target_seq, nullptr);
  for (const EntityEventEnvelope& event : events) {
    if (!is_entity_event(event)) continue;
    auto found = at_seq.find(event.seq);
    if (found != at_seq.end() && found->second == nullptr) found->second = &event;
  }

  ReplayGraph graph;
  // The chain was gathered newest first, so it is walked backwards. If 4 has parent 1, the steps
  // are 1 then 4, and versions 2 and 3 play no part.
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    // An entity event takes precedence over the commit's own graph, which replaces everything
    // built so far. A step with neither leaves the graph unchanged.
    if (const EntityEventEnvelope* event = at_seq.at((*step)->target_seq)) {
      graph.apply(*event);
    } else if ((*step)->graph != nullptr && (*step)->graph->is_object()) {
      graph.load((*step)->graph->as_object());
    }
  }
  return std::move(graph).finish();
}

// A value that is not an object reads as an empty graph, so going from null to a graph lists each
// entity that has a text id as an upsert.
JsonObject visible_delta(const JsonValue& before, const JsonValue& after) {
  return delta_of(before.if_object(), after.if_object());
}

JsonObject visible_delta(const JsonObject& before, const JsonObject& after) { return delta_of(&before, &after); }

}  // namespace marnivole
