#include "api/operations/operational_views.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/runs/run_views.h"
#include "json/json_reader.h"
#include "workflow/operations/lane_views.h"

namespace marnivole {

namespace {

constexpr std::string_view kUsageEventType = "workflow.usage.v1";

constexpr std::string_view kOperationCatalogue = R"([
  {"op": "start", "label": "Start", "description": "Entry point for workflow execution.",
   "input_schema": {}, "output_schema": {"type": "object"}, "config_schema": {"type": "object"}},
  {"op": "llm_call", "label": "LLM Call", "description": "Calls an LLM and returns structured output.",
   "input_schema": {"type": "object", "properties": {"prompt": {"type": "string"}}, "required": ["prompt"]},
   "output_schema": {"type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"]},
   "config_schema": {"type": "object",
                     "properties": {"model": {"type": "string"}, "temperature": {"type": "number"}}}}
])";

// The view limit n: 0..10,000, default 200.
std::size_t view_limit(std::string_view path) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(query_integer(path, "limit", kOperationalDefaultLimit), 0, kOperationalMaxLimit));
}

std::int64_t usage_integer(const JsonValue* usage, std::string_view key) {
  if (usage == nullptr) return 0;
  const JsonValue* member = usage->find(key);
  if (member == nullptr) return 0;
  return member->get_i64().value_or(0);
}

JsonValue usage_row(const ServerRunEvent& event) {
  auto parsed = parse_json(event.payload_json);
  const JsonValue payload = parsed && parsed->is_object() ? std::move(*parsed) : JsonValue(JsonObject());
  const JsonValue* usage = payload.find("usage");
  std::int64_t amount = 0;
  const JsonValue* total = usage != nullptr ? usage->find("total_tokens") : nullptr;
  if (total != nullptr && total->get_i64()) {
    amount = *total->get_i64();
  } else {
    // Two token counts near the 64-bit limits saturate instead of wrapping.
    const std::int64_t input = usage_integer(usage, "input_tokens");
    const std::int64_t output = usage_integer(usage, "output_tokens");
    if (__builtin_add_overflow(input, output, &amount)) {
      amount = output < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
  }
  const JsonValue* source = payload.find("effect_id");
  JsonObject row;
  row.reserve(8);
  row.insert_or_assign("workspace_id", JsonValue("workflow"));
  row.insert_or_assign("kind", JsonValue("usage"));
  row.insert_or_assign("amount", JsonValue(amount));
  row.insert_or_assign("source", source != nullptr ? *source : JsonValue());
  row.insert_or_assign("run_id", JsonValue(event.run_id));
  row.insert_or_assign("event_seq", JsonValue(event.seq));
  row.insert_or_assign("created_at_ms", JsonValue(event.created_at_ms));
  row.insert_or_assign("usage", usage != nullptr ? *usage : JsonValue());
  return JsonValue(std::move(row));
}

JsonValue member_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  return member != nullptr ? *member : JsonValue();
}

JsonValue two_members(std::string_view first_key, JsonValue first, std::string_view second_key, JsonValue second) {
  JsonObject object;
  object.insert_or_assign(std::string(first_key), std::move(first));
  object.insert_or_assign(std::string(second_key), std::move(second));
  return JsonValue(std::move(object));
}

JsonValue dead_letter_view(const std::vector<ProjectedLaneMessage>& lanes, std::size_t n) {
  return two_members("runs", JsonValue(dead_letter_rows(lanes, n)), "limit",
                     JsonValue(static_cast<std::int64_t>(n)));
}

JsonValue lane_progress_view(std::string_view path, const OperationalLists& lists, std::size_t n) {
  const std::optional<std::string_view> run_id = query_string(path, "run_id");
  const std::optional<std::string_view> conversation_id = query_string(path, "conversation_id");
  JsonArray items;
  if (run_id) {
    for (const ServerRunEvent& event : lists.events) {
      if (items.size() >= n) break;
      if (event.run_id == *run_id) items.push_back(server_run_event_value(event));
    }
  }
  if (conversation_id && items.size() < n) {
    JsonArray rows = conversation_lane_rows(lists.lanes, run_id, *conversation_id);
    for (JsonValue& row : rows) {
      if (items.size() >= n) break;
      items.push_back(std::move(row));
    }
  }
  const auto total = static_cast<std::int64_t>(items.size());
  return two_members("total", JsonValue(total), "items", JsonValue(std::move(items)));
}

JsonValue timeline_view(std::string_view path, const OperationalLists& lists, std::size_t n) {
  const std::optional<std::string_view> run_id = query_string(path, "run_id");
  std::vector<const ServerRunEvent*> selected;
  for (const ServerRunEvent& event : lists.events) {
    if (!run_id || event.run_id == *run_id) selected.push_back(&event);
  }
  const std::size_t first = selected.size() > n ? selected.size() - n : 0;
  JsonArray events;
  events.reserve(selected.size() - first);
  for (std::size_t i = first; i < selected.size(); ++i) events.push_back(server_run_event_value(*selected[i]));
  return two_members("run_id", run_id ? JsonValue(*run_id) : JsonValue(), "events", JsonValue(std::move(events)));
}

