/*
 * Checks a proposed document graph and reports problems per node and edge instead of stopping at
 * the first bad one. document_graph_validation_answer reads the body into a record and passes each
 * entity to validate_graph_entity, which may first build mentions from metadata pointers and then
 * checks fields, mentions and their spans. The checkers return nullopt for a pass, or the message
 * of the first rule broken. An unreadable body ends the request early, while entity errors still
 * travel in a 200 answer.
 */
#include "api/design/document_graph_validation.h"

#include <cstdint>
#include <utility>

#include "api/routes/route_errors.h"
#include "json/json_writer.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace {

// Written as the end of a generated span when the pointer's end_char is -1. For example, start 12
// and end -1 become 12 to 1000000000, which passes the end > start rule.
constexpr std::int64_t kWholeTextEnd = 1'000'000'000;
constexpr std::size_t kExcerptLength = 400;

// A JSON number written without fraction or exponent within i64 (the reader
// keeps 3.0 and 1e2 as floating point, 2^63 as an unsigned integer).
std::optional<std::int64_t> json_integer(const JsonValue* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->get_i64();
}

bool is_text(const JsonValue* value) { return value != nullptr && value->is_string(); }

// A list whose every element is text (an empty list included).
bool is_text_list(const JsonValue* value) {
  if (value == nullptr || !value->is_array()) return false;
  for (const JsonValue& element : value->as_array()) {
    if (!element.is_string()) return false;
  }
  return true;
}

// The mention spans a node's metadata pointers stand for, or the message of
// the first pointer that does not convert.
std::expected<JsonArray, std::string> pointer_spans(const JsonArray& pointers, std::string_view doc_id,
                                                    std::string_view insertion_method) {
  JsonArray spans;
  spans.reserve(pointers.size());
  for (const JsonValue& pointer : pointers) {
    const JsonValue* cluster = pointer.find("source_cluster_id");
    // One bad pointer discards the spans already built, so an entity never receives a partial
    // list.
    if (!is_text(cluster)) return std::unexpected("pointer source_cluster_id must be a string");
    // Only the number's form is checked here. A pointer with start 5 and end 3 converts, and
    // validate_graph_span refuses it later.
    std::optional<std::int64_t> start = json_integer(pointer.find("start_char"));
    if (!start) return std::unexpected("pointer start_char must be an integer");
    std::optional<std::int64_t> end = json_integer(pointer.find("end_char"));
    if (!end) return std::unexpected("pointer end_char must be an integer");
    const JsonValue* verbatim = pointer.find("verbatim_text");
    const std::string collection = "doc://" + std::string(doc_id);

    JsonObject span;
    span.insert_or_assign("doc_id", JsonValue(doc_id));
    span.insert_or_assign("collection_page_url", JsonValue(collection));
    span.insert_or_assign("document_page_url", JsonValue(collection + "#" + cluster->as_string()));
    span.insert_or_assign("insertion_method", JsonValue(insertion_method));
    span.insert_or_assign("start_char", JsonValue(*start));
    span.insert_or_assign("end_char", JsonValue(*end == -1 ? kWholeTextEnd : *end));
    // The excerpt is optional: a missing or non-text verbatim_text gives an empty one, not an
    // error.
    span.insert_or_assign("excerpt",
                          JsonValue(is_text(verbatim) ? utf8_prefix(verbatim->as_string(), kExcerptLength) : ""));
    spans.emplace_back(std::move(span));
  }
  return spans;
}

// Accepts two shapes: an object that is itself a span, or one holding a non-empty `spans` array.
// The spans built from pointers take the first route.
std::optional<std::string> validate_mention(const JsonValue& mention) {
  if (!mention.is_object()) return "grounding spans must be a non-empty array";
  const JsonObject& object = mention.as_object();
  // The presence of `spans` decides, whatever its value: {"spans":[],"doc_id":"d"} is refused
  // below and not read as a single span.
  if (!object.contains("spans") && (object.contains("document_page_url") || object.contains("doc_id"))) {
    return validate_graph_span(mention);
  }
  const JsonValue* spans = object.find("spans");
  if (spans == nullptr || !spans->is_array() || spans->as_array().empty()) {
    return "grounding spans must be a non-empty array";
  }
  for (const JsonValue& span : spans->as_array()) {
    if (std::optional<std::string> message = validate_graph_span(span)) return message;
  }
  return std::nullopt;
}

// The key of a node: `id`, else `label`, the first present; "unknown" when
// neither is present or the present one is not text.
std::string node_key(const JsonObject& node) {
  const JsonValue* key = node.find("id");
  if (key == nullptr) key = node.find("label");
  return is_text(key) ? key->as_string() : std::string("unknown");
}

// Unlike nodes, edges do not fall back to their label.
std::string edge_key(const JsonObject& edge) {
  const JsonValue* key = edge.find("id");
  return is_text(key) ? key->as_string() : std::string("unknown-edge");
}

}  // namespace

// Describes how the request body maps onto the record: doc_id and nodes must be present,
// insertion_method and edges may be left out, and unknown keys are ignored. The description is
// built once, on the first call.
const JsonRecordDescription& json_description(std::type_identity<DocumentGraphProposalInput>) {
  using R = DocumentGraphProposalInput;
  static const JsonRecordDescription d = json_struct<R>("DocumentGraphProposalInput", {
      json_required<&R::doc_id>("doc_id"),
      json_defaulted<&R::insertion_method>("insertion_method"),
      json_required<&R::nodes>("nodes"),
      json_defaulted<&R::edges>("edges"),
  }).skipping_undeclared_keys();
  return d;
}

