/*
 * Translates a tool call, given as a name and a JSON object of arguments, into one application
 * request with method, path and body. mcp_tool_request() wraps the arguments in a typed reader,
 * reads "run_id" once, lets map_tool() choose the route, and adds the principal and the contract
 * version to the result. A name without a route, or a missing argument that the route needs, gives
 * no request at all. Ids are percent-encoded as they enter a path or query, so they cannot change
 * its structure.
 */
#include "api/mcp_tool_request.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "json/json_writer.h"

namespace marnivole {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Encodes only the characters in `reserved`; spaces and non-ASCII bytes, for instance, pass
// through unchanged. Both callers include '%', so text that already looks encoded survives one
// decoding: "a%2Fb" becomes "a%252Fb".
void push_encoded(std::string& out, std::string_view text, std::string_view reserved) {
  for (char c : text) {
    if (reserved.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    // char may be signed, and a negative value would index outside kHex. Example: '/' is 0x2F, so
    // the two digits are '2' and 'F'.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
}

// Within a path segment, '/' would start a new segment, '?' the query and '#' the fragment.
void push_segment(std::string& out, std::string_view text) { push_encoded(out, text, "%/?#"); }
// Query values are form-decoded by the routes: "+" would come back as a space.
void push_query_value(std::string& out, std::string_view text) { push_encoded(out, text, "%&#+"); }

// Reads arguments by name and type without converting between types. It holds a reference and
// hands out views into the object's strings, so that object must outlive both.
class Arguments {
 public:
  explicit Arguments(const JsonObject& object) : object_(object) {}

  // An empty string counts as missing, which suits ids that become a path segment.
  std::optional<std::string_view> text(std::string_view name) const {
    const JsonValue* value = object_.find(name);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return std::string_view(value->as_string());
  }
  // Unlike text(), lets an empty string through.
  std::optional<std::string_view> any_text(std::string_view name) const {
    const JsonValue* value = object_.find(name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->as_string());
  }
  // A number may be held as signed or unsigned, so both are tried. An unsigned value above
  // 9223372036854775807 gives nothing instead of wrapping to a negative one, and so does a string
  // such as "5".
  std::optional<std::int64_t> integer(std::string_view name) const {
    const JsonValue* value = object_.find(name);
    if (value == nullptr) return std::nullopt;
    if (value->is_i64()) return value->as_i64();
    if (value->is_u64() && value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value->as_u64());
    }
    return std::nullopt;
  }
  // The default also replaces a value of the wrong type or one too large, not just a missing one.
  std::int64_t integer(std::string_view name, std::int64_t default_value) const {
    return integer(name).value_or(default_value);
  }
  JsonValue any(std::string_view name) const {
    const JsonValue* value = object_.find(name);
    return value == nullptr ? JsonValue() : *value;
  }
  // The whole arguments object, including ids that also appear in the path.
  std::string body() const { return compact_json(JsonValue(object_)); }

 private:
  const JsonObject& object_;
};

// A request being built.
struct Built {
  const char* method;
  std::string path;
  std::string body;
};

// The id is encoded but the tail is not, so the tail must be fixed text. Example: run_path("a/b",
// "/cancel") gives "/api/workflow/runs/a%2Fb/cancel".
std::string run_path(std::string_view run_id, std::string_view tail = {}) {
  std::string path = "/api/workflow/runs/";
  push_segment(path, run_id);
  path += tail;
  return path;
}

std::string under(std::string_view prefix, std::string_view id, std::string_view tail = {}) {
  std::string path(prefix);
  push_segment(path, id);
  path += tail;
  return path;
}

// The key brings its own separator, so the first call on a path must pass "?" and later ones "&".
// It serves any integer parameter, not just limits.
void push_limit(std::string& path, std::string_view key, std::int64_t value) {
  path += key;
  push_i64(path, value);
}

std::optional<Built> map_tool(std::string_view name, const Arguments& args,
                              const std::optional<std::string_view>& run_id) {
  // Run tools and the dead-letter replay use the one reading of "run_id".
  if (name == "workflow.run_status" || name == "conversation.run_status") {
    // Without an id the path would end at the collection of runs, so no request is made.
    if (!run_id) return std::nullopt;
    return Built{"GET", run_path(*run_id), ""};
  }
  if (name == "workflow.run_cancel" || name == "conversation.cancel_run") {
    if (!run_id) return std::nullopt;
    return Built{"POST", run_path(*run_id, "/cancel"), ""};
  }
  if (name == "workflow.run_events") {
    if (!run_id) return std::nullopt;
    std::string path = run_path(*run_id, "/events/poll");
    push_limit(path, "?after_seq=", args.integer("after_seq", 0));
    push_limit(path, "&limit=", args.integer("limit", 500));
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.run_replay") {
    if (!run_id) return std::nullopt;
    // This number has no default: if it is missing or not an integer, the call is not mapped.
    const std::optional<std::int64_t> target = args.integer("target_step_seq");
    if (!target) return std::nullopt;
    std::string path = run_path(*run_id, "/replay");
    push_limit(path, "?target_step_seq=", *target);
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.run_checkpoint_get") {
    if (!run_id) return std::nullopt;
    const std::optional<std::int64_t> step = args.integer("step_seq");
    if (!step) return std::nullopt;
    std::string path = run_path(*run_id, "/checkpoints/");
    push_i64(path, *step);
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.run_resume_contract") {
    if (!run_id) return std::nullopt;
    return Built{"GET", run_path(*run_id, "/resume-contract"), ""};
  }
  if (name == "workflow.run_resume") {
    if (!run_id) return std::nullopt;
    JsonObject body;
    for (std::string_view key :
         {"suspended_node_id", "suspended_token_id", "client_result", "workflow_id", "conversation_id"}) {
      // A missing argument is sent as null, so the body has all five keys every time.
      body.insert_or_assign(std::string(key), args.any(key));
    }
    return Built{"POST", run_path(*run_id, "/resume"), compact_json(JsonValue(std::move(body)))};
  }
  if (name == "workflow.run_submit") return Built{"POST", "/api/workflow/runs", args.body()};
  if (name == "workflow.dead_letters") {
    std::string path = "/api/workflow/dead-letters";
    push_limit(path, "?limit=", args.integer("limit", 100));
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.dead_letter_replay") {
    if (!run_id) return std::nullopt;
    return Built{"POST", under("/api/workflow/dead-letters/", *run_id, "/replay"), ""};
  }
  if (name == "workflow.message_orphans_repair") {
    std::string path = "/api/workflow/messages/repair-orphans";
    push_limit(path, "?limit=", args.integer("limit", 100));
    // An optional filter: when missing, null or empty, the parameter is left out of the query.
    if (const auto inbox = args.text("inbox_id")) {
      path += "&inbox_id=";
      push_query_value(path, *inbox);
    }
    return Built{"POST", std::move(path), ""};
  }
  if (name == "workflow.budget_snapshot") return Built{"GET", "/api/workflow/budget", ""};
  if (name == "workflow.budget_history") {
    std::string path = "/api/workflow/budget/history";
    push_limit(path, "?limit=", args.integer("limit", 200));
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.operator_dashboard") {
    std::string path = "/api/workflow/operator/dashboard";
    push_limit(path, "?limit=", args.integer("limit", 100));
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.scheduler_timeline") {
    std::string path = "/api/workflow/scheduler/timeline";
    push_limit(path, "?limit=", args.integer("limit", 200));
    // Here the run id only narrows the result, so its absence does not stop the request.
    if (const auto run = args.text("run_id")) {
      path += "&run_id=";
      push_query_value(path, *run);
    }
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.visibility_snapshot") return Built{"GET", "/api/workflow/visibility", ""};
  if (name == "workflow.capabilities_snapshot") return Built{"GET", "/api/workflow/capabilities", ""};
  if (name == "workflow.capability_approve") return Built{"POST", "/api/workflow/capabilities/approve", args.body()};
  if (name == "workflow.capability_revoke") return Built{"POST", "/api/workflow/capabilities/revoke", args.body()};
  if (name == "workflow.service_list") {
    std::string path = "/api/workflow/services";
    push_limit(path, "?limit=", args.integer("limit", 200));
    return Built{"GET", std::move(path), ""};
  }
  if (name == "workflow.service_declare") return Built{"POST", "/api/workflow/services", args.body()};
  if (name == "workflow.services_repair") {
    std::string path = "/api/workflow/services/repair";
    push_limit(path, "?limit=", args.integer("limit", 10000));
    return Built{"POST", std::move(path), ""};
  }
  constexpr std::string_view kServices = "/api/workflow/services/";
  // This block returns for every name with the prefix, so the tools that need no service id,
  // "workflow.service_list" and "workflow.service_declare", have to be matched above it.
  // "workflow.services_repair" lacks the underscore and does not enter.
  if (name.starts_with("workflow.service_")) {
    const auto service = args.text("service_id");
    if (name == "workflow.service_get") {
      if (!service) return std::nullopt;
      return Built{"GET", under(kServices, *service), ""};
    }
    if (name == "workflow.service_events") {
      if (!service) return std::nullopt;
      std::string path = under(kServices, *service, "/events");
      push_limit(path, "?limit=", args.integer("limit", 500));
      return Built{"GET", std::move(path), ""};
    }
    for (std::string_view action : {"enable", "disable", "repair"}) {
      // 17 is the length of "workflow.service_", so "workflow.service_enable" leaves "enable". The
      // prefix test above ensures that substr() stays in range; the number must change with the
      // prefix.
      if (name.substr(17) == action) {
        if (!service) return std::nullopt;
        return Built{"POST", under(kServices, *service, "/" + std::string(action)), ""};
      }
    }
    if (name == "workflow.service_heartbeat") {
      if (!service) return std::nullopt;
      return Built{"POST", under(kServices, *service, "/heartbeat"), args.body()};
    }
    if (name == "workflow.service_trigger") {
      if (!service) return std::nullopt;
      JsonValue payload = args.any("payload");
      JsonObject body;
      body.insert_or_assign("trigger_type", args.any("trigger_type"));
      // A payload that is missing, null or not an object is sent as {}, so the route receives an
      // object in each case.
      body.insert_or_assign("payload", payload.is_object() ? std::move(payload) : JsonValue(JsonObject()));
      return Built{"POST", under(kServices, *service, "/trigger"), compact_json(JsonValue(std::move(body)))};
    }
    return std::nullopt;
  }
  constexpr std::string_view kDesign = "/api/workflow/design/";
  if (name.starts_with("workflow.design_")) {
    // Deletes need two ids, so they stand apart from the table below. Workflow "w1" and node "n/2"
    // give "/api/workflow/design/w1/nodes/n%2F2", with all the arguments as the body.
    if (name == "workflow.design_node_delete" || name == "workflow.design_edge_delete") {
      const bool node = name == "workflow.design_node_delete";
      const auto workflow = args.any_text("workflow_id");
      const auto target = args.any_text(node ? "node_id" : "edge_id");
      if (!workflow || !target) return std::nullopt;
      std::string path = under(kDesign, *workflow, node ? "/nodes/" : "/edges/");
      push_segment(path, *target);
      return Built{"DELETE", std::move(path), args.body()};
    }
    const auto workflow = args.text("workflow_id");
    // One design route that needs only the workflow id. `body` tells whether the arguments are
    // sent along or the body stays empty.
    struct DesignTool {
      std::string_view name;
      const char* method;
      std::string_view tail;
      bool body;
    };
    static constexpr DesignTool kTools[] = {
        {"workflow.design_history", "GET", "/history", false},
        {"workflow.design_node_upsert", "POST", "/nodes", true},
        {"workflow.design_edge_upsert", "POST", "/edges", true},
        {"workflow.design_undo", "POST", "/undo", true},
        {"workflow.design_redo", "POST", "/redo", true},
    };
    for (const DesignTool& tool : kTools) {
      if (tool.name != name) continue;
      if (!workflow) return std::nullopt;
      return Built{tool.method, under(kDesign, *workflow, tool.tail), tool.body ? args.body() : ""};
    }
  }
  // Reached by names without a route, such as "conversation.ask" and the root tools.
  return std::nullopt;
}

}  // namespace

std::optional<ApiEffectRequest> mcp_tool_request(std::string_view name, const JsonObject& arguments,
                                                 const JsonValue& principal) {
  // `args` and `run_id` refer into `arguments`; the strings in the built request are their own
  // copies.
  const Arguments args(arguments);
  const std::optional<std::string_view> run_id = args.text("run_id");
  std::optional<Built> built = map_tool(name, args, run_id);
  if (!built) return std::nullopt;
  ApiEffectRequest request;
  request.method = built->method;
  request.path = std::move(built->path);
  request.body = std::move(built->body);
  request.principal = principal;
  request.contract_version = kApiContractVersion;
  return request;
}

}  // namespace marnivole
