/*
 * Answers the read-only operator views by turning stored runs, run events and lane messages into
 * JSON. operational_view_effect supplies the clock, and operational_view_effect_at picks the
 * builder by the view's path. Resources, budget, budget history and the dashboard share one
 * snapshot made in resource_view; dead letters, lane progress and the timeline read the store
 * directly, and the operation catalogue is a constant. Store errors are passed up and become a
 * response in one place, save for the timeline, which builds its own response because it can
 * stream. The store calls are separate, so one answer may combine slightly different moments.
 */
#include "api/operations/operational_views.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/routes/route_errors.h"
#include "api/runs/run_event_batches.h"
#include "api/runs/run_views.h"
#include "json/json_reader.h"
#include "workflow/operations/lane_views.h"

namespace marnivole {

namespace {

// Only events of exactly this type are read as usage; another version suffix would be another type
// and would not count.
constexpr std::string_view kUsageEventType = "workflow.usage.v1";
// The second without a version suffix.
constexpr std::string_view kParityEventTypes[] = {"workflow.parity_mismatch.v1", "native.parity_mismatch"};
// These three paths are compared with the view argument in resource_view, so they have to match
// the caller's text exactly. A path that matches none of them there is answered as the dashboard.
constexpr std::string_view kResourcesView = "/api/workflow/resources";
constexpr std::string_view kBudgetView = "/api/workflow/budget";
constexpr std::string_view kBudgetHistoryView = "/api/workflow/budget/history";

// Kept as JSON text and parsed by operation_catalogue. An edit has to leave it valid JSON, because
// the parse result is used there without a check.
constexpr std::string_view kOperationCatalogue = R"([
  {"op": "start", "label": "Start", "description": "Entry point for workflow execution.",
   "input_schema": {}, "output_schema": {"type": "object"}, "config_schema": {"type": "object"}},
  {"op": "llm_call", "label": "LLM Call", "description": "Calls an LLM and returns structured output.",
   "input_schema": {"type": "object", "properties": {"prompt": {"type": "string"}}, "required": ["prompt"]},
   "output_schema": {"type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"]},
   "config_schema": {"type": "object",
                     "properties": {"model": {"type": "string"}, "temperature": {"type": "number"}}}}
])";

// The two limits of a request, from its query `limit` (default 200): the
// view limit n (0..10,000) and the number of events read of each run
// (1..10,000, so max(n, 1)).
struct ViewLimits {
  // Bounds what an answer lists. It may be 0, which gives empty lists in the dead-letter, lane and
  // timeline views.
  std::size_t n = 0;
  // Bounds how far into each run's history a read goes. It is never below 1, so it differs from n
  // exactly when n is 0.
  std::uint64_t per_run = 1;
};

// Clamps one number twice. A limit of 20000 gives 10000 for both, a limit of 3 gives 3 for both,
// and 0 or -4 gives n = 0 with per_run = 1.
ViewLimits view_limits(std::string_view path) {
  const std::int64_t limit = query_integer(path, "limit", kOperationalDefaultLimit);
  return ViewLimits{static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kOperationalMaxLimit)),
                    static_cast<std::uint64_t>(std::clamp<std::int64_t>(limit, 1, kOperationalMaxLimit))};
}

// The lane messages the views count and list: the first 10,000 of
// namespace "workflow", oldest first.
LaneMessageFilter workflow_lane() {
  // The request's own limit plays no part here. It applies later, to the messages that match, so a
  // message beyond this window is not found however large the request's limit is.
  LaneMessageFilter filter;
  filter.namespace_name = "workflow";
  filter.limit = kOperationalMaxLimit;
  filter.newest_first = false;
  return filter;
}

// Fixes the set of runs the views look at, whatever limit the request has. A run outside this list
// counts as not listed, even if it exists in the store.
DatabaseResult<std::vector<ServerRunStatus>> newest_runs(DatabaseStore& store) {
  return store.run(store_op::ListServerRunStatuses{.limit = kOperationalMaxLimit});
}

std::vector<std::string> run_ids(const std::vector<ServerRunStatus>& runs) {
  std::vector<std::string> ids;
  ids.reserve(runs.size());
  for (const ServerRunStatus& run : runs) ids.push_back(run.run_id);
  return ids;
}

