#include "api/runs/run_resume.h"

#include <optional>
#include <string>
#include <utility>

#include "api/route_errors.h"
#include "store-postgres/postgres_store.h"
#include "store-sqlite/sqlite_store.h"

namespace marnivole {

DatabaseResult<RecordedTransitionResult> resume_recorded_runtime_token(DatabaseStore& store, std::string_view run_id,
                                                                       const RuntimeResumeRequest& request) {
  const std::optional<JsonValue> client_result(request.client_result);
  if (auto* sqlite = dynamic_cast<SqliteStore*>(&store)) {
    return sqlite->resume_recorded_runtime_token(std::string(run_id), request.workflow_id, request.conversation_id,
                                                 request.suspended_node_id, request.suspended_token_id,
                                                 client_result);
  }
  auto& postgres = dynamic_cast<PostgresStore&>(store);
  return postgres.resume_recorded_runtime_token(run_id, request.workflow_id, request.conversation_id,
                                                request.suspended_node_id, request.suspended_token_id,
                                                client_result);
}

ApiEffectResponse resume_runtime_run(DatabaseStore& store, std::string_view run_id, std::string_view body) {
  auto request = read_runtime_request<RuntimeResumeRequest>(body);
  if (!request) return invalid_request_effect(request.error());
  auto result = resume_recorded_runtime_token(store, run_id, *request);
  if (!result) return conflict_effect("MARNIVOLE_RUNTIME_RESUME_CONFLICT", result.error());
  return json_effect(200, transition_result_json_value(*result));
}

}  // namespace marnivole
