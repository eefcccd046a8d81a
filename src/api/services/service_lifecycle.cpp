// Enable, disable and the heartbeat (service_routes.h).
#include <array>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/services/service_routes.h"
#include "json/unicode_text.h"
#include "workflow/services/service_bodies.h"
#include "workflow/services/service_history.h"
#include "workflow/services/service_locks.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_transaction.h"

namespace marnivole {

namespace {

// Switches services on and off and records their heartbeats, each in one transaction that takes
// the service's lock before it reads. The two paths differ in their source: a switch replays the
// log, appends a new definition version and an event, and rebuilds the row, while a heartbeat
// edits the stored row in place and appends events only for a recovery or a new error. Both note a
// missing service in a flag outside the transaction, so that it becomes a 404 and other store
// errors a 409.
ApiEffectResponse unknown_service(const std::string& service_id) {
  return effect_error(404, kServiceNotFound, "Unknown service_id: " + service_id);
}

// The heartbeat's edit of a stored row: the six fields in order, and the
// events it calls for.
struct HeartbeatEdit {
  bool recovered = false;      // append "service.healthy"
  bool error_changed = false;  // append "service.error_changed"
  // Null when the beat reports no error, which clears the stored one.
  JsonValue last_error;
};

// Works out the events from the old values first and only then overwrites the fields. The caller
// appends the events and stores the row.
HeartbeatEdit stamp_heartbeat(JsonObject& row, const HeartbeatInput& input, std::uint64_t now_ms) {
  const JsonValue* health = row.find("health_status");
  // This view points into the row's own string, so it has to be used before health_status is
  // replaced below. A missing or non-string value counts as empty and so never as a recovery.
  const std::string_view previous_health =
      health != nullptr && health->is_string() ? std::string_view(health->as_string()) : std::string_view();
  const JsonValue* stored_error = row.find("last_error");
  const JsonValue previous_error = stored_error != nullptr ? *stored_error : JsonValue();

  HeartbeatEdit edit;
  // A missing and a null last_error both leave the edit's null. A value of another type, such as
  // 7, becomes an empty string, which still counts as an error.
  if (const JsonValue* reported = input.payload.find("last_error"); reported != nullptr && !reported->is_null()) {
    edit.last_error = reported->is_string() ? *reported : JsonValue("");
  }
  // Compared exactly: "degraded" recovers, "Degraded" and "healthy" do not.
  edit.recovered = previous_health == "failed" || previous_health == "stopped" || previous_health == "degraded";
  // Clearing an error is no event. With "boom" stored, "boom" again or null appends nothing, while
  // "x" does.
  edit.error_changed = !edit.last_error.is_null() && !(edit.last_error == previous_error);

  // Existing keys keep their place in the row and new ones go to the end, so the order of these
  // calls shows in the answer.
  row.insert_or_assign("instance_id", input.instance_id);
  row.insert_or_assign("last_heartbeat_ms", now_ms);
  row.insert_or_assign("lifecycle_status", "healthy");
  row.insert_or_assign("health_status", "healthy");
  row.insert_or_assign("updated_at_ms", now_ms);
  row.insert_or_assign("last_error", edit.last_error);
  return edit;
}

}  // namespace

// Appends a new version even if the service already has the wanted state. Id and flag come from
// the route, and the request body plays no part.
ApiEffectResponse set_service_enabled_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                             const ServiceEnabledRoute& route,
                                             ServiceCapabilityCheck capability_allowed) {
  static constexpr std::array<std::string_view, 1> kRequired = {"service.manage"};
  if (!capability_allowed("service.manage", kRequired)) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                        "Changing service lifecycle requires service.manage capability");
  }
  const auto now_ms = static_cast<std::uint64_t>(services.now_ms());
  auto new_uuid = [&] { return services.new_uuid(); };
  const std::string& service_id = route.service_id;
  // Set inside the lambda, because the aborted transaction's error alone would be answered as a
  // conflict.
  bool not_found = false;

  DatabaseResult<JsonObject> row = services.store->transaction([&](UnitOfWork& uow) -> DatabaseResult<JsonObject> {
    // Taken before the log is read, so another writer holding to the same lock cannot add a
    // version between the read and the appends.
    if (auto locked = lock_service_row(uow, service_id); !locked) return std::unexpected(std::move(locked.error()));
    DatabaseResult<std::vector<RawEntityEvent>> events = uow.run(service_history_replay());
    if (!events) return std::unexpected(std::move(events.error()));
    std::optional<JsonValue> latest = latest_service_definition(*events, service_id);
    if (!latest) {
      not_found = true;
      return std::unexpected(service_abort(uow, kServiceNotFound));
    }
    // The new version is made from the latest definition, which is given up here. A definition
    // that cannot be used, such as one whose properties are no object, aborts with its message.
    std::expected<ServiceEnabledNodes, std::string> nodes =
        service_enabled_nodes(std::move(*latest), service_id, route.enabled, now_ms, new_uuid);
    if (!nodes) return std::unexpected(service_abort(uow, nodes.error()));
    // The definition goes first, then its event: after a log of three entries they become 4 and 5.
    for (const ServiceNode* node : {&nodes->definition, &nodes->event}) {
      if (auto seq = append_service_node(uow, *node, new_uuid); !seq) return std::unexpected(std::move(seq.error()));
    }
    DatabaseResult<JsonObject> rebuilt = rebuild_service_row(uow, service_id, kServiceNotFound);
    // The rebuild can also find no service to fold, which has to end as a 404 like the check
    // above.
    if (!rebuilt && service_not_found(rebuilt.error())) not_found = true;
    return rebuilt;
  });
  // Tested before the row, which holds an error in this case too.
  if (not_found) return unknown_service(service_id);
  if (!row) return conflict_effect("MARNIVOLE_SERVICE_MUTATION_CONFLICT", row.error());
  return json_effect(200, JsonValue(std::move(*row)));
}