// A linear scan, which is fine for one lookup per request; calling it for each event would cost up
// to 10,000 comparisons every time.
bool is_listed(const std::vector<ServerRunStatus>& runs, std::string_view run_id) {
  return std::any_of(runs.begin(), runs.end(), [&](const ServerRunStatus& run) { return run.run_id == run_id; });
}

// The one run of a query among the runs, or none when it is not one of them.
std::vector<std::string> run_among(const std::vector<ServerRunStatus>& runs, std::string_view run_id) {
  return is_listed(runs, run_id) ? std::vector<std::string>{std::string(run_id)} : std::vector<std::string>();
}

// The usage fields a view reads of a usage event: the three token counts
// (all the cost figures need), or the two members budget/history shows.
enum class UsageRead : std::uint8_t { kAmounts, kMembers };

// The order of the fields is a contract with usage_row, which reads the values by index. The
// returned references point at static vectors and stay valid after the call.
const std::vector<PayloadField>& usage_fields(UsageRead read) {
  static const std::vector<PayloadField> amounts = {
      {.path = {"usage", "total_tokens"}, .kind = PayloadFieldKind::kInteger},
      {.path = {"usage", "input_tokens"}, .kind = PayloadFieldKind::kInteger},
      {.path = {"usage", "output_tokens"}, .kind = PayloadFieldKind::kInteger}};
  // kAny, because budget/history shows both members as they were stored, whether object, string,
  // number or null.
  static const std::vector<PayloadField> members = {{.path = {"usage"}, .kind = PayloadFieldKind::kAny},
                                                    {.path = {"effect_id"}, .kind = PayloadFieldKind::kAny}};
  return read == UsageRead::kAmounts ? amounts : members;
}

// Lets an absent field and a present one go through the same pointer-based helpers. The pointer
// refers into the optional, so it is good only as long as the event's values are.
const JsonValue* value_of(const std::optional<JsonValue>& value) { return value ? &*value : nullptr; }

// Absent and non-integer counts both read as 0, so one malformed member does not discard the rest
// of the event.
std::int64_t usage_integer(const JsonValue* count) {
  return count != nullptr ? count->get_i64().value_or(0) : 0;
}

