/*
 * Checks the finished document by parsing it back and comparing it with the route table, with
 * known totals and with its own re-rendered text. The helpers for ids and summaries are tested
 * directly on small examples. The totals are literals, so publishing or removing an operation
 * means updating them here.
 */
#include "api/openapi/openapi_document.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>

#include "api/routes/route_table.h"
#include "json/indented_json.h"
#include "json/json_reader.h"

namespace marnivole {
namespace openapi_document_test {

TEST(OpenapiDocument, OperationsAreThePublishedRowsOfTheRouteTable) {
  const JsonValue document = *parse_json(frozen_openapi_document());
  // Pairs of method and path, gathered from the document here and from the table below. Comparing
  // the sets finds a missing operation as well as a surplus one.
  std::set<std::pair<std::string, std::string>> documented;
  std::set<std::string> ids;
  for (const JsonMember& path : *document.if_object()->find("paths")->if_object()) {
    for (const JsonMember& method : *path.value.if_object()) {
      documented.emplace(method.key, path.key);
      ids.insert(method.value.if_object()->find("operationId")->as_string());
    }
  }
  std::set<std::pair<std::string, std::string>> routed;
  for (const RouteRow& row : route_table()) {
    if (row.surface != RouteSurface::kPublished) continue;
    std::string method(row.method);
    // Plain offset arithmetic, right for the letters A to Z only: 'G' becomes 'g'.
    for (char& c : method) c = static_cast<char>(c - 'A' + 'a');
    routed.emplace(method, std::string(row.path));
  }
  EXPECT_EQ(documented, routed);
  // A set drops duplicates, so two operations sharing an id would leave fewer than 84.
  EXPECT_EQ(ids.size(), 84u);  // operation ids are unique
}

TEST(OpenapiDocument, NamesAndTextForm) {
  EXPECT_EQ(openapi_operation_id("health", "/health", "GET"), "health_health_get");
  EXPECT_EQ(openapi_operation_id("get_run", "/api/runs/{run_id}", "GET"), "get_run_api_runs__run_id__get");
  EXPECT_EQ(openapi_operation_id("x", "/a.b:c-d", "DELETE"), "x_a_b_c_d_delete");
  EXPECT_EQ(openapi_summary("get_run"), "Get Run");
  EXPECT_EQ(openapi_summary("health"), "Health");
  const std::string& text = frozen_openapi_document();
  EXPECT_EQ(text.back(), '\n');
  // Parsing and writing again must reproduce the text byte for byte; the newline is added because
  // the writer gives none.
  EXPECT_EQ(text, sorted_indented_json(*parse_json(text)) + "\n");  // keys sorted at every level
}

TEST(OpenapiDocument, Counts) {
  const JsonValue document = *parse_json(frozen_openapi_document());
  const JsonObject& paths = *document.if_object()->find("paths")->if_object();
  // Each contains() below adds 0 or 1, so these end up as numbers of operations.
  std::size_t operations = 0, with_parameters = 0, with_body = 0, with_422 = 0, with_description = 0;
  std::map<std::string, int> tags;
  for (const JsonMember& path : paths) {
    for (const JsonMember& method : *path.value.if_object()) {
      const JsonObject& operation = *method.value.if_object();
      ++operations;
      with_parameters += operation.contains("parameters");
      with_body += operation.contains("requestBody");
      with_description += operation.contains("description");
      with_422 += operation.find("responses")->if_object()->contains("422");
      // Counts the first tag only, which suffices as operation_object writes no more than one.
      if (const JsonValue* list = operation.find("tags")) ++tags[(*list->if_array())[0].as_string()];
    }
  }
  const std::size_t schemas = document.if_object()->find("components")->if_object()->find("schemas")->if_object()->size();
  // Prints each total with the expected one in brackets; only four of them are asserted below, the
  // rest are for reading.
  std::cout << "operations " << operations << " (84), paths " << paths.size() << " (82), with parameters "
            << with_parameters << " (63), bodies " << with_body << " (22), with 422 " << with_422
            << " (72), descriptions " << with_description << " (2), tags runtime " << tags["runtime"] << " (44) chat "
            << tags["chat"] << " (17) auth " << tags["auth"] << " (4) syscall " << tags["syscall"]
            << " (3), schemas " << schemas << " (36), bytes " << frozen_openapi_document().size() << " (146677)\n";
  EXPECT_EQ(operations, 84u);
  EXPECT_EQ(paths.size(), 82u);
  EXPECT_EQ(with_body, 22u);
  EXPECT_EQ(schemas, 36u);
}

}  // namespace openapi_document_test
}  // namespace marnivole
