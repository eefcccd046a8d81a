/*
 * Pins down how the service request bodies are read and validated, down to the wording of the
 * errors. Most cases are tables of raw JSON bodies that pass through a reader, and through the
 * validator where normalised values or refusals matter. The heartbeat lower bound and the trigger
 * types are tested on inputs built directly, which keeps the reader out of those results.
 */
#include "workflow/services/service_bodies.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"

namespace marnivole {
namespace service_bodies_test {

// Expects the read to fail and gives its error text. An unexpected success is recorded as a test
// failure and yields an empty string, so the caller can go on comparing without touching an error
// that does not exist.
std::string read_error(std::string_view body) {
  auto read = read_service_declare_input(body);
  EXPECT_FALSE(read.has_value()) << body;
  return read ? std::string() : read.error();
}

TEST(ServiceDeclareInputReader, DefaultsAndTrimming) {
  // The unknown key holds a nested array and object with a null, so skipping an undeclared key has
  // to step over a whole value of any shape, and a null inside it is no type error.
  auto read = read_service_declare_input(R"( {"service_id":" s1 ","target_ref":"wf","unknown":[1,{"x":null}]} )");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The validator changes its argument, so the result is moved into an object of its own. The read
  // alone would still leave " s1 " with its spaces.
  ServiceDeclareInput input = std::move(*read);
  EXPECT_EQ(validate_service_declare(input), std::nullopt);
  EXPECT_EQ(input.service_id, "s1");
  EXPECT_EQ(input.service_kind, "daemon");
  EXPECT_EQ(input.target_kind, "workflow");
  EXPECT_EQ(input.target_ref, "wf");
  EXPECT_TRUE(input.target_config.empty());
  EXPECT_TRUE(input.enabled);
  EXPECT_FALSE(input.autostart);
  EXPECT_TRUE(input.restart_policy.empty());
  EXPECT_EQ(input.heartbeat_ttl_ms, 60000);
  EXPECT_TRUE(input.trigger_specs.empty());

  // The array form by position: four elements are enough.
  auto array = read_service_declare_input(R"(["s2","daemon","workflow","wf"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->service_id, "s2");
  EXPECT_EQ(array->target_ref, "wf");
  EXPECT_EQ(array->heartbeat_ttl_ms, 60000);
}

// The expected texts are prefixes, and several stop before the column. In the trailing characters
// case the closing brace is column 35, the space 36 and the stray x 37. The value 1e3 is refused
// although it is whole, because its notation makes it a floating point number, and
// 9223372036854775808 is one more than an int64 can hold. For ["s"] the reported length is 3, not
// 1: the two defaulted kinds are passed over and reading stops at target_ref, index 3.
TEST(ServiceDeclareInputReader, ErrorTexts) {
  struct Case {
    std::string_view body;
    std::string_view starts_with;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `service_id` at line 1 column 2"},
      {R"({"service_id":"s","target_ref":"w"} x)", "trailing characters at line 1 column 37"},
      {R"({"service_id":"s","service_id":"t","target_ref":"w"})", "duplicate field `service_id` at line 1"},
      {R"({"service_id":"s","target_ref":"w","target_config":null})", "invalid type: null, expected a map at line 1"},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":null})", "invalid type: null, expected a sequence"},
      {R"({"service_id":"s","target_ref":"w","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"service_id":5,"target_ref":"w"})", "invalid type: integer `5`, expected a string"},
      {R"({"service_id":"s","target_ref":"w","heartbeat_ttl_ms":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"service_id":"s","target_ref":"w","heartbeat_ttl_ms":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"service_id":"s","target_ref":"w","heartbeat_ttl_ms":9223372036854775808})", "invalid value: integer"},
      {R"(["s"])", "invalid length 3, expected struct ServiceDeclareInput with 10 elements at line 1"},
      {R"(["s","k","t","r",{},true,false,{},1,[],"extra"])", "trailing characters at line 1"},
      {R"("s")", "invalid type: string \"s\", expected struct ServiceDeclareInput at line 1"},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.body);
    EXPECT_TRUE(error.starts_with(c.starts_with)) << c.body << " -> " << error;
    // Needed because some prefixes above end before the position, which every error text must
    // still carry.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
  // The largest int64 is accepted, which together with the refusal of the next integer fixes the
  // exact upper edge.
  auto max = read_service_declare_input(R"({"service_id":"s","target_ref":"w","heartbeat_ttl_ms":9223372036854775807})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->heartbeat_ttl_ms, INT64_MAX);
}

TEST(ServiceDeclareInputReader, NestingUpToTheReadersLimit) {
  // The body object and target_config count toward the reader's 127 levels.
  auto nested = [](int depth) {
    std::string config;
    // Each round opens one more object around the innermost 1. With depth 126 the body object
    // makes 127 levels, which is still allowed; depth 127 makes 128 and is refused.
    for (int i = 0; i < depth; ++i) config += R"({"a":)";
    config += "1";
    for (int i = 0; i < depth; ++i) config += "}";
    return R"({"service_id":"s","target_ref":"w","target_config":)" + config + "}";
  };
  EXPECT_TRUE(read_service_declare_input(nested(126)).has_value());
  const std::string error = read_error(nested(127));
  EXPECT_TRUE(error.starts_with("recursion limit exceeded")) << error;
}

TEST(ValidateServiceDeclare, Refusals) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {R"({"service_id":" \u3000","target_ref":"w"})", kServiceDeclareRequired},
      {R"({"service_id":"s","service_kind":"  ","target_ref":"w"})", kServiceDeclareRequired},
      {R"({"service_id":"s","target_kind":"","target_ref":"w"})", kServiceDeclareRequired},
      {R"({"service_id":"s","target_ref":"\n"})", kServiceDeclareRequired},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":[{"type":" "}]})", kTriggerTypeRequired},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":[{"type":5}]})", kTriggerTypeRequired},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":["schedule"]})", kTriggerTypeRequired},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":[{"type":"a"},{}]})", kTriggerTypeRequired},
      {R"({"service_id":"s","target_ref":"w","trigger_specs":[{"type":" Schedule ","x":1}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto input = read_service_declare_input(c.body);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(validate_service_declare(*input), c.refusal) << c.body;
  }
  // A valid rule is kept exactly as sent.
  auto kept = read_service_declare_input(
      R"({"service_id":"s","target_ref":"w","trigger_specs":[{"type":" Schedule ","x":1}]})");
  // These are assertions that end the test, since the lines below dereference the result and index
  // its first rule.
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(validate_service_declare(*kept), std::nullopt);
  EXPECT_EQ(compact_json(kept->trigger_specs[0]), R"({"type":" Schedule ","x":1})");
}