std::optional<std::string> validate_graph_span(const JsonValue& span) {
  if (!span.is_object()) return "mention span must be an object";
  for (std::string_view key : {"collection_page_url", "document_page_url", "doc_id", "insertion_method"}) {
    if (!is_text(span.find(key))) return "mention span " + std::string(key) + " must be a string";
  }
  std::optional<std::int64_t> start = json_integer(span.find("start_char"));
  if (!start) return "mention span start_char must be an integer";
  std::optional<std::int64_t> end = json_integer(span.find("end_char"));
  if (!end) return "mention span end_char must be an integer";
  if (*start < 0) return "mention span start_char must be >= 0";
  // An end of -1 is accepted with any valid start. Otherwise the span must not be empty: 5 to 6
  // passes, 5 to 5 does not.
  if (*end != -1 && *end <= *start) return "mention span end_char must be > start_char";
  return std::nullopt;
}

// Validates one node or edge and may add `mentions` to it, which is why the entity is taken by
// mutable reference. The order of the checks fixes which message is reported when several rules
// are broken.
std::optional<std::string> validate_graph_entity(JsonObject& entity, std::string_view doc_id,
                                                 std::string_view insertion_method, bool is_edge) {
  // Pointers are used only when the `mentions` key is absent; even a null value there blocks the
  // conversion and fails further down. This step must precede the checks so that generated
  // mentions are verified like supplied ones.
  if (!entity.contains("mentions")) {
    const JsonValue* metadata = entity.find("metadata");
    const JsonValue* pointers = metadata != nullptr ? metadata->find("pointers") : nullptr;
    if (pointers != nullptr && pointers->is_array() && !pointers->as_array().empty()) {
      std::expected<JsonArray, std::string> spans = pointer_spans(pointers->as_array(), doc_id, insertion_method);
      if (!spans) return std::move(spans.error());
      entity.insert_or_assign("mentions", JsonValue(std::move(*spans)));
    }
  }
  if (!is_text(entity.find("label"))) return "label must be a string";
  if (!is_text(entity.find("summary"))) return "summary must be a string";
  const JsonValue* type = entity.find("type");
  // The text test comes first because as_string is only reached for a present string value.
  if (!is_text(type) ||
      (type->as_string() != "entity" && type->as_string() != "relationship" &&
       type->as_string() != "reference_pointer")) {
    return "type must be entity, relationship, or reference_pointer";
  }
  const JsonValue* mentions = entity.find("mentions");
  if (mentions == nullptr || !mentions->is_array() || mentions->as_array().empty()) {
    return "at least one mention is required";
  }
  for (const JsonValue& mention : mentions->as_array()) {
    if (std::optional<std::string> message = validate_mention(mention)) return message;
  }
  // The remaining rules concern endpoints and apply to edges only.
  if (!is_edge) return std::nullopt;

  if (!is_text(entity.find("relation"))) return "relation must be a string";
  if (!is_text_list(entity.find("source_ids"))) return "source_ids must be an array of strings";
  if (!is_text_list(entity.find("target_ids"))) return "target_ids must be an array of strings";
  for (std::string_view key : {"source_edge_ids", "target_edge_ids"}) {
    const JsonValue* ids = entity.find(key);
    // These keys must be present, but may be null or an empty list; leaving one out is an error.
    if (ids == nullptr || !(ids->is_null() || is_text_list(ids))) {
      return std::string(key) + " must be null or an array of strings";
    }
  }
  return std::nullopt;
}

// Returns JSON as text: an array with one object holding `type` and `msg`. Callers store it as a
// string value, so a client has to parse it a second time.
std::string graph_validation_error(std::string_view message) {
  JsonObject error;
  error.insert_or_assign("type", JsonValue("value_error"));
  error.insert_or_assign("msg", JsonValue(message));
  JsonArray errors;
  errors.emplace_back(std::move(error));
  return compact_json(JsonValue(std::move(errors)));
}

ApiEffectResponse document_graph_validation_answer(const ApiEffectRequest& request) {
  std::expected<DocumentGraphProposalInput, JsonError> input =
      record_from_text<DocumentGraphProposalInput>(request.body);
  if (!input) return invalid_request_effect(input.error().to_string());

  JsonObject node_errors;
  // Iterates by mutable reference because validation can add mentions. They go into the parsed
  // input only and are not part of the answer.
  for (JsonObject& node : input->nodes) {
    if (std::optional<std::string> message =
            validate_graph_entity(node, input->doc_id, input->insertion_method, false)) {
      // Entries are keyed by name, so failing nodes with the same key, such as several "unknown"
      // ones, leave just the last message. The map is still non-empty, so `ok` stays false.
      node_errors.insert_or_assign(node_key(node), JsonValue(graph_validation_error(*message)));
    }
  }
  JsonObject edge_errors;
  for (JsonObject& edge : input->edges) {
    if (std::optional<std::string> message =
            validate_graph_entity(edge, input->doc_id, input->insertion_method, true)) {
      edge_errors.insert_or_assign(edge_key(edge), JsonValue(graph_validation_error(*message)));
    }
  }
  JsonObject answer;
  // Must be computed before the two maps are moved into the answer below, as a moved-from map no
  // longer tells whether there were errors.
  answer.insert_or_assign("ok", JsonValue(node_errors.empty() && edge_errors.empty()));
  answer.insert_or_assign("node_errors", JsonValue(std::move(node_errors)));
  answer.insert_or_assign("edge_errors", JsonValue(std::move(edge_errors)));
  return json_effect(200, JsonValue(std::move(answer)));
}

}  // namespace marnivole
