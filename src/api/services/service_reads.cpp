// The reads of the service registry: the list, one row, one service's
// events (service_routes.h). Each is one store call on the read path.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "api/routes/route_errors.h"
#include "api/services/service_routes.h"
#include "workflow/services/service_history.h"
#include "workflow/services/service_nodes.h"
#include "workflow/services/service_transaction.h"

namespace marnivole {

namespace {

// Clamps the query's limit to low..10000, so the result is never negative and the callers' casts
// to unsigned types cannot wrap. A limit of -5 becomes 0 for the list (low 0) and 1 for events
// (low 1); 20000 becomes 10000 for both.
std::int64_t bounded_limit(std::string_view path, std::int64_t fallback, std::int64_t low) {
  return std::clamp<std::int64_t>(query_integer(path, "limit", fallback), low, 10000);
}

// Fetches the whole namespace and applies the limit only after sorting, so the cut keeps the first
// ids in order and not whichever rows the store returned first.
ApiEffectResponse list_answer(DatabaseStore& store, std::string_view path) {
  const auto limit = static_cast<std::size_t>(bounded_limit(path, 200, 0));
  DatabaseResult<std::vector<NamedProjection>> rows =
      store.run(store_op::ListNamedProjections{.namespace_name = std::string(kServiceRegistryNamespace)});
  if (!rows) return store_error_effect(rows.error());
  // Payloads without a text service_id first, then by id bytes; stable.
  std::vector<JsonObject*> payloads;
  payloads.reserve(rows->size());
  // The sort moves these pointers instead of the payloads. They point into rows, so rows must not
  // grow or shrink until the loop below has moved the payloads out.
  for (NamedProjection& row : *rows) payloads.push_back(&row.payload);
  auto id_of = [](const JsonObject* payload) -> const std::string* {
    const JsonValue* id = payload->find("service_id");
    return id != nullptr ? id->if_string() : nullptr;
  };
  // Testing the right side first makes two payloads without a text id compare false both ways, as
  // a strict weak ordering requires, and they keep their store order. The ids "b", none, "a" come
  // out as none, "a", "b".
  std::stable_sort(payloads.begin(), payloads.end(), [&](const JsonObject* a, const JsonObject* b) {
    const std::string* left = id_of(a);
    const std::string* right = id_of(b);
    if (right == nullptr) return false;
    if (left == nullptr) return true;
    return *left < *right;
  });
  JsonArray services;
  services.reserve(std::min(limit, payloads.size()));
  for (std::size_t i = 0; i < payloads.size() && i < limit; ++i) services.emplace_back(std::move(*payloads[i]));
  JsonObject answer;
  answer.insert_or_assign("services", std::move(services));
  return json_effect(200, JsonValue(std::move(answer)));
}

// The replay is not narrowed to one service; service_event_values gets the id and the limit and
// does the selection. No row is looked up, so an unknown id is not answered with 404 here.
ApiEffectResponse events_answer(DatabaseStore& store, std::string_view path, const std::string& service_id) {
  const auto limit = static_cast<std::uint64_t>(bounded_limit(path, 500, 1));
  DatabaseResult<std::vector<RawEntityEvent>> events = store.run(service_history_replay());
  if (!events) return store_error_effect(events.error());
  JsonObject answer;
  answer.insert_or_assign("service_id", service_id);
  answer.insert_or_assign("events", service_event_values(*events, service_id, limit));
  return json_effect(200, JsonValue(std::move(answer)));
}

ApiEffectResponse row_answer(DatabaseStore& store, const std::string& service_id) {
  DatabaseResult<std::optional<NamedProjection>> row = store.run(store_op::GetNamedProjection{
      .namespace_name = std::string(kServiceRegistryNamespace), .key = service_id});
  if (!row) return store_error_effect(row.error());
  // An empty optional inside a successful result means that no row has this key, which is kept
  // apart from the store failure handled above.
  if (!*row) return effect_error(404, "MARNIVOLE_SERVICE_NOT_FOUND", "Unknown service_id: " + service_id);
  return json_effect(200, JsonValue(std::move((*row)->payload)));
}

}  // namespace

ApiEffectResponse service_read_effect(const ServiceRouteServices& services, const ApiEffectRequest& request,
                                      const ServiceRead& read, ServiceCapabilityCheck capability_allowed) {
  static constexpr std::array<std::string_view, 2> kRequired = {"service.inspect", "project_view"};
  if (!capability_allowed("service.inspect", kRequired)) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", "Inspecting service requires service.inspect capability");
  }
  switch (read.kind) {
    case ServiceRead::Kind::kList:
      return list_answer(*services.store, request.path);
    case ServiceRead::Kind::kEvents:
      return events_answer(*services.store, request.path, read.service_id);
    case ServiceRead::Kind::kService:
      break;
  }
  return row_answer(*services.store, read.service_id);
}

}  // namespace marnivole
