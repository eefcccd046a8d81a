/*
 * These tests pin the trigger decisions and the payload a triggered run is admitted with, using
 * JSON literals and no store or clock. Most are tables: a row is parsed, passed to the function
 * under test and compared, with the row's name or input printed on failure. Objects are compared
 * as compact text, so member order counts as well as content. The last two tests cover the
 * admission side, first the resolved identity alone and then the whole payload built from it.
 */
#include "workflow/services/service_trigger_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"
#include "workflow/design/design_testing.h"
#include "workflow/services/service_trigger_admission.h"

namespace marnivole {
namespace service_trigger_rules_test {

using testing::compact;
using testing::json;
using testing::json_object;

// A definition node whose properties hold `rules` as trigger_specs_json
// text, plus the members of `extra` (a JSON object text).
JsonValue definition_with_rules(std::string_view rules, std::string_view extra = "{}") {
  // The members of `extra` go in first, so a trigger_specs_json among them would be replaced by
  // `rules`.
  JsonObject properties = json_object(extra);
  // The rules are stored as a string and not parsed here, which lets a case hand over broken text
  // such as "[{".
  properties.insert_or_assign("trigger_specs_json", JsonValue(std::string(rules)));
  JsonObject node;
  node.insert_or_assign("properties", JsonValue(std::move(properties)));
  return JsonValue(std::move(node));
}

// The spaces and the capital make each match depend on trimming and case folding. The unequal
// lengths show how they combine: the window is 50, neither the smaller 10 nor the sum 60.
constexpr std::string_view kSchedule = R"([{"type":" Schedule ","cooldown_ms":10,"debounce_ms":50}])";

TEST(ServiceTriggerSuppression, Table) {
  struct Case {
    const char* name;
    JsonValue definition;
    std::string_view row;
    std::string_view trigger_type;
    std::uint64_t now_ms;
    bool suppressed;
  };
  // The first two cases fix the boundary: 1049 - 1000 = 49 is below 50 and held, 1050 gives 50 and
  // is let through. With a last trigger of 0 and now 1, elapsed would be 1 and held, were 0 not
  // taken as never triggered. In the unsigned range case elapsed is 2^63 - 1 against a window of
  // 2^64 - 1, so reading the window as a signed number would change the answer. Where "enabled" is
  // the text "false", the cooldown still applies: 20 - 10 = 10 is past 5.
  const Case cases[] = {
      {"inside the larger window", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":1000})", "schedule",
       1049, true},
      {"the window has passed", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":1000})", "schedule",
       1050, false},
      {"never triggered (null)", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":null})", "schedule", 1001,
       false},
      {"no last trigger member", definition_with_rules(kSchedule), "{}", "schedule", 1001, false},
      {"last trigger as text", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":"1000"})", "schedule", 1001,
       false},
      {"last trigger 0", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":0})", "schedule", 1, false},
      {"last trigger after now", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":5000})", "schedule", 1000,
       true},
      {"window 0", definition_with_rules(R"([{"type":"schedule","cooldown_ms":0,"debounce_ms":0}])"),
       R"({"last_triggered_at_ms":1000})", "schedule", 1000, false},
      {"no rule of that type", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":1000})", "restart", 1001,
       false},
      {"the length must match", definition_with_rules(kSchedule), R"({"last_triggered_at_ms":1000})", "schedul", 1001,
       false},
      {"rule switched off", definition_with_rules(R"([{"type":"restart","enabled":false}])"), "{}", "restart", 1, true},
      {"another type's rule switched off", definition_with_rules(R"([{"type":"restart","enabled":false}])"), "{}",
       "schedule", 1, false},
      {"rule enabled only as the boolean false",
       definition_with_rules(R"([{"type":"restart","enabled":"false","cooldown_ms":5}])"),
       R"({"last_triggered_at_ms":10})", "restart", 20, false},
      {"the first matching rule decides",
       definition_with_rules(R"([{"type":"restart"},{"type":"RESTART","enabled":false}])"), "{}", "restart", 1, false},
      {"rules of other types are skipped",
       definition_with_rules(R"([7,{"type":1},{"type":"restart","cooldown_ms":100}])"),
       R"({"last_triggered_at_ms":10})", "restart", 20, true},
      {"service switched off", definition_with_rules("[]", R"({"enabled":false})"), "{}", "schedule", 1, true},
      {"service enabled as text", definition_with_rules("[]", R"({"enabled":"no"})"), "{}", "schedule", 1, false},
      {"rules not JSON", definition_with_rules("[{"), R"({"last_triggered_at_ms":10})", "schedule", 11, false},
      {"rules not an array", definition_with_rules(R"({"type":"schedule","enabled":false})"), "{}", "schedule", 1,
       false},
      {"rules not text", json(R"({"properties":{"trigger_specs_json":[{"type":"schedule","enabled":false}]}})"), "{}",
       "schedule", 1, false},
      {"no properties", json("{}"), R"({"last_triggered_at_ms":10})", "schedule", 11, false},
      {"negative and fractional windows count as 0",
       definition_with_rules(R"([{"type":"schedule","cooldown_ms":-100,"debounce_ms":100.0}])"),
       R"({"last_triggered_at_ms":10})", "schedule", 11, false},
      {"an exponent is no integer", definition_with_rules(R"([{"type":"schedule","cooldown_ms":1e3}])"),
       R"({"last_triggered_at_ms":10})", "schedule", 11, false},
      {"the full unsigned range", definition_with_rules(R"([{"type":"schedule","cooldown_ms":18446744073709551615}])"),
       R"({"last_triggered_at_ms":1})", "schedule", 9223372036854775808u, true},
      {"a spaced type", definition_with_rules(R"([{"type":"Graph Change","debounce_ms":5}])"),
       R"({"last_triggered_at_ms":10})", "graph change", 14, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_trigger_is_suppressed(c.definition, json_object(c.row), c.trigger_type, c.now_ms), c.suppressed)
        << c.name;
  }
}

TEST(ServiceDefinitionRuntime, KindAndConfiguration) {
  struct Case {
    std::string_view definition;
    std::string_view kind;
    std::string_view config;
  };
  // The backslashes belong to the JSON, since the configuration is an object written inside a
  // string. "[1]" parses but is no object, "{" does not parse and {"a":1} is no string: each ends
  // as {} without an error. An empty kind is kept, while the number 7 falls back to "workflow".
  const Case cases[] = {
      {R"({"properties":{"target_kind":"agent","target_config_json":"{\"a\":[1]}"}})", "agent", R"({"a":[1]})"},
      {R"({"properties":{"target_kind":"","target_config_json":"[1]"}})", "", "{}"},
      {R"({"properties":{"target_kind":7,"target_config_json":"{"}})", "workflow", "{}"},
      {R"({"properties":{"target_config_json":{"a":1}}})", "workflow", "{}"},
      {R"({"properties":{}})", "workflow", "{}"},
  };
  for (const Case& c : cases) {
    auto runtime = service_definition_runtime(json(c.definition));
    // Stops the test here on an error, because the lines below read the value.
    ASSERT_TRUE(runtime.has_value()) << c.definition;
    EXPECT_EQ(runtime->target_kind, c.kind) << c.definition;
    EXPECT_EQ(compact(runtime->target_config), c.config) << c.definition;
  }
  // A missing member, an array, a null and a definition that is itself an array all end in the
  // same error.
  for (std::string_view bad : {"{}", R"({"properties":[]})", R"({"properties":null})", "[]"}) {
    auto runtime = service_definition_runtime(json(bad));
    ASSERT_FALSE(runtime.has_value()) << bad;
    EXPECT_EQ(runtime.error(), "service definition properties must be an object");
  }
  EXPECT_EQ(service_target_ref(json(R"({"properties":{"target_ref":"wf"}})")), "wf");
  // A number is not converted to text.
  EXPECT_EQ(service_target_ref(json(R"({"properties":{"target_ref":1}})")), "");
}

TEST(ServiceTriggeredPayload, TheTypeInPlaceOrLast) {
  // The caller's "X" is overwritten, yet the key stays between a and b.
  EXPECT_EQ(compact(service_triggered_payload(json_object(R"({"a":1,"trigger_type":"X","b":2})"), "schedule")),
            R"({"a":1,"trigger_type":"schedule","b":2})");
  EXPECT_EQ(compact(service_triggered_payload(json_object(R"({"a":1})"), "restart")),
            R"({"a":1,"trigger_type":"restart"})");
}

// The admission's resolution: payload first, then configuration, else the
// defaults; the runtime entries last.
TEST(ServiceAdmissionPayload, Resolution) {
  struct Case {
    const char* name;
    std::string_view payload;
    std::string_view config;
    std::string_view conversation_id;
    std::optional<std::string> turn_node_id;
    std::optional<std::string> user_id;
    std::string_view initial_state;
  };
  // In the mixed case the number 7 is skipped for the configuration's "c", the empty turn_node_id
  // is taken as given, and user_id stays none because neither null nor an array is a string. In
  // the merge, a comes from the configuration, b changes from 2 to 3 where it stands and c is
  // appended.
  const Case cases[] = {
      {"defaults", "{}", "{}", "svc:s1", std::nullopt, std::nullopt, "{}"},
      {"the configuration", "{}", R"({"conversation_id":"c","turn_node_id":"t","user_id":"u"})", "c", "t", "u", "{}"},
      {"the payload first", R"({"conversation_id":"pc","turn_node_id":"pt","user_id":"pu"})",
       R"({"conversation_id":"c","turn_node_id":"t","user_id":"u"})", "pc", "pt", "pu", "{}"},
      {"texts only; the empty one counts", R"({"conversation_id":7,"turn_node_id":"","user_id":null})",
       R"({"conversation_id":"c","user_id":["u"]})", "c", "", std::nullopt, "{}"},
      {"states merged in place", R"({"initial_state":{"b":3,"c":4}})", R"({"initial_state":{"a":1,"b":2}})", "svc:s1",
       std::nullopt, std::nullopt, R"({"a":1,"b":3,"c":4})"},
      {"states of other types ignored", R"({"initial_state":[1]})", R"({"initial_state":"x"})", "svc:s1", std::nullopt,
       std::nullopt, "{}"},
  };
  // The request holds references, so the strings and objects it names are kept in variables that
  // outlive it.
  const std::string service_id = "s1";
  const std::string target_ref = "wf";
  for (const Case& c : cases) {
    const JsonObject payload = json_object(c.payload);
    const JsonObject config = json_object(c.config);
    const ServiceRunIdentity identity = service_run_identity(
        {.service_id = service_id, .payload = payload, .target_config = config, .target_ref = target_ref});
    EXPECT_EQ(identity.conversation_id, c.conversation_id) << c.name;
    // An empty string and none must stay distinct here, since none is what makes the admission
    // draw a UUID.
    EXPECT_EQ(identity.turn_node_id, c.turn_node_id) << c.name;
    EXPECT_EQ(identity.user_id, c.user_id) << c.name;
    EXPECT_EQ(compact(identity.initial_state), c.initial_state) << c.name;
  }
}

TEST(ServiceAdmissionPayload, RecordsWithoutAndWithAPlan) {
  const std::string service_id = "s1";
  const std::string target_ref = "wf";
  // The payload brings a key that the runtime sets itself, to show that "mine" does not survive.
  const JsonObject payload = json_object(R"({"initial_state":{"_rt_worker_protocol":"mine","k":1}})");
  // Not const, because the second half of the test assigns a new configuration to it. The budget
  // is a text on purpose: it is copied as it stands, without a type check.
  JsonObject config = json_object(R"({"runtime_kind":"async","token_budget":"lots","initial_state":{"z":0}})");
  const ServiceAdmissionRequest request{
      .service_id = service_id, .payload = payload, .target_config = config, .target_ref = target_ref};

  // No plan: start "start", no op, no routes; the runtime entry takes the
  // payload's key in its place.
  const RuntimeAdmissionPayload bare =
      service_admission_payload(request, service_run_identity(request), "wf_turn|t", "run-1", std::nullopt);
  // The full text fixes the order and presence of all 18 keys, including those that are null or
  // empty. The configuration's z comes before the payload's members because the payload is merged
  // over it.
  EXPECT_EQ(record_to_text(bare),
            R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"run-1","workflow_id":"wf",)"
            R"("conversation_id":"svc:s1","turn_node_id":"wf_turn|t","user_id":null,)"
            R"("initial_state":{"z":0,"_rt_worker_protocol":"async-v2","k":1},"priority_class":"background",)"
            R"("token_budget":"lots","time_budget_ms":null,"runtime_kind":"async","worker_protocol":"async-v2",)"
            R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"start","op":null,"runtime_routes":[]})");