// Built without the reader, so service_kind and target_kind come from the member initialisers.
// Were those empty, validation would stop at the required texts and never reach the heartbeat
// value.
TEST(ValidateServiceDeclare, HeartbeatTtlIsAtLeastOne) {
  for (auto [ttl, expected] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {-5, 1}, {1, 1}, {250, 250}}) {
    ServiceDeclareInput input{.service_id = "s", .target_ref = "w", .heartbeat_ttl_ms = ttl};
    EXPECT_EQ(validate_service_declare(input), std::nullopt);
    EXPECT_EQ(input.heartbeat_ttl_ms, expected);
  }
}

// The normalised text is compared for refused types too, because the validator trims and
// lower-cases before it decides. "graph  change" with two spaces stays as it is and is refused, as
// inner white space is not collapsed.
TEST(ValidateServiceTrigger, TrimsLowerCasesAndAcceptsSixTypes) {
  struct Case {
    std::string_view type;
    std::string_view normalised;
    bool valid;
  };
  const Case cases[] = {
      {" Graph Change ", "graph change", true}, {"RESTART", "restart", true},
      {"schedule", "schedule", true},          {"autostart", "autostart", true},
      {"External Event", "external event", true}, {"message arrival", "message arrival", true},
      {"graph_change", "graph_change", false}, {"graph  change", "graph  change", false},
      {"restarts", "restarts", false},         {"", "", false},
  };
  for (const Case& c : cases) {
    ServiceTriggerInput input{.trigger_type = std::string(c.type)};
    // A value in the result is the refusal message, hence the negation.
    EXPECT_EQ(validate_service_trigger(input).has_value(), !c.valid) << c.type;
    EXPECT_EQ(input.trigger_type, c.normalised);
  }
}

TEST(TriggerAndHeartbeatReaders, TwoFieldBodies) {
  auto trigger = read_service_trigger_input(R"({"trigger_type":"schedule"})");
  ASSERT_TRUE(trigger.has_value());
  EXPECT_TRUE(trigger->payload.empty());
  // An empty array stops at the first field, which is required, so the reported length is 0.
  auto short_trigger = read_service_trigger_input("[]");
  ASSERT_FALSE(short_trigger.has_value());
  EXPECT_TRUE(short_trigger.error().starts_with("invalid length 0, expected struct ServiceTriggerInput with 2 elements"))
      << short_trigger.error();

  auto beat = read_heartbeat_input(R"({"instance_id":" i1 ","payload":{"last_error":"x"}})");
  ASSERT_TRUE(beat.has_value());
  // Reading does not trim, so the spaces around the instance id are still there.
  EXPECT_EQ(beat->instance_id, " i1 ");
  auto null_payload = read_heartbeat_input(R"({"instance_id":"i1","payload":null})");
  ASSERT_FALSE(null_payload.has_value());
  EXPECT_TRUE(null_payload.error().starts_with("invalid type: null, expected a map")) << null_payload.error();
  auto not_struct = read_heartbeat_input("7");
  ASSERT_FALSE(not_struct.has_value());
  EXPECT_TRUE(not_struct.error().starts_with("invalid type: integer `7`, expected struct HeartbeatInput"))
      << not_struct.error();
}

}  // namespace service_bodies_test
}  // namespace marnivole
