// Records of the graph side of the store layer: a graph record and a vector
// match, the scope of a record, the distance metric, the in-memory vector
// query, and the PostgreSQL graph store's inputs (table names, reads, vector
// queries, plain upserts and metadata patches, and the mutations that record
// an entity event) with the result of a mutation.
//
// Plain owned data with no checks of their own. Embeddings are
// single-precision; distances are doubles.
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_GRAPH_RECORDS_H_
#define MARNIVOLE_STORE_GRAPH_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/entity_event_envelope.h"
#include "json/json_value.h"
#include "store/metadata_filter.h"

namespace marnivole {

struct GraphRecord {
  std::string id;
  std::optional<std::string> document;
  JsonObject metadata;
  std::optional<std::vector<float>> embedding;

  friend bool operator==(const GraphRecord&, const GraphRecord&) = default;
};

// A record and its distance to a query vector; smaller is nearer.
struct VectorMatch {
  GraphRecord record;
  double distance = 0.0;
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

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_GRAPH_RECORDS_H_