JsonValue dashboard_view(const OperationalLists& lists, std::size_t n, JsonValue resources) {
  JsonArray table;
  JsonArray blocked;
  for (std::size_t i = 0; i < lists.runs.size() && i < n; ++i) {
    JsonValue value = server_run_value(lists.runs[i]);
    if (lists.runs[i].status == "suspended") blocked.push_back(value);
    table.push_back(std::move(value));
  }
  JsonObject by_status = lane_status_counts(lists.lanes);
  const auto blocked_count = static_cast<std::int64_t>(blocked.size());
  JsonObject graph;
  graph.insert_or_assign("nodes", JsonValue(blocked));
  graph.insert_or_assign("edges", JsonValue(JsonArray()));
  graph.insert_or_assign("blocked_count", JsonValue(blocked_count));
  JsonObject queue;
  queue.insert_or_assign("total", JsonValue(static_cast<std::int64_t>(lists.lanes.size())));
  queue.insert_or_assign("by_status", JsonValue(std::move(by_status)));
  queue.insert_or_assign("by_inbox", JsonValue(JsonObject()));
  queue.insert_or_assign("failed", JsonValue(JsonArray()));
  JsonObject dashboard;
  dashboard.insert_or_assign("process_table", JsonValue(std::move(table)));
  dashboard.insert_or_assign("operator_inbox", JsonValue(blocked));
  dashboard.insert_or_assign("blocked_runs", JsonValue(blocked));
  dashboard.insert_or_assign("blocked_flow_graph", JsonValue(std::move(graph)));
  dashboard.insert_or_assign("message_queue", JsonValue(std::move(queue)));
  dashboard.insert_or_assign("dead_letters", dead_letter_view(lists.lanes, n));
  dashboard.insert_or_assign("capabilities", JsonValue(JsonObject()));
  dashboard.insert_or_assign("resources", std::move(resources));
  return JsonValue(std::move(dashboard));
}

}  // namespace

JsonArray usage_history(const std::vector<ServerRunEvent>& events) {
  JsonArray rows;
  for (const ServerRunEvent& event : events) {
    if (event.event_type == kUsageEventType) rows.push_back(usage_row(event));
  }
  return rows;
}

JsonValue operation_catalogue() {
  static const JsonValue catalogue = *parse_json(kOperationCatalogue);
  return catalogue;
}

DatabaseResult<OperationalLists> load_operational_lists(DatabaseStore& store, std::string_view request_path) {
  const auto limit = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(query_integer(request_path, "limit", kOperationalDefaultLimit), 1, kOperationalMaxLimit));
  OperationalLists lists;
  store_op::ListServerRuns run_query;
  run_query.limit = kOperationalMaxLimit;
  auto runs = store.run(run_query);
  if (!runs) return std::unexpected(std::move(runs.error()));
  lists.runs = std::move(*runs);
  store_op::ListProjectedLaneMessages lane_query;
  lane_query.filter.namespace_name = "workflow";
  lane_query.filter.limit = kOperationalMaxLimit;
  lane_query.filter.newest_first = false;
  auto lanes = store.run(lane_query);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  lists.lanes = std::move(*lanes);
  // The first `limit` events of each run, in runs order: one store call
  // instead of one per run.
  store_op::ListFirstServerRunEvents event_query{.run_ids = {}, .limit = limit};
  event_query.run_ids.reserve(lists.runs.size());
  for (const ServerRun& run : lists.runs) event_query.run_ids.push_back(run.run_id);
  auto events = store.run(event_query);
  if (!events) return std::unexpected(std::move(events.error()));
  lists.events = std::move(*events);
  return lists;
}

ApiEffectResponse operational_effect(const ApiEffectRequest& request, std::string_view view,
                                     const OperationalLists& lists, std::int64_t now_seconds) {
  const std::string_view path = request.path;
  const std::size_t n = view_limit(path);
  if (view == "/api/workflow/catalog/ops") return json_effect(200, operation_catalogue());
  if (view == "/api/workflow/dead-letters") return json_effect(200, dead_letter_view(lists.lanes, n));
  if (view == "/api/workflow/lane/progress") return json_effect(200, lane_progress_view(path, lists, n));
  if (view == "/api/workflow/scheduler/timeline") return json_effect(200, timeline_view(path, lists, n));

  JsonArray usage = usage_history(lists.events);
  const std::size_t keep = std::max<std::size_t>(n, 1);
  if (usage.size() > keep) usage.erase(usage.begin(), usage.end() - static_cast<std::ptrdiff_t>(keep));
  JsonValue resources = resource_value(lists.runs, lists.lanes, usage, lists.events, now_seconds);
  if (view == "/api/workflow/resources") return json_effect(200, resources);
  if (view == "/api/workflow/budget") {
    return json_effect(200, two_members("cost_ledger", member_of(resources, "cost_ledger"), "budget_model",
                                        member_of(resources, "budget_model")));
  }
  if (view == "/api/workflow/budget/history") {
    return json_effect(200, two_members("cost_ledger", member_of(resources, "cost_ledger"), "events",
                                        JsonValue(std::move(usage))));
  }
  // "/api/workflow/operator/dashboard"; the route table routes no other view here.
  return json_effect(200, dashboard_view(lists, n, std::move(resources)));
}

ApiEffectResponse operational_view_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                          std::string_view view) {
  auto lists = load_operational_lists(store, request.path);
  if (!lists) return store_error_effect(lists.error());
  return operational_effect(request, view, *lists, wall_clock_seconds());
}

}  // namespace marnivole