// total_tokens when it is a 64-bit integer, else input_tokens plus
// output_tokens (each 0 when it is not one).
std::int64_t usage_amount(const JsonValue* total, const JsonValue* input, const JsonValue* output) {
  // A valid total wins even when it disagrees with the parts. {"total_tokens":7} gives 7, while
  // {"input_tokens":2,"output_tokens":3.5} has no total and gives 2 + 0 = 2.
  if (total != nullptr && total->get_i64()) return *total->get_i64();
  // Two token counts near the 64-bit limits saturate instead of wrapping.
  const std::int64_t in = usage_integer(input);
  const std::int64_t out = usage_integer(output);
  std::int64_t amount = 0;
  // The builtin reports the overflow instead of running into the undefined behaviour of a signed
  // +. On overflow amount holds the wrapped sum, which is why it is replaced below.
  if (__builtin_add_overflow(in, out, &amount)) {
    // A sum can overflow only when both numbers have the same sign, so the sign of one is enough
    // to choose the end. The lowest value plus -1 stays at the minimum, and the highest plus
    // itself stays at the maximum.
    amount = out < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return amount;
}

// One usage row. With the token counts read, `source` and `usage` are null:
// such rows feed the cost figures only.
JsonValue usage_row(const RunEventFields& event, UsageRead read) {
  // The values stand in the order of usage_fields(read), so both calls have to use the same read:
  // index 0 is the whole usage member in one case and total_tokens in the other.
  const std::vector<std::optional<JsonValue>>& values = event.values;
  JsonValue source;
  JsonValue usage;
  std::int64_t amount = 0;
  if (read == UsageRead::kMembers) {
    usage = values[0].value_or(JsonValue());
    source = values[1].value_or(JsonValue());
    // Has to come before usage is moved into the row below; afterwards the counts could no longer
    // be found in it.
    amount = usage_amount(usage.find("total_tokens"), usage.find("input_tokens"), usage.find("output_tokens"));
  } else {
    amount = usage_amount(value_of(values[0]), value_of(values[1]), value_of(values[2]));
  }
  JsonObject row;
  row.reserve(8);
  row.insert_or_assign("workspace_id", JsonValue("workflow"));
  row.insert_or_assign("kind", JsonValue("usage"));
  row.insert_or_assign("amount", JsonValue(amount));
  row.insert_or_assign("source", std::move(source));
  row.insert_or_assign("run_id", JsonValue(event.run_id));
  row.insert_or_assign("event_seq", JsonValue(event.seq));
  row.insert_or_assign("created_at_ms", JsonValue(event.created_at_ms));
  row.insert_or_assign("usage", std::move(usage));
  return JsonValue(std::move(row));
}

// Returns a copy, with null for a missing key, so a view shows the key with a null value instead
// of leaving it out.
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

JsonArray event_values(const std::vector<ServerRunEvent>& events) {
  JsonArray values;
  values.reserve(events.size());
  for (const ServerRunEvent& event : events) values.push_back(server_run_event_value(event));
  return values;
}

// The rows of the first `limit` messages of the lane that equal the given
// status, conversation and run.
DatabaseResult<JsonArray> lane_rows(DatabaseStore& store, std::optional<std::string> status,
                                    std::optional<std::string> conversation_id, std::optional<std::string> run_id,
                                    std::uint64_t limit) {
  JsonArray rows;
  // A limit of 0 is answered without a store call. lane_progress_view relies on this when the
  // events have already filled the answer.
  if (limit == 0) return rows;
  // The listing sets the window over the lane; status, conversation and run then narrow within it,
  // and the outer limit counts only the messages that match. A filter left as nullopt does not
  // narrow.
  auto listed = store.run(store_op::ListLaneMessageRows{.listing = workflow_lane(),
                                                        .status = std::move(status),
                                                        .conversation_id = std::move(conversation_id),
                                                        .run_id = std::move(run_id),
                                                        .limit = limit});
  if (!listed) return std::unexpected(std::move(listed.error()));
  rows.reserve(listed->size());
  for (const LaneMessageRow& row : *listed) rows.push_back(lane_progress_value(row));
  return rows;
}

// The "runs" key holds lane message rows, not runs: two dead letters of one run give two entries.
// "limit" echoes the clamped number, so a request for 20000 reads 10000 here.
DatabaseResult<JsonValue> dead_letter_view(DatabaseStore& store, std::size_t n) {
  auto rows = lane_rows(store, "dead-letter", std::nullopt, std::nullopt, n);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return two_members("runs", JsonValue(std::move(*rows)), "limit", JsonValue(static_cast<std::int64_t>(n)));
}

// Joins two sources into one list: first the events of run_id, then the lane messages of
// conversation_id, which also have to match run_id when it is given. With only one of the two
// parameters only that source is read, and with neither the list is empty.
DatabaseResult<JsonValue> lane_progress_view(DatabaseStore& store, const ApiEffectRequest& request, ViewLimits limits) {
  const std::optional<std::string> run_id = query_value(request, "run_id");
  const std::optional<std::string> conversation_id = query_value(request, "conversation_id");
  JsonArray items;
  // The check of n matters beyond saving a read. per_run is 1 when n is 0, so without it one event
  // could be read and the unsigned subtraction n - items.size() below would wrap to a huge limit.
  if (run_id && limits.n > 0) {
    auto runs = newest_runs(store);
    if (!runs) return std::unexpected(std::move(runs.error()));
    auto events = store.run(store_op::ListFirstServerRunEvents{.run_ids = run_among(*runs, *run_id),
                                                               .limit = limits.per_run,
                                                               .last = std::nullopt});
    if (!events) return std::unexpected(std::move(events.error()));
    items = event_values(*events);
  }
  if (conversation_id) {
    // The messages get the room the events left. With n = 12 and 11 events one message still fits;
    // with 12 events the limit is 0 and no message is read.
    auto rows = lane_rows(store, std::nullopt, *conversation_id, run_id, limits.n - items.size());
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (JsonValue& row : *rows) items.push_back(std::move(row));
  }
  // Taken before items is moved into the answer. It counts the entries returned, not the matches
  // in the store.
  const auto total = static_cast<std::int64_t>(items.size());
  return two_members("total", JsonValue(total), "items", JsonValue(std::move(items)));
}

// The timeline of one run listed is its first n events, as many as the
// run's whole history: written as the event page is, {run_id, events}, a
// batch at a time under the request's share (run_event_batches.h).
ApiEffectResponse timeline_effect(DatabaseStore& store, const ApiEffectRequest& request, ViewLimits limits) {
  const std::optional<std::string> run_id = query_value(request, "run_id");
  JsonArray events;
  if (limits.n > 0) {
    auto runs = newest_runs(store);
    if (!runs) return store_error_effect(runs.error());
    // A listed run takes the streaming path, since its history may be too large to hold as one
    // JSON value. A run that is not listed falls through and is answered with its id and an empty
    // events array.
    if (run_id && is_listed(*runs, *run_id)) {
      return produced_effect("application/json",
                             run_events_body(store, RunEventBatches(*run_id, 0, limits.n, request.memory),
                                             EventPageText(*run_id)));
    }
    if (!run_id) {
      // Without a run_id the events of the listed runs are merged: each run offers at most its
      // first per_run events, and of these the last n are kept.
      auto last = store.run(
          store_op::ListFirstServerRunEvents{.run_ids = run_ids(*runs), .limit = limits.per_run, .last = limits.n});
      if (!last) return store_error_effect(last.error());
      events = event_values(*last);
    }
  }
  // The same two keys as in the streamed body, so clients need not tell the two paths apart.
  // run_id is null when the request named none.
  return json_effect(200, two_members("run_id", run_id ? JsonValue(*run_id) : JsonValue(), "events",
                                      JsonValue(std::move(events))));
}

// Combines its own reads of runs and dead letters with the lane counts and the resource value that
// resource_view has already computed, so those are not read twice.
DatabaseResult<JsonValue> dashboard_view(DatabaseStore& store, std::size_t n, const std::vector<LaneStatusCount>& lanes,
                                         JsonValue resources) {
  JsonArray table;
  JsonArray blocked;
  if (n > 0) {
    store_op::ListServerRuns first_runs;
    first_runs.limit = n;
    auto runs = store.run(first_runs);
    if (!runs) return std::unexpected(std::move(runs.error()));
    for (const ServerRun& run : *runs) {
      JsonValue value = server_run_value(run);
      // The comparison is exact, so a status spelled "Suspended" stays in the process table but is
      // not blocked. The copy has to be made before value is moved into the table. Only the first
      // n runs are looked at, so a suspended run beyond them does not appear.
      if (run.status == "suspended") blocked.push_back(value);
      table.push_back(std::move(value));
    }
  }
  auto dead_letters = dead_letter_view(store, n);
  if (!dead_letters) return std::unexpected(std::move(dead_letters.error()));
  // Sums every status in the lane window and does not depend on n: three pending, three
  // dead-letter, one claimed and one dead_letter message give 8, even when the tables show fewer
  // rows.
  std::int64_t lane_total = 0;
  for (const LaneStatusCount& lane : lanes) lane_total += lane.count;
  // The list is copied into three places of the answer, as graph nodes, operator inbox and blocked
  // runs, so the count and the three lists agree.
  const auto blocked_count = static_cast<std::int64_t>(blocked.size());
  JsonObject graph;
  graph.insert_or_assign("nodes", JsonValue(blocked));
  graph.insert_or_assign("edges", JsonValue(JsonArray()));
  graph.insert_or_assign("blocked_count", JsonValue(blocked_count));
  JsonObject queue;
  queue.insert_or_assign("total", JsonValue(lane_total));
  queue.insert_or_assign("by_status", JsonValue(lane_status_object(lanes)));
  queue.insert_or_assign("by_inbox", JsonValue(JsonObject()));
  queue.insert_or_assign("failed", JsonValue(JsonArray()));
  JsonObject dashboard;
  dashboard.insert_or_assign("process_table", JsonValue(std::move(table)));
  dashboard.insert_or_assign("operator_inbox", JsonValue(blocked));
  dashboard.insert_or_assign("blocked_runs", JsonValue(blocked));
  dashboard.insert_or_assign("blocked_flow_graph", JsonValue(std::move(graph)));
  dashboard.insert_or_assign("message_queue", JsonValue(std::move(queue)));
  dashboard.insert_or_assign("dead_letters", std::move(*dead_letters));
  dashboard.insert_or_assign("capabilities", JsonValue(JsonObject()));
  dashboard.insert_or_assign("resources", std::move(resources));
  return JsonValue(std::move(dashboard));
}

// The views over the resource snapshot: resources, budget, budget/history
// and the operator dashboard.
DatabaseResult<JsonValue> resource_view(DatabaseStore& store, std::string_view view, ViewLimits limits,
                                        std::int64_t now_seconds) {
  auto runs = newest_runs(store);
  if (!runs) return std::unexpected(std::move(runs.error()));
  auto lanes = store.run(store_op::CountLaneMessagesByStatus{.listing = workflow_lane()});
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  std::vector<std::string> ids = run_ids(*runs);
  // Takes a copy of ids, because the usage query below still needs them and moves them away. The
  // two queries have to stay in this order, or the copy has to move with them.
  store_op::CountFirstServerRunEvents parity{.run_ids = ids, .limit = limits.per_run, .event_types = {}};
  parity.event_types.assign(std::begin(kParityEventTypes), std::end(kParityEventTypes));
  auto parity_mismatches = store.run(parity);
  if (!parity_mismatches) return std::unexpected(std::move(parity_mismatches.error()));
  // Only budget/history shows the stored members. The other views need just the amounts, so they
  // ask the store for three integers instead of whole usage objects.
  const UsageRead read = view == kBudgetHistoryView ? UsageRead::kMembers : UsageRead::kAmounts;
  // Looks at the first per_run events of each run and keeps the last usage events of those. At
  // least one is kept, so with limit=0 the cost figures and the budget history can still hold one
  // usage event.
  auto usage_events = store.run(store_op::ListFirstServerRunEventFields{.run_ids = std::move(ids),
                                                                        .limit = limits.per_run,
                                                                        .event_type = std::string(kUsageEventType),
                                                                        .last = std::max<std::size_t>(limits.n, 1),
                                                                        .fields = usage_fields(read)});
  if (!usage_events) return std::unexpected(std::move(usage_events.error()));
  JsonArray usage;
  usage.reserve(usage_events->size());
  for (const RunEventFields& event : *usage_events) usage.push_back(usage_row(event, read));
  // Gets usage before budget/history moves it into its answer, so the cost ledger and the listed
  // events come from the same rows.
  JsonValue resources =
      resource_value(*runs, *lanes, usage, static_cast<std::int64_t>(*parity_mismatches), now_seconds);
  if (view == kResourcesView) return resources;
  if (view == kBudgetView) {
    return two_members("cost_ledger", member_of(resources, "cost_ledger"), "budget_model",
                       member_of(resources, "budget_model"));
  }
  if (view == kBudgetHistoryView) {
    return two_members("cost_ledger", member_of(resources, "cost_ledger"), "events", JsonValue(std::move(usage)));
  }
  // "/api/workflow/operator/dashboard"; the route table routes no other view here.
  return dashboard_view(store, limits.n, *lanes, std::move(resources));
}

}  // namespace

