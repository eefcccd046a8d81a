/*
 * Answers one design request from the workflow's event stream. workflow_design_answer checks the
 * capability, reads the stream and goes by the target: the graph is folded from those events,
 * history_answer reads the stream again for its view, and a change takes the events along to
 * run_design_change. Nothing is kept here between requests, and a step that fails returns its
 * error answer at once, so no later step runs.
 */
#include "api/design/design_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "api/design/design_input.h"
#include "json/error_text.h"
#include "workflow/design/design_events.h"
#include "workflow/design/design_history.h"
#include "workflow/design/design_projection.h"

namespace marnivole {
namespace {

DesignAnswer store_failure(const DatabaseError& error) {
  return design_store_error(500, "MARNIVOLE_STORE_ERROR", error);
}

// For events that were read but cannot be folded: a 500, as the trouble lies in the stored stream
// and not in the request.
DesignAnswer history_invalid(std::string message) {
  return design_error(500, "MARNIVOLE_WORKFLOW_DESIGN_HISTORY_INVALID", std::move(message));
}

// Gets no events from its caller and reads its own after its own check, so the view comes from the
// later of the two reads.
DesignAnswer history_answer(const DesignRouteServices& services, const DesignPath& path,
                            DesignCapabilityCheck capability_allowed) {
  if (!capability_allowed(kDesignInspectCapability)) {
    return design_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", std::string(kDesignInspectRefusal));
  }
  DatabaseResult<std::vector<EntityEventEnvelope>> events =
      read_design_events(*services.store, path.workflow_id, DesignPayloads::kControlOnly);
  if (!events) return store_failure(events.error());
  std::expected<JsonObject, std::string> history = workflow_design_history_value(path.workflow_id, *events, "ready");
  if (!history) return history_invalid(std::move(history.error()));
  // The projection is built from the history before that is moved into the answer. A failed write
  // makes the request a 500 although the view is ready.
  DatabaseResult<void> stored = services.store->run(store_op::ReplaceNamedProjection{
      .namespace_name = std::string(kDesignProjectionNamespace),
      .key = path.workflow_id,
      .write = workflow_design_projection_write(*history),
  });
  if (!stored) return store_failure(stored.error());
  return DesignAnswer{.status = 200, .body = JsonValue(std::move(*history))};
}

// Looks at the body and the designer before it folds the history, so a bad body gives 422 even
// when the stream cannot be folded.
DesignAnswer change_answer(const DesignRouteServices& services, const JsonValue& principal, const DesignPath& path,
                           std::string_view body, std::vector<EntityEventEnvelope> events) {
  std::expected<JsonValue, DesignAnswer> input = parse_design_input(body);
  if (!input) return std::move(input.error());
  std::expected<std::string, DesignAnswer> designer = designer_id(principal, *input);
  if (!designer) return std::move(designer.error());
  // Has to come before the request is built, which moves the events away.
  std::expected<JsonObject, std::string> history = workflow_design_history_value(path.workflow_id, events, "ready");
  if (!history) return history_invalid(std::move(history.error()));
  // Input, designer, events and history are moved in, so nothing below may use them. The clock is
  // read once per change, and only after the refusals above.
  DesignChangeRequest request{
      .workflow_id = path.workflow_id,
      .route = path.route,
      .input = std::move(*input),
      .designer_id = std::move(*designer),
      .events = std::move(events),
      .history = std::move(*history),
      .ts_ms = services.now_ms(),
  };
  return run_design_change(*services.store, services.rules, std::move(request), services.new_uuid);
}

}  // namespace

DesignAnswer workflow_design_answer(const DesignRouteServices& services, const JsonValue& principal,
                                    const DesignPath& path, std::string_view body,
                                    DesignCapabilityCheck capability_allowed) {
  const std::string_view capability = design_route_capability(path.route);
  // Comes before the store is touched, so a refused caller causes no read.
  if (!capability_allowed(capability)) {
    return design_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                        error_text("Workflow design action requires {} capability", {capability}));
  }
  DatabaseResult<std::vector<EntityEventEnvelope>> events =
      read_design_events(*services.store, path.workflow_id, design_route_payloads(path.route));
  if (!events) return store_failure(events.error());
  switch (path.route.target) {
    case DesignTarget::kGraph: {
      std::expected<JsonObject, std::string> graph = workflow_design_graph_value(path.workflow_id, *events);
      if (!graph) return history_invalid(std::move(graph.error()));
      return DesignAnswer{.status = 200, .body = JsonValue(std::move(*graph))};
    }
    case DesignTarget::kHistory:
      return history_answer(services, path, capability_allowed);
    // Whatever is not graph or history is run as a change. A new target that only reads needs a
    // case of its own, or it would end up in change_answer.
    default:
      return change_answer(services, principal, path, body, std::move(*events));
  }
}

}  // namespace marnivole
