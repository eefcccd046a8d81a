// The operations of the published API contract as the OpenAPI document
// describes them: one row per row of the frozen route table, in the same
// order, with the operation's snake-case name, its tag, its query
// parameters, its request body schema and its response media type.
//
// The table stands beside `kFrozenOpenapiRoutes` and is checked against it
// (same methods and paths in the same order).
#ifndef MARNIVOLE_API_OPENAPI_OPERATIONS_H_
#define MARNIVOLE_API_OPENAPI_OPERATIONS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace marnivole {

enum class OpenapiParameterType : std::uint8_t { kString, kInteger };

// A query parameter: optional unless `required`; `default_json` is the JSON
// text of its default (empty: none).
struct OpenapiQueryParameter {
  std::string_view name;
  OpenapiParameterType type = OpenapiParameterType::kString;
  std::string_view default_json;
  bool required = false;
};

struct OpenapiOperation {
  std::string_view method;
  std::string_view path;
  std::string_view name;         // snake case: "get_run"
  std::string_view tag;          // empty: untagged
  std::string_view query;        // names of the query parameter set (below)
  std::string_view body_schema;  // empty: no request body
  bool html = false;             // the 200 answer is text/html
  std::string_view description;  // empty: none
};

extern const std::array<OpenapiOperation, 84> kOpenapiOperations;

// The query parameters of a parameter set named in `OpenapiOperation::query`.
std::span<const OpenapiQueryParameter> openapi_query_parameters(std::string_view set);

}  // namespace marnivole

#endif  // MARNIVOLE_API_OPENAPI_OPERATIONS_H_
