/*
 * Checks the dispatcher through a recording subclass whose overrides write down the stage number
 * and the values they were given. The helper claimed_by sends one request to a fresh recorder and
 * turns the outcome into a short text, which a table of methods and paths compares with the
 * expected family. A second test uses the plain base class to pin down the 501 answer and its
 * exact body.
 */
#include "api/application/application_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marnivole {
namespace {

// Records which family was handed which request, with what it extracted.
class RecordingRoutes final : public ApplicationRoutes {
 public:
  // Stays empty until an override runs, which is how claimed_by can tell that no family was
  // called.
  std::string call;

  // The text is moved into call first and the body is then copied from call, so both hold the same
  // value. Status 299 only has to differ from 501, the mark of an unclaimed request.
  ApiEffectResponse record(std::string text) {
    call = std::move(text);
    return ApiEffectResponse{.content_type = "text/plain", .body = call, .status = 299};
  }

  // The view becomes a string before joining, because a string literal and a string_view cannot be
  // added with "+". Recording the page shows that the query was cut off: "/viz/cytoscape?doc_id=x"
  // gives "1 viz /viz/cytoscape".
  ApiEffectResponse visualization_shell_effect(const ApiEffectRequest&, std::string_view page) override {
    return record("1 viz " + std::string(page));
  }
  ApiEffectResponse document_graph_validation_effect(const ApiEffectRequest&) override { return record("2 validate"); }
  ApiEffectResponse capability_effect(const ApiEffectRequest&, std::string_view route) override {
    return record("3 capability " + std::string(route));
  }
  ApiEffectResponse syscall_read_effect(const ApiEffectRequest&, std::string_view route) override {
    return record("4 syscall read " + std::string(route));
  }
  // The brackets make stray spaces or an empty name visible in a failed comparison; " Run " has to
  // come out as "[run]".
  ApiEffectResponse syscall_effect(const ApiEffectRequest&, const std::string& op) override {
    return record("5 syscall [" + op + "]");
  }
  ApiEffectResponse designer_capabilities_effect(const ApiEffectRequest&) override { return record("6 designer"); }
  // The target is written as the number of its enumerator, so the table depends on the enum's
  // order: 0 is expected for "graph" and 3 for a node path. A graph path has an empty entity id,
  // which leaves the trailing blank in "7 design wf 0 ".
  ApiEffectResponse workflow_design_effect(const ApiEffectRequest&, const DesignPath& design) override {
    return record("7 design " + design.workflow_id + " " + std::to_string(static_cast<int>(design.route.target)) +
                  " " + design.route.entity_id);
  }
  // The names are indexed by the enumerator's value, so they must follow the order of
  // ServiceRead::Kind: kList 0, kService 1, kEvents 2. A new enumerator needs a name here too, or
  // the index runs past the array.
  ApiEffectResponse service_read(const ApiEffectRequest&, const ServiceRead& read) override {
    static const char* kKinds[] = {"list", "one", "events"};
    return record("8 service " + std::string(kKinds[static_cast<int>(read.kind)]) + " [" + read.service_id + "]");
  }
  ApiEffectResponse declare_service(const ApiEffectRequest&) override { return record("9 declare"); }
  ApiEffectResponse trigger_service(const ApiEffectRequest&, const std::string& id) override {
    return record("10 trigger [" + id + "]");
  }
  // "all" without brackets marks an absent id, which keeps POST .../services/repair apart from
  // .../services/repair/repair, where the service itself is called "repair" and the text is "11
  // repair [repair]".
  ApiEffectResponse repair_service_projections(const ApiEffectRequest&, const ServiceRepairRoute& repair) override {
    return record("11 repair " + (repair.service_id ? "[" + *repair.service_id + "]" : std::string("all")));
  }
  ApiEffectResponse set_service_enabled(const ApiEffectRequest&, const ServiceEnabledRoute& route) override {
    return record("12 " + std::string(route.enabled ? "enable" : "disable") + " [" + route.service_id + "]");
  }
  // An empty id shows as "13 heartbeat []", so the table can tell an empty id from a request that
  // was not claimed.
  ApiEffectResponse record_service_heartbeat(const ApiEffectRequest&, const std::string& id) override {
    return record("13 heartbeat [" + id + "]");
  }
  ApiEffectResponse replay_dead_letter(const ApiEffectRequest&, const std::string& run_id) override {
    return record("14 replay [" + run_id + "]");
  }
  ApiEffectResponse repair_orphaned_messages(const ApiEffectRequest&) override { return record("15 orphans"); }
  ApiEffectResponse claim_runtime_work(const ApiEffectRequest&) override { return record("16 claim"); }
  ApiEffectResponse apply_runtime_result(const ApiEffectRequest&) override { return record("17 results"); }
  ApiEffectResponse submit_run(const ApiEffectRequest&) override { return record("18 submit"); }
  ApiEffectResponse operational_view(const ApiEffectRequest&, std::string_view view) override {
    return record("19 view " + std::string(view));
  }
  // Tail segments are bracketed one by one to show empty ones as well: "/api/runs/r1/" has the
  // tail {""} and gives "20 run [r1] []", while "/api/runs/r1" has no tail and gives "20 run
  // [r1]".
  ApiEffectResponse run_route(const ApiEffectRequest&, const RunRoute& run) override {
    std::string text = "20 run [" + run.run_id + "]";
    for (const std::string& segment : run.tail) text += " [" + segment + "]";
    return record(std::move(text));
  }
};

// The family that claims (method, path), or "21" when none does.
std::string claimed_by(std::string method, std::string path) {
  // A new recorder per request keeps a call recorded for one table row from leaking into the next.
  RecordingRoutes routes;
  const ApiEffectResponse answer =
      dispatch_application_request(
      ApiEffectRequest{.method = std::move(method), .path = std::move(path), .body = "", .principal = JsonValue()}, routes);
  // RecordingRoutes overrides all twenty families and they answer 299, so a 501 can only come from
  // the dispatcher's own last stage. The check on call confirms that no family ran before that
  // answer.
  if (answer.status == 501) {
    EXPECT_TRUE(routes.call.empty());
    return "21";
  }
  return routes.call;
}

// The refusals matter as much as the matches: rows that expect "21" fix where a family ends, such
// as a trailing slash, an extra segment, an empty id or the wrong method.
TEST(ApplicationDispatch, EachStageClaimsItsMethodsAndPaths) {
  // The family field is the full recorded text with the extracted values, not just the stage
  // number, so a right stage with a wrong id fails too.
  struct Case {
    const char* method;
    const char* path;
    const char* family;
  };
  // Some paths appear under two methods to show the split: GET .../services/s1/repair gives "8
  // service one [s1]", POST on the same path gives "11 repair [s1]". Others differ by one
  // character: "/api/runs/r1" is stage 20 with id r1, but "/api/runs//x" starts with an empty
  // segment and ends as "21". A new route should bring rows of both sorts.
  const std::vector<Case> cases = {
      // 1: GET on the three pages; the query is ignored; d3.bundle is no page.
      {"GET", "/viz/cytoscape?doc_id=x", "1 viz /viz/cytoscape"},
      {"GET", "/viz/d3", "1 viz /viz/d3"},
      {"GET", "/viz/go", "1 viz /viz/go"},
      {"GET", "/viz/d3.bundle", "21"},
      {"POST", "/viz/go", "21"},
      // 2
      {"POST", "/api/document.validate_graph?x", "2 validate"},
      {"GET", "/api/document.validate_graph", "21"},
      // 3: any method.
      {"GET", "/api/workflow/capabilities", "3 capability /api/workflow/capabilities"},
      {"PUT", "/api/workflow/visibility?a=1", "3 capability /api/workflow/visibility"},
      {"POST", "/api/workflow/capabilities/approve", "3 capability /api/workflow/capabilities/approve"},
      {"DELETE", "/api/workflow/capabilities/revoke", "3 capability /api/workflow/capabilities/revoke"},
      {"GET", "/api/workflow/capabilities/", "21"},
      // 4 and 5: "audit" is an operation name for POST.
      {"GET", "/api/syscall/v1", "4 syscall read /api/syscall/v1"},
      {"GET", "/api/syscall/v1/audit?limit=3", "4 syscall read /api/syscall/v1/audit"},
      {"POST", "/api/syscall/v1", "21"},
      {"POST", "/api/syscall/v1/audit", "5 syscall [audit]"},
      {"POST", "/api/syscall/v1/%20Run.Get%20?x=1", "5 syscall [%20run.get%20]"},
      {"POST", "/api/syscall/v1/ Run ", "5 syscall [run]"},
      {"POST", "/api/syscall/v1/", "21"},
      {"POST", "/api/syscall/v1/a/b", "21"},
      {"GET", "/api/syscall/v1/x", "21"},
      // 6
      {"GET", "/designer/capabilities", "6 designer"},
      {"POST", "/designer/capabilities", "21"},
      // 7: any method; the design target alone.
      {"GET", "/api/workflow/design/wf/graph", "7 design wf 0 "},
      {"PUT", "/api/workflow/design/wf/nodes/n1?x", "7 design wf 3 n1"},
      {"GET", "/api/workflow/design/wf/", "21"},
      // 8: GET reads; a repair path reads the one service.
      {"GET", "/api/workflow/services?limit=2", "8 service list []"},
      {"GET", "/api/workflow/services/s1", "8 service one [s1]"},
      {"GET", "/api/workflow/services/s1/events", "8 service events [s1]"},
      {"GET", "/api/workflow/services/s1/repair", "8 service one [s1]"},
      {"GET", "/api/workflow/services/repair", "8 service one [repair]"},
      {"GET", "/api/workflow/services/", "21"},
      {"GET", "/api/workflow/services/s1/", "21"},
      {"GET", "/api/workflow/services/s1/events/x", "21"},
      {"GET", "/api/workflow/services/s1/trigger", "21"},
      // 9-13
      {"POST", "/api/workflow/services?x=1", "9 declare"},
      {"POST", "/api/workflow/services/s1/trigger", "10 trigger [s1]"},
      {"POST", "/api/workflow/services/repair/trigger", "10 trigger [repair]"},
      {"POST", "/api/workflow/services//trigger", "21"},
      {"POST", "/api/workflow/services/repair?limit=0", "11 repair all"},
      {"POST", "/api/workflow/services/s1/repair", "11 repair [s1]"},
      {"POST", "/api/workflow/services/repair/repair", "11 repair [repair]"},
      {"POST", "/api/workflow/services/s1/enable", "12 enable [s1]"},
      {"POST", "/api/workflow/services/s1/disable", "12 disable [s1]"},
      {"POST", "/api/workflow/services/s1/enable/x", "21"},
      {"POST", "/api/workflow/services/s1/heartbeat", "13 heartbeat [s1]"},
      {"POST", "/api/workflow/services//heartbeat", "13 heartbeat []"},
      {"POST", "/api/workflow/services/s1/heartbeat/extra", "21"},
      {"POST", "/api/workflow/services/s1", "21"},
      {"PUT", "/api/workflow/services/s1/heartbeat", "21"},
      // 14, 15
      {"POST", "/api/workflow/dead-letters/r1/replay", "14 replay [r1]"},
      {"POST", "/api/workflow/dead-letters//replay", "21"},
      {"POST", "/api/workflow/dead-letters/a/b/replay", "21"},
      {"GET", "/api/workflow/dead-letters/r1/replay", "21"},
      {"POST", "/api/workflow/messages/repair-orphans?limit=5", "15 orphans"},
      // 16, 17: the whole path, query included.
      {"POST", "/internal/runtime/claim", "16 claim"},
      {"POST", "/internal/runtime/claim?x=1", "21"},
      {"POST", "/internal/runtime/results", "17 results"},
      {"POST", "/internal/runtime/results?debug=1", "21"},
      {"GET", "/internal/runtime/claim", "21"},
      // 18: the query is ignored; GET without a run id is no route.
      {"POST", "/api/workflow/runs", "18 submit"},
      {"POST", "/api/workflow/runs?x=1", "18 submit"},
      {"GET", "/api/workflow/runs", "21"},
      // 19: the eight views, exactly.
      {"GET", "/api/workflow/budget?limit=0", "19 view /api/workflow/budget"},
      {"GET", "/api/workflow/resources", "19 view /api/workflow/resources"},
      {"GET", "/api/workflow/catalog/ops", "19 view /api/workflow/catalog/ops"},
      {"GET", "/api/workflow/dead-letters", "19 view /api/workflow/dead-letters"},
      {"GET", "/api/workflow/lane/progress", "19 view /api/workflow/lane/progress"},
      {"GET", "/api/workflow/budget/history", "19 view /api/workflow/budget/history"},
      {"GET", "/api/workflow/operator/dashboard", "19 view /api/workflow/operator/dashboard"},
      {"GET", "/api/workflow/scheduler/timeline", "19 view /api/workflow/scheduler/timeline"},
      {"GET", "/api/workflow/budget/", "21"},
      {"POST", "/api/workflow/budget", "21"},
      // 20: any method, both prefixes, empty later segments kept.
      {"GET", "/api/runs/r1", "20 run [r1]"},
      {"GET", "/api/runs/abc/events?after_seq=3", "20 run [abc] [events]"},
      {"DELETE", "/api/workflow/runs/r1", "20 run [r1]"},
      {"POST", "/api/workflow/runs/r1/cancel", "20 run [r1] [cancel]"},
      {"GET", "/api/runs/r1/", "20 run [r1] []"},
      {"GET", "/api/workflow/runs/r1/checkpoints/", "20 run [r1] [checkpoints] []"},
      {"GET", "/api/runs/", "21"},
      {"GET", "/api/runs//x", "21"},
      {"GET", "/api/workflow/runs/", "21"},
      // 21: the operations no stage claims, and unknown methods.
      {"GET", "/api/conversations", "21"},
      {"POST", "/api/graph/upsert", "21"},
      {"DELETE", "/admin/doc/d1", "21"},
      {"GET", "/api/workflow/tools/audit", "21"},
      {"get", "/viz/d3", "21"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the method and path are added to the
    // message to show which row it was.
    EXPECT_EQ(claimed_by(c.method, c.path), c.family) << c.method << " " << c.path;
  }
}

TEST(ApplicationDispatch, UnclaimedAndUnbuiltFamiliesAnswer501WithTheRequest) {
  // The base class has no pure virtual members, so it can be used directly and answers through its
  // default bodies.
  ApplicationRoutes unbuilt;
  // The three paths take different ways to the same answer under POST: the first is claimed by
  // stage 20 and the second by stage 18, both ending in a default body, while the third is claimed
  // by nothing and reaches stage 21.
  for (const char* path : {"/api/runs/r1", "/api/workflow/runs", "/nothing?x=1"}) {
    const ApiEffectResponse answer =
        dispatch_application_request(
        ApiEffectRequest{.method = "POST", .path = path, .body = "{}", .principal = JsonValue()}, unbuilt);
    EXPECT_EQ(answer.status, 501);
    // The body is compared as text, so the order of the keys is part of what is checked. The path
    // is echoed whole, with the query: "/nothing?x=1" keeps its "?x=1".
    EXPECT_EQ(answer.body, std::string("{\"code\":\"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER\",\"message\":\"Native "
                                       "application capability is not cut over\",\"method\":\"POST\",\"path\":\"") +
                               path + "\",\"contract_version\":1}");
  }
}

}  // namespace
}  // namespace marnivole