  // "Async" is not "async"; a plan gives the start op and the _rt_ entries.
  config = json_object(R"({"runtime_kind":"Async","priority_class":"batch","time_budget_ms":5})");
  // Two nodes with different ops, so taking the op of any node but the start node would show.
  RuntimeGraphPlan plan;
  plan.start_node_id = "a";
  plan.node_ops = {{"a", "op_a"}, {"b", "op_b"}};
  RuntimeStaticRoute route;
  route.source_node_id = "a";
  route.target_node_id = "b";
  plan.static_routes.push_back(route);
  // The turn node id is passed separately because the resolved identity has none here: neither the
  // payload nor the configuration names one.
  const RuntimeAdmissionPayload planned =
      service_admission_payload(request, service_run_identity(request), "t", "run-2", plan);
  EXPECT_EQ(planned.worker_protocol, "sync-v1");
  EXPECT_EQ(planned.priority_class, "batch");
  EXPECT_EQ(compact_json(planned.time_budget_ms), "5");
  EXPECT_EQ(planned.op, "op_a");
  EXPECT_EQ(planned.start_node_id, "a");
  ASSERT_EQ(planned.runtime_routes.size(), 1u);
  std::string keys;
  // Joins the keys in stored order. The protocol entry keeps the first place it had in the
  // payload, while the routes and ops are new and follow k.
  for (const auto& [key, value] : planned.initial_state) keys += key + " ";
  EXPECT_EQ(keys, "_rt_worker_protocol k _rt_routes _rt_node_ops ");
  EXPECT_EQ(compact_json(*planned.initial_state.find("_rt_node_ops")), R"({"a":"op_a","b":"op_b"})");
}

}  // namespace service_trigger_rules_test
}  // namespace marnivole
