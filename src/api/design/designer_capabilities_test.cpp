// The designer descriptor: who may read it, which steps reach the audited
// check, and the fixed body.
#include "api/design/designer_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"
#include "workflow/design/design_testing.h"

namespace marnivole {
namespace designer_capabilities_test {

using testing::json;

// Spelled out in full instead of built from the handler's constants, so that a change to the code
// or wording sent to clients fails here.
constexpr std::string_view kRefusal =
    R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN",)"
    R"("message":"Inspecting workflow design requires workflow.design.inspect capability"})";

// Runs each principal through the handler with a fake check that records its calls, so a row
// proves both the answer and whether the audited step was reached.
TEST(DesignerCapabilities, PrincipalListsThenTheAuditedCheck) {
  struct Case {
    std::string principal;
    bool granted;  // what the audited check answers
    int status;
    int checks;  // audited checks made
  };
  // Rows differ in list form (text or array), case, blanks and key choice. An empty or non-list
  // `capabilities` still hides a valid `caps`, hence 403 with 0 checks, and a role or an admin
  // subject grants nothing by itself. The "inspectx" row shows that a longer name does not match.
  const Case cases[] = {
      {R"({"ns":"workflow","caps":"Workflow.Design.Inspect, x"})", true, 200, 1},
      {R"({"ns":["other","*"],"caps":["workflow.design.inspect"]})", true, 200, 1},
      {R"({"ns":" Workflow ,x","capabilities":"workflow.design.inspect"})", true, 200, 1},
      {R"({"ns":["workflow"],"capabilities":[7," workflow.design.inspect "]})", true, 200, 1},
      // Refused by the audited check (a revocation, say).
      {R"({"ns":"workflow","caps":"workflow.design.inspect"})", false, 403, 1},
      // Refused before it: no audit record.
      {R"({"ns":"other","caps":"workflow.design.inspect"})", true, 403, 0},
      {R"({"caps":"workflow.design.inspect"})", true, 403, 0},
      {R"({"ns":"workflow","capabilities":[],"caps":"workflow.design.inspect"})", true, 403, 0},
      {R"({"ns":"workflow","capabilities":true,"caps":"workflow.design.inspect"})", true, 403, 0},
      {R"({"ns":"workflow","role":"rw","sub":"admin"})", true, 403, 0},
      {R"({"ns":"workflow","caps":"workflow.design.inspectx"})", true, 403, 0},
      {R"("workflow")", true, 403, 0},
  };
  for (const Case& c : cases) {
    // Adds the principal to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.principal);
    std::vector<std::string> checks;
    // Captures by reference, so the calls land in this row's own `checks` and the row's `granted`
    // decides the result.
    auto check = [&](std::string_view capability) {
      checks.emplace_back(capability);
      return c.granted;
    };
    // The query string and the body are filler: they must not influence the answer.
    ApiEffectResponse answer = designer_capabilities_answer(
        ApiEffectRequest{.method = "GET", .path = "/designer/capabilities?v=1", .body = "x", .principal = json(c.principal)},
        check);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(checks.size(), static_cast<std::size_t>(c.checks));
    // EXPECT_EQ does not stop the test, so this guard keeps checks[0] from being read in rows
    // where no call was made.
    if (!checks.empty()) {
      EXPECT_EQ(checks[0], "workflow.design.inspect");
    }
    EXPECT_EQ(answer.body, c.status == 200 ? kDesignerCapabilitiesBody : kRefusal);
  }
}

TEST(DesignerCapabilities, BodyIsCompactJsonInItsFixedOrder) {
  const JsonValue body = json(kDesignerCapabilitiesBody);
  // Parsing and writing back must reproduce the same bytes, so a stray space between the joined
  // raw literals would fail.
  EXPECT_EQ(compact_json(body), kDesignerCapabilitiesBody);
  std::vector<std::string> keys;
  for (const JsonMember& member : body.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "projection_schema", "design_features", "custom_ops",
                                            "node_types", "edge_types", "runtime"}));
  const JsonValue& runtime = *body.find("runtime");
  EXPECT_EQ(compact_json(*runtime.find("builtin_ops")), R"(["llm_call","start"])");
  EXPECT_EQ(compact_json(*runtime.find("nested_ops")), "[]");
  EXPECT_EQ(compact_json(*runtime.find("sandboxed_ops")), "[]");
  EXPECT_EQ(compact_json(*runtime.find("state_schema")), "{}");
  const JsonValue& edge = body.find("edge_types")->as_array()[0];
  EXPECT_EQ(compact_json(*edge.find("metadata_schema")->find("properties")->find("wf_multiplicity")),
            R"({"enum":["one","many"]})");
}

}  // namespace designer_capabilities_test
}  // namespace marnivole
