/*
 * Applies one change to a workflow's design graph and builds the entity event that records it.
 * mutate_design_graph moves the node and edge lists out of the graph, upserts or erases in them as
 * the route demands, and puts both lists back at the end of the object. design_entity_event is
 * meant to run afterwards on the changed graph: for an upsert it copies the stored entity into the
 * event, for a delete it writes a tombstone.
 */
#include "workflow/design/design_mutation.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "json/unicode_text.h"
#include "workflow/design/design_json.h"

namespace marnivole {
namespace {

// Returns a pointer into `body`, or nullptr for a missing or non-text member. An empty text still
// counts as given, which lets "op":"" or "relation":"" win over the defaults.
const JsonValue* text_member(const JsonValue& body, std::string_view key) {
  const JsonValue* value = body.find(key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// The member trimmed of Unicode white space; empty when it is not a text.
std::string_view trimmed_text(const JsonValue& body, std::string_view key) {
  const JsonValue* value = text_member(body, key);
  return value != nullptr ? trim_unicode_white_space(value->as_string()) : std::string_view();
}

// Only a JSON true counts; 1, "yes" or "true" read as false.
bool boolean_member(const JsonValue& body, std::string_view key) {
  const JsonValue* value = body.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

JsonValue member_copy(const JsonValue& body, std::string_view key) {
  const JsonValue* value = body.find(key);
  return value != nullptr ? *value : JsonValue();
}

std::string generated_id(std::string_view workflow_id, std::string_view kind, UuidSource uuids) {
  std::string id = "wf|";
  id += workflow_id;
  id += '|';
  id += kind;
  id += '|';
  id += uuid_hyphenated(uuids());
  return id;
}

// The one mention of every design entity: a span that points at no text.
JsonArray placeholder_mentions() {
  // The members are serialized in the order of insertion, and the tests compare the whole text, so
  // reordering these calls changes the resulting bytes.
  JsonObject verification;
  verification.insert_or_assign("method", JsonValue("system"));
  verification.insert_or_assign("is_verified", JsonValue(true));
  // Has to stay a floating-point 1.0: the expected text has 1.0 here, but a plain 1 for the
  // integer page_number.
  verification.insert_or_assign("score", JsonValue(1.0));
  verification.insert_or_assign("notes", JsonValue(""));
  JsonObject span;
  span.insert_or_assign("collection_page_url", JsonValue("conversation/_conv:_dummy"));
  span.insert_or_assign("document_page_url", JsonValue("conversation/_conv:_dummy"));
  span.insert_or_assign("doc_id", JsonValue("_conv:_dummy"));
  span.insert_or_assign("page_number", JsonValue(1));
  span.insert_or_assign("insertion_method", JsonValue("system"));
  span.insert_or_assign("start_char", JsonValue(0));
  span.insert_or_assign("end_char", JsonValue(1));
  span.insert_or_assign("excerpt", JsonValue(""));
  span.insert_or_assign("context_before", JsonValue(""));
  span.insert_or_assign("context_after", JsonValue(""));
  span.insert_or_assign("source_cluster_id", JsonValue());
  span.insert_or_assign("verification", JsonValue(std::move(verification)));
  JsonObject mention;
  mention.insert_or_assign("spans", JsonValue(JsonArray{JsonValue(std::move(span))}));
  return JsonArray{JsonValue(std::move(mention))};
}

// The request's metadata object (members in its order), else empty.
JsonObject request_metadata(const JsonValue& body) {
  const JsonValue* metadata = body.find("metadata");
  return metadata != nullptr && metadata->is_object() ? metadata->as_object() : JsonObject();
}

std::string doc_id(std::string_view workflow_id) {
  std::string id = "workflow:";
  id += workflow_id;
  return id;
}

JsonValue node_entity(std::string_view workflow_id, const JsonValue& body, std::string id, std::string_view label) {
  JsonObject metadata = request_metadata(body);
  // A request key of the same name is overwritten in its old place, so the values set here win:
  // {"own":1,"entity_type":"mine"} becomes own, then entity_type "workflow_node", then the
  // remaining keys.
  metadata.insert_or_assign("entity_type", JsonValue("workflow_node"));
  metadata.insert_or_assign("workflow_id", JsonValue(workflow_id));
  const JsonValue* op = text_member(body, "op");
  // The text of "op" wins, even when empty; otherwise a terminal node gets "end" and another one
  // "noop". A number such as 7 is no text and falls to the default as well.
  metadata.insert_or_assign("wf_op", op != nullptr ? *op : JsonValue(boolean_member(body, "terminal") ? "end" : "noop"));
  metadata.insert_or_assign("wf_start", JsonValue(boolean_member(body, "start")));
  metadata.insert_or_assign("wf_terminal", JsonValue(boolean_member(body, "terminal")));
  metadata.insert_or_assign("wf_fanout", JsonValue(boolean_member(body, "fanout")));
  metadata.insert_or_assign("designer_id", member_copy(body, "designer_id"));

  std::string summary = "workflow node ";
  summary += label;
  JsonObject node;
  node.insert_or_assign("id", JsonValue(std::move(id)));
  node.insert_or_assign("label", JsonValue(label));
  node.insert_or_assign("type", JsonValue("entity"));
  node.insert_or_assign("summary", JsonValue(std::move(summary)));
  node.insert_or_assign("doc_id", JsonValue(doc_id(workflow_id)));
  node.insert_or_assign("mentions", JsonValue(placeholder_mentions()));
  node.insert_or_assign("properties", JsonValue(JsonObject()));
  node.insert_or_assign("metadata", JsonValue(std::move(metadata)));
  node.insert_or_assign("level_from_root", JsonValue(0));
  node.insert_or_assign("domain_id", JsonValue());
  node.insert_or_assign("canonical_entity_id", JsonValue());
  node.insert_or_assign("embedding", JsonValue());
  return JsonValue(std::move(node));
}

JsonValue edge_entity(std::string_view workflow_id, const JsonValue& body, std::string id, std::string_view source,
                      std::string_view target) {
  const JsonValue* relation_member = text_member(body, "relation");
  // Not trimmed, unlike the ids: " go " stays " go " and "" stays empty. The same text serves as
  // relation and label below.
  const std::string relation = relation_member != nullptr ? relation_member->as_string() : "wf_next";

  JsonObject metadata = request_metadata(body);
  metadata.insert_or_assign("entity_type", JsonValue("workflow_edge"));
  metadata.insert_or_assign("workflow_id", JsonValue(workflow_id));
  metadata.insert_or_assign("wf_predicate", member_copy(body, "predicate"));
  // 2.5, "3", true and 9223372036854775808 all give 100, while -3 is kept.
  const JsonValue* priority = body.find("priority");
  metadata.insert_or_assign("wf_priority",
                            JsonValue(priority != nullptr ? priority->get_i64().value_or(100) : std::int64_t{100}));
  metadata.insert_or_assign("wf_is_default", JsonValue(boolean_member(body, "is_default")));
  const JsonValue* multiplicity = text_member(body, "multiplicity");
  metadata.insert_or_assign("wf_multiplicity", multiplicity != nullptr ? *multiplicity : JsonValue("one"));
  metadata.insert_or_assign("designer_id", member_copy(body, "designer_id"));

  std::string summary = "workflow edge ";
  summary += source;
  summary += " -> ";
  summary += target;
  JsonObject edge;
  edge.insert_or_assign("id", JsonValue(std::move(id)));
  // The endpoints are stored as one-element lists because design_edge_touches looks through lists;
  // a plain text here would make a node delete pass the edge over.
  edge.insert_or_assign("source_ids", JsonValue(JsonArray{JsonValue(source)}));
  edge.insert_or_assign("target_ids", JsonValue(JsonArray{JsonValue(target)}));
  edge.insert_or_assign("relation", JsonValue(relation));
  edge.insert_or_assign("label", JsonValue(relation));
  edge.insert_or_assign("type", JsonValue("relationship"));
  edge.insert_or_assign("summary", JsonValue(std::move(summary)));
  edge.insert_or_assign("doc_id", JsonValue(doc_id(workflow_id)));
  edge.insert_or_assign("mentions", JsonValue(placeholder_mentions()));
  edge.insert_or_assign("properties", JsonValue(JsonObject()));
  edge.insert_or_assign("metadata", JsonValue(std::move(metadata)));
  edge.insert_or_assign("source_edge_ids", JsonValue(JsonArray()));
  edge.insert_or_assign("target_edge_ids", JsonValue(JsonArray()));
  edge.insert_or_assign("domain_id", JsonValue());
  edge.insert_or_assign("canonical_entity_id", JsonValue());
  edge.insert_or_assign("embedding", JsonValue());
  return JsonValue(std::move(edge));
}

// Replaces the first entity with that id in place, or appends.
void upsert(JsonArray& list, std::string_view id, JsonValue entity) {
  for (JsonValue& present : list) {
    // Stops at the first match, so later entities with the same id stay untouched;
    // design_entity_event also takes the first match and thus finds the one replaced here.
    if (design_entity_has_id(present, id)) {
      present = std::move(entity);
      return;
    }
  }
  list.push_back(std::move(entity));
}

// Moves the list out instead of copying it, so the graph's own member is not usable until
// mutate_design_graph writes the lists back. This is why the graph must be dropped after a
// refusal.
JsonArray take_list(JsonObject& graph, std::string_view key) {
  JsonValue* list = graph.find(key);
  return list != nullptr && list->is_array() ? std::move(list->as_array()) : JsonArray();
}

std::string entity_id_or_generated(std::string_view workflow_id, const JsonValue& body, std::string_view key,
                                   std::string_view kind, UuidSource uuids) {
  // A UUID is drawn only when the trimmed id is empty, so a request with its own id does not
  // advance the source.
  std::string_view given = trimmed_text(body, key);
  return given.empty() ? generated_id(workflow_id, kind, uuids) : std::string(given);
}

}  // namespace

std::string_view design_action_text(DesignAction action) noexcept {
  switch (action) {
    case DesignAction::kNodeUpsert:
      return "node_upsert";
    case DesignAction::kNodeDelete:
      return "node_delete";
    case DesignAction::kEdgeUpsert:
      return "edge_upsert";
    case DesignAction::kEdgeDelete:
      return "edge_delete";
  }
  return "";
}

std::expected<DesignMutation, DesignAnswer> mutate_design_graph(std::string_view workflow_id, const DesignRoute& route,
                                                                const JsonValue& body, JsonObject& graph,
                                                                UuidSource uuids) {
  JsonArray nodes = take_list(graph, "nodes");
  JsonArray edges = take_list(graph, "edges");
  DesignMutation mutation;
  switch (route.target) {
    case DesignTarget::kNodes: {
      std::string_view label = trimmed_text(body, "label");
      // Checked before an id is made, so a refused request draws no UUID.
      if (label.empty()) return std::unexpected(design_error(422, "MARNIVOLE_INVALID_REQUEST", "label is required"));
      std::string id = entity_id_or_generated(workflow_id, body, "node_id", "n", uuids);
      // node_entity gets its own copy of `id`, because the original is still needed as the search
      // key and is moved into the result afterwards.
      upsert(nodes, id, node_entity(workflow_id, body, id, label));
      mutation = DesignMutation{.action = DesignAction::kNodeUpsert, .entity_id = std::move(id), .deleted = false};
      break;
    }
    case DesignTarget::kEdges: {
      std::string_view source = trimmed_text(body, "src");
      std::string_view target = trimmed_text(body, "dst");
      if (source.empty() || target.empty()) {
        return std::unexpected(design_error(422, "MARNIVOLE_INVALID_REQUEST", "src and dst are required"));
      }
      std::string id = entity_id_or_generated(workflow_id, body, "edge_id", "e", uuids);
      upsert(edges, id, edge_entity(workflow_id, body, id, source, target));
      mutation = DesignMutation{.action = DesignAction::kEdgeUpsert, .entity_id = std::move(id), .deleted = false};
      break;
    }
    case DesignTarget::kNode: {
      const std::string& id = route.entity_id;
      // The id is compared as the route gives it, without trimming. The erase count tells a hit
      // from a miss, and duplicates all go together.
      if (std::erase_if(nodes, [&](const JsonValue& node) { return design_entity_has_id(node, id); }) == 0) {
        return std::unexpected(design_error(404, "MARNIVOLE_NODE_NOT_FOUND", "Unknown node_id: " + id));
      }
      // Runs after the node was found, so an unknown id removes no edges. The removed edges are
      // not listed in the result, which names the node alone.
      std::erase_if(edges, [&](const JsonValue& edge) {
        return design_edge_touches(edge, id);
      });
      mutation = DesignMutation{.action = DesignAction::kNodeDelete, .entity_id = id, .deleted = true};
      break;
    }
    case DesignTarget::kEdge: {
      const std::string& id = route.entity_id;
      if (std::erase_if(edges, [&](const JsonValue& edge) { return design_entity_has_id(edge, id); }) == 0) {
        return std::unexpected(design_error(404, "MARNIVOLE_EDGE_NOT_FOUND", "Unknown edge_id: " + id));
      }
      mutation = DesignMutation{.action = DesignAction::kEdgeDelete, .entity_id = id, .deleted = true};
      break;
    }
    // Spelled out instead of a default label, so that a compiler's switch warning can point to a
    // target added later.
    case DesignTarget::kGraph:
    case DesignTarget::kHistory:
    case DesignTarget::kUndo:
    case DesignTarget::kRedo:
      std::abort();  // callers route only the four entity changes here
  }
  // insert_or_assign alone would leave an existing key in its old place. Removing both first puts
  // them at the end: edges, kept, nodes becomes kept, nodes, edges.
  graph.shift_remove("nodes");
  graph.shift_remove("edges");
  graph.insert_or_assign("nodes", JsonValue(std::move(nodes)));
  graph.insert_or_assign("edges", JsonValue(std::move(edges)));
  return mutation;
}

// For an upsert `graph` must already hold the change; for a delete it is not read at all.
EntityEventEnvelope design_entity_event(DesignAction action, std::string_view entity_id, const JsonObject& graph,
                                        UuidSource uuids) {
  const bool node = design_action_is_node(action);
  const bool upsert = action == DesignAction::kNodeUpsert || action == DesignAction::kEdgeUpsert;
  EntityEventEnvelope event;
  // Each event draws one UUID, after the one mutate_design_graph may have drawn for the id. With a
  // shared counting source a generated id takes 1 and its event 2, while a given id leaves 1 to
  // the event.
  event.event_id = uuid_hyphenated(uuids());
  event.entity_kind = node ? "node" : "edge";
  event.entity_id = std::string(entity_id);
  event.op = upsert ? "ADD" : "TOMBSTONE";
  if (upsert) {
    // When the list or the entity is missing, nothing is assigned and the payload keeps its
    // initial value; the caller gets no error.
    const JsonValue* list = graph.find(node ? "nodes" : "edges");
    if (list != nullptr && list->is_array()) {
      for (const JsonValue& entity : list->as_array()) {
        if (design_entity_has_id(entity, entity_id)) {
          event.payload = entity;
          break;
        }
      }
    }
  } else {
    // The entity may already be gone from the graph, so the tombstone carries its id and a fixed
    // reason instead of a copy.
    JsonObject payload;
    payload.insert_or_assign("entity_id", JsonValue(entity_id));
    payload.insert_or_assign("reason", JsonValue("workflow_design_delete"));
    event.payload = JsonValue(std::move(payload));
  }
  return event;
}

}  // namespace marnivole
