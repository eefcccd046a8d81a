// The published API contract, `FROZEN_OPENAPI_DOCUMENT`: an OpenAPI 3.1
// document generated once, at first use, from the operation table
// (the published rows of route_table.h) and the request body schemas.
//
// Text form: keys sorted in byte order at every level, two-space
// indentation with one key or item per line, ": " after keys, {} and [] for
// empties, non-ASCII characters as raw UTF-8, one final newline.
//
// operationId = name + "_" + the path with every character outside
// [A-Za-z0-9_] written "_" + "_" + the lower-case method; summary = the
// name's words capitalised. Every operation documents 200 (text/html for the
// four page routes, otherwise JSON with an open schema); an operation with a
// parameter or a body also documents 422 (HTTPValidationError).
//
// Thread-safety: the text is built once (thread-safe static) and immutable.
#ifndef MARNIVOLE_API_OPENAPI_OPENAPI_DOCUMENT_H_
#define MARNIVOLE_API_OPENAPI_OPENAPI_DOCUMENT_H_

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

const std::string& frozen_openapi_document();

// The pieces, for tests.
std::string openapi_operation_id(std::string_view name, std::string_view path, std::string_view method);
std::string openapi_summary(std::string_view name);

}  // namespace marnivole

#endif  // MARNIVOLE_API_OPENAPI_OPENAPI_DOCUMENT_H_
