/*
 * Checks the way from an MCP tool call to a native HTTP request and from an HTTP answer back to
 * JSON-RPC. The request tests go through map(), which parses the arguments, asks mcp_tool_request
 * for the request and hands back its method, path and body; the template test calls
 * mcp_mapped_request with mappings of its own. The table and contract tests pin the list of tools,
 * 60 in total and 38 with a mapping, so adding a tool means changing counts in more than one test.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/mcp/mcp_tool_contract.h"
#include "api/mcp/mcp_tool_mapping.h"
#include "api/mcp/mcp_tool_table.h"
#include "api/server/mcp_endpoint.h"
#include "json/indented_json.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace mcp_test {

struct Mapped {
  std::string method;
  std::string path;
  std::string body;
};

// The arguments must be valid JSON, since the parse result is dereferenced unchecked. Gives
// nullopt when mcp_tool_request yields no request; otherwise it also checks that the principal
// came through unchanged and that the contract version is 1, so the tables below leave those two
// out.
std::optional<Mapped> map(std::string_view name, std::string_view arguments_json) {
  const JsonValue arguments = *parse_json(arguments_json);
  static const JsonObject kEmpty;
  // Arguments that are no object count as empty: `[]` still maps workflow.budget_snapshot, which
  // needs none, but gives nothing for workflow.run_status, which needs a run_id.
  const JsonObject& object = arguments.is_object() ? *arguments.if_object() : kEmpty;
  const JsonValue principal = *parse_json(R"({"sub":"p"})");
  auto request = mcp_tool_request(name, object, principal);
  if (!request) return std::nullopt;
  EXPECT_EQ(request->principal, principal);
  EXPECT_EQ(request->contract_version, 1u);
  return Mapped{request->method, request->path, request->body};
}

// Has a row for each of the 38 tools with a mapping, the count that OneRowPerToolInOrder expects.
// A tool that gains a mapping needs a row here and must leave the list in
// ToolsNotCutOverYieldNothing.
TEST(McpToolRequest, EveryCutOverTool) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* method;
    const char* path;
    const char* body;
  };
  // A body is empty, the arguments passed on in their own key order, or built from chosen fields.
  // workflow.run_resume builds one: it leaves out user_id and turn_node_id and writes null for
  // absent fields. workflow.service_trigger does so too and turns the payload `[1]`, which is no
  // object, into `{}`. Default limits differ by tool, from 100 to 10000. Design ids may be empty,
  // hence the doubled slash in `/api/workflow/design//nodes/node-a`.
  const Case cases[] = {
      {"workflow.run_status", R"({"run_id":"r1"})", "GET", "/api/workflow/runs/r1", ""},
      {"conversation.run_status", R"({"run_id":"r1"})", "GET", "/api/workflow/runs/r1", ""},
      {"workflow.run_cancel", R"({"run_id":"r1"})", "POST", "/api/workflow/runs/r1/cancel", ""},
      {"conversation.cancel_run", R"({"run_id":"r1"})", "POST", "/api/workflow/runs/r1/cancel", ""},
      {"workflow.run_events", R"({"run_id":"r1"})", "GET", "/api/workflow/runs/r1/events/poll?after_seq=0&limit=500", ""},
      {"workflow.run_replay", R"({"run_id":"r1","target_step_seq":2})", "GET", "/api/workflow/runs/r1/replay?target_step_seq=2", ""},
      {"workflow.run_checkpoint_get", R"({"run_id":"r1","step_seq":-4})", "GET", "/api/workflow/runs/r1/checkpoints/-4", ""},
      {"workflow.run_resume_contract", R"({"run_id":"r1"})", "GET", "/api/workflow/runs/r1/resume-contract", ""},
      {"workflow.run_resume", R"({"user_id":"u","workflow_id":"wf","run_id":"r1","turn_node_id":"t","suspended_token_id":1})",
       "POST", "/api/workflow/runs/r1/resume",
       R"({"suspended_node_id":null,"suspended_token_id":1,"client_result":null,"workflow_id":"wf","conversation_id":null})"},
      {"workflow.run_submit", "{}", "POST", "/api/workflow/runs", "{}"},
      {"workflow.dead_letters", "{}", "GET", "/api/workflow/dead-letters?limit=100", ""},
      {"workflow.dead_letter_replay", R"({"run_id":"r1"})", "POST", "/api/workflow/dead-letters/r1/replay", ""},
      {"workflow.message_orphans_repair", "{}", "POST", "/api/workflow/messages/repair-orphans?limit=100", ""},
      {"workflow.budget_snapshot", "[]", "GET", "/api/workflow/budget", ""},
      {"workflow.budget_history", "{}", "GET", "/api/workflow/budget/history?limit=200", ""},
      {"workflow.operator_dashboard", "{}", "GET", "/api/workflow/operator/dashboard?limit=100", ""},
      {"workflow.scheduler_timeline", "{}", "GET", "/api/workflow/scheduler/timeline?limit=200", ""},
      {"workflow.visibility_snapshot", "{}", "GET", "/api/workflow/visibility", ""},
      {"workflow.capabilities_snapshot", "{}", "GET", "/api/workflow/capabilities", ""},
      {"workflow.capability_approve", R"({"b":1,"a":2})", "POST", "/api/workflow/capabilities/approve", R"({"b":1,"a":2})"},
      {"workflow.capability_revoke", "{}", "POST", "/api/workflow/capabilities/revoke", "{}"},
      {"workflow.service_list", "{}", "GET", "/api/workflow/services?limit=200", ""},
      {"workflow.service_declare", R"({"service_id":"s"})", "POST", "/api/workflow/services", R"({"service_id":"s"})"},
      {"workflow.services_repair", "{}", "POST", "/api/workflow/services/repair?limit=10000", ""},
      {"workflow.service_get", R"({"service_id":"s1"})", "GET", "/api/workflow/services/s1", ""},
      {"workflow.service_events", R"({"service_id":"s1"})", "GET", "/api/workflow/services/s1/events?limit=500", ""},
      {"workflow.service_enable", R"({"service_id":"s1"})", "POST", "/api/workflow/services/s1/enable", ""},
      {"workflow.service_disable", R"({"service_id":"s1"})", "POST", "/api/workflow/services/s1/disable", ""},
      {"workflow.service_repair", R"({"service_id":"s1"})", "POST", "/api/workflow/services/s1/repair", ""},
      {"workflow.service_heartbeat", R"({"service_id":"s1","instance_id":"i"})", "POST",
       "/api/workflow/services/s1/heartbeat", R"({"service_id":"s1","instance_id":"i"})"},
      {"workflow.service_trigger", R"({"service_id":"s1","payload":[1]})", "POST", "/api/workflow/services/s1/trigger",
       R"({"trigger_type":null,"payload":{}})"},
      {"workflow.design_history", R"({"workflow_id":"wf"})", "GET", "/api/workflow/design/wf/history", ""},
      {"workflow.design_node_upsert", R"({"workflow_id":"wf","designer_id":"d","label":"L"})", "POST",
       "/api/workflow/design/wf/nodes", R"({"workflow_id":"wf","designer_id":"d","label":"L"})"},
      {"workflow.design_edge_upsert", R"({"workflow_id":"wf"})", "POST", "/api/workflow/design/wf/edges", R"({"workflow_id":"wf"})"},
      {"workflow.design_node_delete", R"({"workflow_id":"","node_id":"node-a"})", "DELETE",
       "/api/workflow/design//nodes/node-a", R"({"workflow_id":"","node_id":"node-a"})"},
      {"workflow.design_edge_delete", R"({"workflow_id":"wf","edge_id":""})", "DELETE", "/api/workflow/design/wf/edges/",
       R"({"workflow_id":"wf","edge_id":""})"},
      {"workflow.design_undo", R"({"workflow_id":"wf"})", "POST", "/api/workflow/design/wf/undo", R"({"workflow_id":"wf"})"},
      {"workflow.design_redo", R"({"workflow_id":"wf","designer_id":"\u00e9"})", "POST", "/api/workflow/design/wf/redo",
       "{\"workflow_id\":\"wf\",\"designer_id\":\"\xC3\xA9\"}"},
  };
  for (const Case& c : cases) {
    const auto mapped = map(c.name, c.arguments);
    // Ends the test before a missing request is dereferenced; the rows after it then go unchecked.
    ASSERT_TRUE(mapped.has_value()) << c.name;
    EXPECT_EQ(mapped->method, c.method) << c.name;
    EXPECT_EQ(mapped->path, c.path) << c.name;
    EXPECT_EQ(mapped->body, c.body) << c.name;
  }
}

TEST(McpToolRequest, ReadersAndEncoding) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* path;  // nullptr: nothing
  };
  // A query integer given as text, as a boolean, with a fraction or beyond 64 bits falls back to
  // its default, so `"50"` gives limit 500. Without a default, as for target_step_seq, there is no
  // request. An empty run_id is refused where it fills the path but merely drops the optional
  // query part of the timeline. Encoding depends on the place: the path encodes `/`, `?`, `#` and
  // `%`, the query `&`, `#`, `%` and `+`, so `r/1?x` passes unchanged in a query.
  const Case cases[] = {
      {"workflow.run_events", R"({"run_id":"r1","after_seq":-3,"limit":"50"})", "/api/workflow/runs/r1/events/poll?after_seq=-3&limit=500"},
      {"workflow.run_events", R"({"run_id":"r1","limit":50.0,"after_seq":9223372036854775808})",
       "/api/workflow/runs/r1/events/poll?after_seq=0&limit=500"},
      {"workflow.run_events", R"({"run_id":"r1","after_seq":-9223372036854775808,"limit":true})",
       "/api/workflow/runs/r1/events/poll?after_seq=-9223372036854775808&limit=500"},
      {"workflow.run_replay", R"({"run_id":"r1"})", nullptr},
      {"workflow.run_replay", R"({"run_id":"r1","target_step_seq":2.5})", nullptr},
      {"workflow.run_replay", R"({"run_id":"r1","target_step_seq":"2"})", nullptr},
      {"workflow.run_status", R"({"run_id":""})", nullptr},
      {"workflow.run_status", R"({"run_id":7})", nullptr},
      {"workflow.run_status", "[]", nullptr},
      {"workflow.scheduler_timeline", R"({"run_id":"r1","limit":5})", "/api/workflow/scheduler/timeline?limit=5&run_id=r1"},
      {"workflow.scheduler_timeline", R"({"run_id":""})", "/api/workflow/scheduler/timeline?limit=200"},
      {"workflow.design_node_delete", R"({"workflow_id":"wf"})", nullptr},
      {"workflow.design_node_delete", R"({"workflow_id":1,"node_id":"n"})", nullptr},
      {"workflow.service_get", R"({"service_id":""})", nullptr},
      {"workflow.design_history", "{}", nullptr},
      // Argument texts that would change how the path is read are encoded.
      {"workflow.run_status", R"({"run_id":"r1/replay?target_step_seq=1"})", "/api/workflow/runs/r1%2Freplay%3Ftarget_step_seq=1"},
      {"workflow.run_status", R"({"run_id":"a#b%c"})", "/api/workflow/runs/a%23b%25c"},
      {"workflow.message_orphans_repair", R"({"inbox_id":"a b&limit=1#x%"})",
       "/api/workflow/messages/repair-orphans?limit=100&inbox_id=a b%26limit=1%23x%25"},
      {"workflow.scheduler_timeline", R"({"run_id":"r/1?x"})", "/api/workflow/scheduler/timeline?limit=200&run_id=r/1?x"},
      {"workflow.scheduler_timeline", R"({"run_id":"a+b"})", "/api/workflow/scheduler/timeline?limit=200&run_id=a%2Bb"},
      {"workflow.design_node_delete", R"({"workflow_id":"w/x","node_id":"n?#"})", "/api/workflow/design/w%2Fx/nodes/n%3F%23"},
      {"workflow.service_trigger", R"({"service_id":"../s"})", "/api/workflow/services/..%2Fs/trigger"},
      // System ids pass unchanged.
      {"workflow.run_status", R"({"run_id":"wf|abc|n|1"})", "/api/workflow/runs/wf|abc|n|1"},
      {"workflow.service_get", R"({"service_id":"lane|x"})", "/api/workflow/services/lane|x"},
      {"workflow.run_status", R"({"run_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "/api/workflow/runs/0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const Case& c : cases) {
    const auto mapped = map(c.name, c.arguments);
    if (c.path == nullptr) {
      EXPECT_FALSE(mapped.has_value()) << c.name << " " << c.arguments;
    } else {
      ASSERT_TRUE(mapped.has_value()) << c.name << " " << c.arguments;
      EXPECT_EQ(mapped->path, c.path) << c.name;
    }
  }
}

// The arguments carry run_id, service_id and workflow_id, so a missing id is not what refuses
// these names. The first 22 are the tools that remain when 38 of 60 are mapped. The last four are
// empty, differ in case, end in a space or are cut short, and show that names are matched whole.
TEST(McpToolRequest, ToolsNotCutOverYieldNothing) {
  for (const char* name :
       {"conversation.ask", "conversation.create", "conversation.get_transcript", "document_id_from_file_name",
        "kg_find_edges", "kg_k_hop", "kg_load_persisted", "kg_neighbors", "kg_propose_bruteforce",
        "kg_semantic_seed_then_expand_text", "kg_shortest_path", "kg_viz_cytoscape_json", "kg_viz_d3_json",
        "propose_vector", "workflow.blocked_runs", "workflow.operator_inbox", "workflow.process_table",
        "workflow.process_timeline", "workflow.run_evidence", "workflow.run_lineage", "workflow.run_steps",
        "workflow.tool_audit", "", "Workflow.run_status", "workflow.run_status ", "workflow.service_"}) {
    EXPECT_FALSE(map(name, R"({"run_id":"r1","service_id":"s","workflow_id":"w","text":"t"})").has_value()) << name;
  }
}

TEST(McpToolTable, OneRowPerToolInOrder) {
  const std::vector<McpTool>& tools = mcp_tools();
  ASSERT_EQ(tools.size(), 60u);
  std::set<std::string_view> names;
  std::size_t mapped = 0;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Names must be unique over the whole table. The order check below compares the surface first
    // and would accept one name under two surfaces.
    EXPECT_TRUE(names.insert(tools[i].name).second) << tools[i].name;
    if (tools[i].mapping) ++mapped;
    if (i > 0) {
      EXPECT_LT(std::pair(tools[i - 1].surface, tools[i - 1].name), std::pair(tools[i].surface, tools[i].name));
    }
  }
  EXPECT_EQ(mapped, 38u);
}

TEST(McpToolMapping, PathTemplates) {
  struct Case {
    const char* path;
    const char* arguments;
    const char* filled;  // nullptr: nothing
  };
  // `{x}` needs a non-empty text, `{x:string}` also takes an empty one but not null, and `{n:int}`
  // refuses 1.0. `{n:int=7}` falls back to 7 when the argument is unusable, here the text `"1"`.
  // An unclosed brace gives no request. In the bracket cases, an absent y removes the whole part,
  // including `&b=` for which x had a value.
  const Case cases[] = {
      {"/a/{x}/b", R"({"x":"v"})", "/a/v/b"},
      {"/a/{x}", R"({"x":""})", nullptr},
      {"/a/{x:string}", R"({"x":""})", "/a/"},
      {"/a/{x:string}", R"({"x":null})", nullptr},
      {"/a/{x", R"({"x":"v"})", nullptr},
      // The same text in the path and in the query.
      {"/a/{x}?q={x}", R"({"x":"/?#%&+ "})", "/a/%2F%3F%23%25&+ ?q=/?%23%25%26%2B "},
      {"/a/{n:int}", R"({"n":-1})", "/a/-1"},
      {"/a/{n:int}", R"({"n":1.0})", nullptr},
      {"/a?n={n:int=7}", R"({"n":"1"})", "/a?n=7"},
      // An optional part goes whole when one of its placeholders has no value.
      {"/a?k=1[&b={x}&c={y}]&d=2", R"({"x":"1"})", "/a?k=1&d=2"},
      {"/a?k=1[&b={x}&c={y}]", R"({"x":"1","y":"2"})", "/a?k=1&b=1&c=2"},
  };
  const JsonValue principal = *parse_json(R"({"sub":"p"})");
  for (const Case& c : cases) {
    const JsonValue arguments = *parse_json(c.arguments);
    // The null third member of the mapping gives the empty body checked below. PUT occurs in none
    // of the tool rows above, so finding it in the request shows that the method is taken from the
    // mapping.
    const auto request = mcp_mapped_request(McpToolMapping{"PUT", c.path, nullptr}, *arguments.if_object(), principal);
    if (c.filled == nullptr) {
      EXPECT_FALSE(request.has_value()) << c.path << " " << c.arguments;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.path << " " << c.arguments;
    EXPECT_EQ(request->path, c.filled) << c.path;
    EXPECT_EQ(request->method, "PUT");
    EXPECT_EQ(request->body, "");
  }
}

TEST(McpToolContract, SurfacesAndForm) {
  const std::string& text = mcp_tool_contract_text();
  std::cout << "MCP tool contract: " << text.size() << " bytes (55648)\n";
  // An exact byte count: an edit that changes the length of the contract text, even by its
  // spacing, must change this number and the one printed above.
  EXPECT_EQ(text.size(), 55648u);
  const JsonValue contract = *parse_json(text);
  EXPECT_EQ(contract.if_object()->find("contract_version")->as_string(), "1.0.0");
  const JsonObject& surfaces = *contract.if_object()->find("surfaces")->if_object();
  std::size_t total = 0;
  for (const auto& [surface, count] : {std::pair{"conversation", 5u}, std::pair{"root", 11u}, std::pair{"workflow", 44u}}) {
    const JsonArray& tools = *surfaces.find(surface)->if_array();
    EXPECT_EQ(tools.size(), count) << surface;
    total += tools.size();
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const JsonObject& tool = *tools[i].if_object();
      std::string keys;
      for (const JsonMember& m : tool) keys += m.key + ",";
      // With a comma written after each key, one comparison checks both that a tool has exactly
      // these five keys and that they are in byte order.
      EXPECT_EQ(keys, "description,inputSchema,name,outputSchema,title,");
      if (i > 0) {
        EXPECT_LT(tools[i - 1].if_object()->find("name")->as_string(), tool.find("name")->as_string());
      }
      EXPECT_EQ(tool.find("inputSchema")->if_object()->begin()->key, "additionalProperties");
    }
    // The compact answer keeps the stored order.
    EXPECT_EQ(mcp_surface_tools_json(surface), compact_json(*surfaces.find(surface)));
  }
  EXPECT_EQ(total, 60u);
  // Sorting and indenting the parsed contract must give back its own text plus a final newline, so
  // an edit has to keep the keys sorted and this layout.
  EXPECT_EQ(text, sorted_indented_json(contract) + "\n");
  // An unknown surface gives the JSON text `null`, not an empty array.
  EXPECT_EQ(mcp_surface_tools_json("other"), "null");
}

// A result request is an object with id and result in either order, or the array [id, result]. The
// answer puts the id before the result whichever came first, while the members inside the result
// keep their order, b before a.
TEST(McpResult, FromText) {
  EXPECT_EQ(*mcp_result_from_str(R"({"id":7,"result":{"ok":true}})"), R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
  EXPECT_EQ(*mcp_result_from_str(R"({"result":1,"id":null})"), R"({"jsonrpc":"2.0","id":null,"result":1})");
  EXPECT_EQ(*mcp_result_from_str(R"([7,{"b":1,"a":2}])"), R"({"jsonrpc":"2.0","id":7,"result":{"b":1,"a":2}})");
  struct Refusal {
    const char* text;
    const char* message;
  };
  // Unlike in the graph proposal body, an undeclared key is refused here: in the second text,
  // column 22 is the closing quote of `x`. `[7,1,2]` fails at its third element, column 6, as
  // trailing characters, while `[7]` is too short and fails at its closing bracket.
  for (const Refusal& r : {Refusal{R"({"id":7})", "missing field `result` at line 1 column 8"},
                           Refusal{R"({"id":7,"result":1,"x":0})", "unknown field `x`, expected `id` or `result` at line 1 column 22"},
                           Refusal{R"({"id":7,"id":8,"result":1})", "duplicate field `id` at line 1 column 12"},
                           Refusal{"[7]", "invalid length 1, expected struct McpResultRequest with 2 elements at line 1 column 3"},
                           Refusal{"[7,1,2]", "trailing characters at line 1 column 6"},
                           Refusal{"\"x\"", "invalid type: string \"x\", expected struct McpResultRequest at line 1 column 3"}}) {
    auto answer = mcp_result_from_str(r.text);
    ASSERT_FALSE(answer.has_value()) << r.text;
    EXPECT_EQ(answer.error().to_string(), r.message) << r.text;
  }
}

TEST(McpEffectAnswer, StatusesAndBodies) {
  const std::string_view id = R"({"k":[1]})";
  // The id is handed over as JSON text and put into the answer as it stands, so an object works as
  // well as a number. Status 202 counts as success.
  EXPECT_EQ(mcp_effect_answer(id, {"application/json", "42", 202}).body,
            R"({"jsonrpc":"2.0","id":{"k":[1]},"result":42})");
  // A body declared as HTML is not placed in the answer; the result becomes null and the text is
  // dropped.
  EXPECT_EQ(mcp_effect_answer(id, {"text/html", "<p>", 200}).body, R"({"jsonrpc":"2.0","id":{"k":[1]},"result":null})");
  // 199 and 300 lie just outside the success range. These failures still answer HTTP 200; the
  // client learns of them from the `error` member, which carries the service's own body as `data`.
  for (std::uint16_t status : {199, 300, 404, 501}) {
    const HttpAnswer answer = mcp_effect_answer("1", {"application/json", R"({"code":"X"})", status});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Native application service error","data":{"code":"X"}}})");
  }
}

}  // namespace mcp_test
}  // namespace marnivole
