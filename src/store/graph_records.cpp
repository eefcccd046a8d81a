/*
 * Writes graph records and vector matches as JSON text by hand and reads graph records back
 * through static field descriptions. Writing goes through GraphRecordView, so owned and lent
 * records share push_graph_record_json, and a match wraps that same text with its distance. The
 * JsonValue forms are made by writing the text and parsing it again. The writer spells its keys
 * out itself while reading follows the description, so a changed field must be changed in both.
 */
#include "store/graph_records.h"

#include <cmath>

#include "json/json_writer.h"

namespace marnivole {

std::string_view distance_metric_name(DistanceMetric metric) noexcept { return json_enum_name(metric); }

const JsonEnumDescription& json_description(std::type_identity<DistanceMetric>) {
  // The names stand in the order of the enumerators (Cosine 0, L2 1, Ip 2), so a new metric needs
  // its name at the matching place.
  static const JsonEnumDescription description{{"cosine", "l2", "ip"}};
  return description;
}

std::expected<void, StoreError> finite_vector(std::span<const float> values) {
  for (float value : values) {
    if (!std::isfinite(value)) return std::unexpected(StoreError::NonFiniteVector());
  }
  return {};
}

// Copies no text or floats: document and metadata are references and the embedding is a span into
// the record's vector. The view must not outlive the record, nor a change that reallocates that
// vector. An embedding that is present but empty stays present, and is written as [] rather than
// null.
GraphRecordView view_of(const GraphRecord& record) noexcept {
  GraphRecordView view{record.id, record.document, record.metadata, std::nullopt};
  if (record.embedding) view.embedding.emplace(*record.embedding);
  return view;
}

void push_graph_record_json(std::string& out, const GraphRecordView& record) {
  out += "{\"id\":";
  push_compact_json_string(out, record.id);
  out += ",\"document\":";
  JsonCodec<std::optional<std::string>>::write_text(out, record.document);
  out += ",\"metadata\":";
  JsonCodec<JsonObject>::write_text(out, record.metadata);
  out += ",\"embedding\":";
  if (!record.embedding) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (float component : *record.embedding) {
      if (!first) out += ',';
      first = false;
      JsonCodec<float>::write_text(out, component);
    }
    out += ']';
  }
  out += '}';
}

void push_vector_match_json(std::string& out, const GraphRecordView& record, double distance) {
  out += "{\"record\":";
  push_graph_record_json(out, record);
  out += ",\"distance\":";
  JsonCodec<double>::write_text(out, distance);
  out += '}';
}

const JsonRecordDescription& json_description(std::type_identity<GraphRecord>) {
  using R = GraphRecord;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; initialisation of a local static is thread-safe.
  static const JsonRecordDescription description = json_struct<R>("GraphMutationRecord", {
      json_required<&R::id>("id"),
      json_optional<&R::document>("document"),
      json_defaulted<&R::metadata>("metadata"),
      json_optional<&R::embedding>("embedding"),
  });
  return description;
}

JsonReadResult JsonCodec<GraphRecord>::read_text(JsonReader& reader, GraphRecord& out) {
  return json_record_detail::read_record_text(reader, json_description(std::type_identity<GraphRecord>{}), &out);
}

JsonReadResult JsonCodec<GraphRecord>::read_value(const JsonValue& value, JsonReadPath path, GraphRecord& out) {
  return json_record_detail::read_record_value(value, path, json_description(std::type_identity<GraphRecord>{}),
                                               &out);
}

JsonReadResult JsonCodec<GraphRecord>::take_value(JsonValue& value, JsonReadPath path, GraphRecord& out) {
  return json_record_detail::take_record_value(value, path, json_description(std::type_identity<GraphRecord>{}),
                                               &out);
}

// The value forms parse the text form: one writer of each shape.
JsonValue JsonCodec<GraphRecord>::write_value(const GraphRecord& value) {
  std::string text;
  write_text(text, value);
  // The result is taken without a check because the text comes straight from this type's own
  // writer.
  return parse_json(text).value();
}

JsonValue JsonCodec<VectorMatch>::write_value(const VectorMatch& value) {
  std::string text;
  write_text(text, value);
  return parse_json(text).value();
}

const JsonRecordDescription& json_description(std::type_identity<AppliedGraphMutation>) {
  using R = AppliedGraphMutation;
  static const JsonRecordDescription description = json_struct<R>("AppliedGraphMutation", {
      json_required<&R::event>("event"),
      json_required<&R::inserted>("inserted"),
      json_required<&R::mutated>("mutated"),
  });
  return description;
}

}  // namespace marnivole
