// POST /api/document.validate_graph: checks a proposed document graph (the
// nodes and edges a document parser extracted, each grounded in character
// spans of the source) against the shape grounded graph entities must have.
// Reads no store, checks no capability, does not look at the principal.
//
// The body is a DocumentGraphProposalInput: {doc_id (required),
// insertion_method (default "document_parser_v1"), nodes (required), edges
// (default empty)}, every node and edge a JSON object; undeclared keys are
// skipped, a repeated key is refused; the array form takes the fields in
// this order and may leave off insertion_method and edges. A body that does
// not read answers 422 "MARNIVOLE_INVALID_REQUEST" with the reader's text and
// " at line L column C".
//
// Otherwise 200 {"ok", "node_errors", "edge_errors"}: each failing entity's
// key (a node: its text `id`, else its text `label`, else "unknown"; a
// non-text value found first gives "unknown"; an edge: its text `id`, else
// "unknown-edge") maps to graph_validation_error of its first broken rule,
// a string holding the JSON text [{"type":"value_error","msg":...}]. Two
// failing entities with one key leave one entry, at the first's place, with
// the later message. Rule failures are data: the status stays 200.
//
// validate_graph_entity runs the rules in their fixed order (pointer
// conversion when `mentions` is absent, label, summary, type, mentions and
// their spans; edges then relation, source_ids, target_ids, source_edge_ids,
// target_edge_ids) and answers the first failure's message; the pointer
// conversion may set the entity's `mentions`. validate_graph_span checks one
// span. An integer here is a JSON number written without fraction or
// exponent that fits a signed 64-bit integer.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_DESIGN_DOCUMENT_GRAPH_VALIDATION_H_
#define MARNIVOLE_API_DESIGN_DOCUMENT_GRAPH_VALIDATION_H_

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/routes/api_effect.h"
#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

struct DocumentGraphProposalInput {
  std::string doc_id;
  std::string insertion_method = "document_parser_v1";
  std::vector<JsonObject> nodes;
  std::vector<JsonObject> edges;
};
const JsonRecordDescription& json_description(std::type_identity<DocumentGraphProposalInput>);

// The answer to a request the router has matched (POST on the route path
// "/api/document.validate_graph"): only its body is read.
ApiEffectResponse document_graph_validation_answer(const ApiEffectRequest& request);

std::optional<std::string> validate_graph_entity(JsonObject& entity, std::string_view doc_id,
                                                 std::string_view insertion_method, bool is_edge);
std::optional<std::string> validate_graph_span(const JsonValue& span);

// The error text of one entity: [{"type":"value_error","msg":message}], compact.
std::string graph_validation_error(std::string_view message);

}  // namespace marnivole

#endif  // MARNIVOLE_API_DESIGN_DOCUMENT_GRAPH_VALIDATION_H_