// Needs an existing row, since it edits what is stored instead of replaying the log. Fields it
// does not stamp, enabled among them, go back as they were read.
ApiEffectResponse service_heartbeat_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                           const std::string& service_id, ServiceCapabilityCheck capability_allowed) {
  static constexpr std::array<std::string_view, 2> kRequired = {"service.heartbeat", "service.manage"};
  if (!capability_allowed("service.heartbeat", kRequired)) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                        "Recording service heartbeat requires service.heartbeat capability");
  }
  std::expected<HeartbeatInput, std::string> input = read_heartbeat_input(request.body);
  if (!input) return effect_error(422, "MARNIVOLE_INVALID_REQUEST", input.error());
  // Trimming serves this test alone: the id is stored as sent, so " i1 " keeps its spaces.
  if (trim_unicode_white_space(input->instance_id).empty()) {
    return effect_error(422, "MARNIVOLE_INVALID_REQUEST", "instance_id must not be empty");
  }
  const auto now_ms = static_cast<std::uint64_t>(services.now_ms());
  auto new_uuid = [&] { return services.new_uuid(); };
  bool not_found = false;

  DatabaseResult<JsonObject> row = services.store->transaction([&](UnitOfWork& uow) -> DatabaseResult<JsonObject> {
    // Held from the read to the write: the whole row is written back, so a change made in between
    // would be lost.
    if (auto locked = lock_service_row(uow, service_id); !locked) return std::unexpected(std::move(locked.error()));
    DatabaseResult<std::optional<NamedProjection>> stored = uow.run(store_op::GetNamedProjection{
        .namespace_name = std::string(kServiceRegistryNamespace), .key = service_id});
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) {
      not_found = true;
      return std::unexpected(service_abort(uow, kServiceNotFound));
    }
    JsonObject written = std::move((*stored)->payload);
    // Starts at the stored sequence and moves with each append below. A beat without events keeps
    // the old number.
    std::int64_t seq = (*stored)->last_authoritative_seq;
    const HeartbeatEdit edit = stamp_heartbeat(written, *input, now_ms);
    auto append_event = [&](std::string_view type, JsonObject payload) -> DatabaseResult<void> {
      const ServiceNode node = service_event_node(service_id, type, JsonValue(std::move(payload)), now_ms, new_uuid);
      DatabaseResult<std::int64_t> appended = append_service_node(uow, node, new_uuid);
      if (!appended) return std::unexpected(std::move(appended.error()));
      seq = *appended;
      return {};
    };
    // Recovery comes before the error, so a beat that causes both on an empty log gets sequences 1
    // and 2, and the row carries 2.
    if (edit.recovered) {
      JsonObject payload;
      payload.insert_or_assign("health_status", "healthy");
      payload.insert_or_assign("instance_id", input->instance_id);
      if (auto appended = append_event("service.healthy", std::move(payload)); !appended) {
        return std::unexpected(std::move(appended.error()));
      }
    }
    if (edit.error_changed) {
      JsonObject payload;
      payload.insert_or_assign("instance_id", input->instance_id);
      payload.insert_or_assign("last_error", edit.last_error);
      if (auto appended = append_event("service.error_changed", std::move(payload)); !appended) {
        return std::unexpected(std::move(appended.error()));
      }
    }
    // In the same transaction as the appends, so the row and the events it refers to are kept or
    // dropped together.
    DatabaseResult<void> write = uow.run(store_op::ReplaceNamedProjection{
        .namespace_name = std::string(kServiceRegistryNamespace),
        .key = service_id,
        .write = service_projection_write(seq, JsonValue(written))});
    if (!write) return std::unexpected(std::move(write.error()));
    return written;
  });
  if (not_found) return unknown_service(service_id);
  if (!row) return conflict_effect("MARNIVOLE_SERVICE_HEARTBEAT_CONFLICT", row.error());
  return json_effect(200, JsonValue(std::move(*row)));
}

}  // namespace marnivole