// Parsed once, on the first call, and then copied for each caller, so a caller may change or move
// its value without touching the shared one.
JsonValue operation_catalogue() {
  static const JsonValue catalogue = *parse_json(kOperationCatalogue);
  return catalogue;
}

// Takes the time as an argument so that answers which depend on it, such as the ages of pending
// messages, can be reproduced with a fixed clock.
ApiEffectResponse operational_view_effect_at(DatabaseStore& store, const ApiEffectRequest& request,
                                             std::string_view view, std::int64_t now_seconds) {
  const std::string_view path = request.path;
  const ViewLimits limits = view_limits(path);
  if (view == "/api/workflow/catalog/ops") return json_effect(200, operation_catalogue());
  // Leaves before the common path because it returns a finished response, possibly with a streamed
  // body, where the other builders return a JSON value.
  if (view == "/api/workflow/scheduler/timeline") return timeline_effect(store, request, limits);
  // Called on the spot, so the three builders share a single exit for store errors below. A view
  // not named here goes to resource_view, which tells its four apart.
  auto answer = [&]() -> DatabaseResult<JsonValue> {
    if (view == "/api/workflow/dead-letters") return dead_letter_view(store, limits.n);
    if (view == "/api/workflow/lane/progress") return lane_progress_view(store, request, limits);
    return resource_view(store, view, limits, now_seconds);
  }();
  if (!answer) return store_error_effect(answer.error());
  return json_effect(200, *answer);
}

// The entry point for live requests. It reads the clock once, so every age within one answer is
// measured from the same second.
ApiEffectResponse operational_view_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                          std::string_view view) {
  return operational_view_effect_at(store, request, view, wall_clock_seconds());
}

}  // namespace marnivole
