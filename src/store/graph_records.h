// Records of the graph side of the store layer: a graph record and a vector
// match, the scope of a record, the distance metric, the in-memory vector
// query, and the PostgreSQL graph store's inputs (table names, reads, vector
// queries, plain upserts and metadata patches, and the mutations that record
// an entity event) with the result of a mutation.
//
// Plain owned data with no checks of their own. Embeddings are
// single-precision; distances are doubles.
//
// JSON forms (json_record.h):
//   GraphRecord          id document metadata embedding; read as "struct
//                        GraphMutationRecord": id required, document and
//                        embedding optional (null or absent: none), metadata
//                        defaulted ({}), the array form 1 to 4 elements.
//                        Written through GraphRecordView, so a stored record
//                        writes without being copied out.
//   VectorMatch          record distance (written only)
//   AppliedGraphMutation event inserted mutated
//   DistanceMetric       "cosine", "l2", "ip" (a string, or an object with
//                        that one key and a null or {} value)
// Every key is written, an absent value as null. Embedding components are
// widened from float to double (0.1f is written as 0.10000000149011612); a
// non-finite number, component or distance, is written as null.
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_GRAPH_RECORDS_H_
#define MARNIVOLE_STORE_GRAPH_RECORDS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"
#include "store/entity_event_envelope.h"
#include "store/metadata_filter.h"
#include "store/store_error.h"

namespace marnivole {

struct GraphRecord {
  std::string id;
  std::optional<std::string> document;
  JsonObject metadata;
  std::optional<std::vector<float>> embedding;

  friend bool operator==(const GraphRecord&, const GraphRecord&) = default;
};

// A graph record as something that holds it lends it out: the parts by
// reference, the embedding as a view of floats kept elsewhere.
struct GraphRecordView {
  std::string_view id;
  const std::optional<std::string>& document;
  const JsonObject& metadata;
  std::optional<std::span<const float>> embedding;
};

GraphRecordView view_of(const GraphRecord& record) noexcept;

// The JSON text of a record, and of a vector match of it.
void push_graph_record_json(std::string& out, const GraphRecordView& record);
void push_vector_match_json(std::string& out, const GraphRecordView& record, double distance);

const JsonRecordDescription& json_description(std::type_identity<GraphRecord>);

// Read by its description, written through its view.
template <>
struct JsonCodec<GraphRecord> {
  static JsonReadResult read_text(JsonReader& reader, GraphRecord& out);
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, GraphRecord& out);
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, GraphRecord& out);
  static void write_text(std::string& out, const GraphRecord& value) { push_graph_record_json(out, view_of(value)); }
  static JsonValue write_value(const GraphRecord& value);
};

// NonFiniteVector at the first NaN or infinite component; an empty vector
// passes.
std::expected<void, StoreError> finite_vector(std::span<const float> values);

// A record and its distance to a query vector; smaller is nearer.
struct VectorMatch {
  GraphRecord record;
  double distance = 0.0;
};

// Written only.
template <>
struct JsonCodec<VectorMatch> {
  static void write_text(std::string& out, const VectorMatch& value) {
    push_vector_match_json(out, view_of(value.record), value.distance);
  }
  static JsonValue write_value(const VectorMatch& value);
};

// Where a graph record lives.
struct GraphScope {
  std::string namespace_name;
  std::optional<std::string> workspace_id;
  std::optional<std::string> graph_space;

  friend bool operator==(const GraphScope&, const GraphScope&) = default;
};

// Distance between query q and candidate c:
//   Cosine  1 - (q.c) / (|q| |c|)
//   L2      |q - c|
//   Ip      -(q.c)
enum class DistanceMetric : std::uint8_t {
  Cosine = 0,
  L2 = 1,
  Ip = 2,
};

// The request name of a metric: "cosine", "l2", "ip".
std::string_view distance_metric_name(DistanceMetric metric) noexcept;
const JsonEnumDescription& json_description(std::type_identity<DistanceMetric>);

// A nearest-neighbour query of the in-memory store (namespace beside it).
struct VectorQuery {
  std::vector<float> embedding;
  std::uint64_t limit = 0;
  MetadataFilter metadata;
  DistanceMetric metric = DistanceMetric::Cosine;
};

// Read records of one graph table of the PostgreSQL store.
struct GraphProjectionRead {
  GraphScope scope;
  std::string table;
  std::optional<std::vector<std::string>> ids;
  MetadataFilter metadata;
  std::uint64_t limit = 0;
};

// A nearest-neighbour query over one graph table of the PostgreSQL store.
struct GraphProjectionVectorQuery {
  GraphScope scope;
  std::string table;
  std::vector<float> embedding;
  std::uint64_t limit = 0;
  MetadataFilter metadata;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::uint64_t embedding_dim = 0;
};

// Write one graph record together with the entity event that records it.
struct GraphMutation {
  GraphScope scope;
  std::string table;
  std::string entity_kind;
  std::string event_id;
  std::string op;
  GraphRecord record;
  JsonValue payload;
  std::uint64_t embedding_dim = 0;
};

// Patch the metadata (and the document) of one graph record together with
// the entity event that records it.
struct GraphMetadataPatchMutation {
  GraphScope scope;
  std::string table;
  std::string entity_kind;
  std::string event_id;
  std::string op;
  std::string entity_id;
  std::optional<std::string> document;
  JsonObject metadata_patch;
  JsonValue payload;
};

// Delete one graph record together with the entity event ("DELETE") that
// records it.
struct GraphDeleteMutation {
  GraphScope scope;
  std::string table;
  std::string entity_kind;
  std::string event_id;
  std::string entity_id;
  JsonValue payload;
};

// Write one graph record, without an event.
struct GraphProjectionUpsert {
  GraphScope scope;
  std::string table;
  GraphRecord record;
  std::uint64_t embedding_dim = 0;
};

// Merge metadata into one graph record (and replace its document, or patch
// the document's own "metadata" object), without an event.
struct GraphProjectionMetadataPatch {
  GraphScope scope;
  std::string table;
  std::string entity_id;
  std::optional<std::string> document;
  JsonObject metadata_patch;
  bool patch_document_metadata = true;
};

// The four graph tables of a PostgreSQL store schema.
struct GraphTableNames {
  std::string nodes = "vtm_nodes";
  std::string edges = "vtm_edges";
  std::string documents = "vtm_documents";
  std::string domains = "vtm_domains";

  friend bool operator==(const GraphTableNames&, const GraphTableNames&) = default;
};

// The result of a graph mutation.
struct AppliedGraphMutation {
  EntityEventEnvelope event;
  bool inserted = false;
  bool mutated = false;
};

const JsonRecordDescription& json_description(std::type_identity<AppliedGraphMutation>);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_GRAPH_RECORDS_H_
