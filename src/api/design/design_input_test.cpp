/*
 * Checks the steps that come before a design route does its work: the path grammar, the capability
 * a route asks for, the body read as JSON and the designer it names. The tests are mostly tables
 * of texts with their expected results, and they call the functions directly without a store.
 * Refusals are compared by status and code, and the two kinds of designer refusal also by their
 * exact body.
 */
#include "api/design/design_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "workflow/design/design_route.h"
#include "workflow/design/design_testing.h"

namespace marnivole {
namespace design_input_test {

using testing::json;

TEST(DesignRouteTest, Grammar) {
  struct Case {
    std::string_view path;
    std::optional<DesignPath> expected;
  };
  // Returns an optional so that a row can hold either a path or std::nullopt. The id stays empty
  // for targets that name no single node or edge.
  auto path = [](std::string workflow_id, DesignTarget target, std::string id = {}) {
    return std::optional<DesignPath>(
        DesignPath{.workflow_id = std::move(workflow_id), .route = testing::route(target, std::move(id))});
  };
  // The query is cut off before the path is matched, so "redo?x=/a/b" is still redo, while
  // "design?/wf1/graph" leaves no workflow id and is refused. Letter case counts, and empty
  // segments are refused, as in "design//graph" and "nodes/".
  const Case cases[] = {
      {"/api/workflow/design/wf1/graph", path("wf1", DesignTarget::kGraph)},
      {"/api/workflow/design/wf1/graph?refresh=true", path("wf1", DesignTarget::kGraph)},
      {"/api/workflow/design/wf1/history", path("wf1", DesignTarget::kHistory)},
      {"/api/workflow/design/wf1/nodes", path("wf1", DesignTarget::kNodes)},
      {"/api/workflow/design/wf1/edges", path("wf1", DesignTarget::kEdges)},
      {"/api/workflow/design/wf1/undo", path("wf1", DesignTarget::kUndo)},
      {"/api/workflow/design/wf1/redo?x=/a/b", path("wf1", DesignTarget::kRedo)},
      {"/api/workflow/design/wf1/nodes/start", path("wf1", DesignTarget::kNode, "start")},
      {"/api/workflow/design/wf1/edges/e 1", path("wf1", DesignTarget::kEdge, "e 1")},
      // Ids stand as they are: no decoding, no trimming.
      {"/api/workflow/design/wf%201/nodes/a%2Fb", path("wf%201", DesignTarget::kNode, "a%2Fb")},
      {"/api/workflow/design/wf1", std::nullopt},
      {"/api/workflow/design/wf1/", std::nullopt},
      {"/api/workflow/design//graph", std::nullopt},
      {"/api/workflow/design/wf1/graph/", std::nullopt},
      {"/api/workflow/design/wf1/nodes/", std::nullopt},
      {"/api/workflow/design/wf1/nodes/start/extra", std::nullopt},
      {"/api/workflow/design/wf1/Graph", std::nullopt},
      {"/api/workflow/design/wf1/graph/x", std::nullopt},
      {"/api/workflow/design/wf1/undo/x", std::nullopt},
      {"/api/workflow/Design/wf1/graph", std::nullopt},
      {"/api/workflow/design/", std::nullopt},
      {"api/workflow/design/wf1/graph", std::nullopt},
      {"/api/workflow/design?/wf1/graph", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(workflow_design_route(c.path), c.expected) << c.path;
}

TEST(DesignRouteTest, Capabilities) {
  EXPECT_EQ(design_route_capability(testing::route(DesignTarget::kGraph)), "workflow.design.inspect");
  EXPECT_EQ(design_route_capability(testing::route(DesignTarget::kHistory)), "workflow.design.inspect");
  // Undo and redo need the write capability like the other changes, since they move the current
  // version.
  for (DesignTarget target : {DesignTarget::kNodes, DesignTarget::kNode, DesignTarget::kEdges, DesignTarget::kEdge,
                              DesignTarget::kUndo, DesignTarget::kRedo}) {
    EXPECT_EQ(design_route_capability(testing::route(target)), "workflow.design.write");
  }
}

TEST(DesignInputTest, BodyMustBeJson) {
  // Any JSON value passes this step, an array or a bare string included; whether it names a
  // designer is left to designer_id.
  EXPECT_EQ(parse_design_input("[1, \"x\"]").value(), json("[1,\"x\"]"));
  EXPECT_EQ(parse_design_input("\"text\"").value(), json("\"text\""));
  for (std::string_view body : {"", "{", "{\"designer_id\": }", "nul"}) {
    std::expected<JsonValue, DesignAnswer> input = parse_design_input(body);
    // Fatal, because the error may be read only when there is no value.
    ASSERT_FALSE(input) << body;
    EXPECT_EQ(input.error().status, 422);
    EXPECT_EQ(design_error_code(input.error()), "MARNIVOLE_INVALID_REQUEST");
    // The expected text is taken from parse_json on the same body, so the test does not depend on
    // the reader's wording.
    EXPECT_EQ(input.error().body.find("message")->as_string(), parse_json(body).error().to_string());
  }
}

TEST(DesignInputTest, Designer) {
  struct Case {
    std::string_view principal;
    std::string_view input;
    std::string_view designer;  // the answer, when accepted
    // 0 marks an accepted row, for which the loop compares the designer and skips the refusal
    // checks.
    std::uint16_t status;       // the refusal, otherwise
    std::string_view code;
  };
  const Case cases[] = {
      {R"({"sub":"alice"})", R"({"designer_id":"alice"})", "alice", 0, ""},
      {R"({"sub":"alice"})", R"({"designer_id":" Alice\u3000"})", "Alice", 0, ""},
      {R"({"sub":" ALICE "})", R"({"designer_id":"aLiCe"})", "aLiCe", 0, ""},
      {R"({"sub":"alice"})", R"({"designer_id":"bob"})", "", 403, "MARNIVOLE_DESIGNER_SUBJECT_MISMATCH"},
      // Only A-Z fold: a non-ASCII capital differs from its small letter.
      {R"({"sub":"émile"})", R"({"designer_id":"Émile"})", "", 403, "MARNIVOLE_DESIGNER_SUBJECT_MISMATCH"},
      {R"({"user_id":"carol"})", R"({"designer_id":"Carol"})", "Carol", 0, ""},
      {"{}", R"({"designer_id":" anyone "})", "anyone", 0, ""},
      {R"({"sub":"  "})", R"({"designer_id":"x"})", "x", 0, ""},
      {"{}", R"({"designer_id":42})", "", 422, "MARNIVOLE_INVALID_REQUEST"},
      {"{}", R"({"designer_id":"   "})", "", 422, "MARNIVOLE_INVALID_REQUEST"},
      {"{}", R"({"designer_id":null})", "", 422, "MARNIVOLE_INVALID_REQUEST"},
      {"{}", R"({})", "", 422, "MARNIVOLE_INVALID_REQUEST"},
      {"{}", R"(["designer_id"])", "", 422, "MARNIVOLE_INVALID_REQUEST"},
      // The body is looked at before the subject.
      {R"({"sub":"alice"})", R"({"designer_id":""})", "", 422, "MARNIVOLE_INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    std::expected<std::string, DesignAnswer> designer = designer_id(json(c.principal), json(c.input));
    if (c.status == 0) {
      // value() throws if the designer was refused, which fails the test.
      EXPECT_EQ(designer.value(), c.designer) << c.input;
      continue;
    }
    ASSERT_FALSE(designer) << c.input;
    EXPECT_EQ(designer.error().status, c.status) << c.input;
    EXPECT_EQ(design_error_code(designer.error()), c.code) << c.input;
  }
  // The table compares only status and code, so the full bodies, member order included, are
  // checked here once for each kind of refusal.
  EXPECT_EQ(compact_json(designer_id(json("{}"), json("{}")).error().body),
            R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"designer_id is required"})");
  EXPECT_EQ(compact_json(designer_id(json(R"({"sub":"a"})"), json(R"({"designer_id":"b"})")).error().body),
            R"({"code":"MARNIVOLE_DESIGNER_SUBJECT_MISMATCH","message":"designer_id must match authenticated subject"})");
}

}  // namespace design_input_test
}  // namespace marnivole
