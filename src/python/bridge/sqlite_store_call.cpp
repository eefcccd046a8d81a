/*
 * Runs one JSON request between the host's enter and exit hooks. The text is parsed once; that
 * tree is edited in place and then moved into sqlite_store_value_impl, so whatever the exit hook
 * needs is copied out beforehand. After a successful enter, exit is called whether the core
 * returns an answer or a failure.
 */
#include "python/bridge/sqlite_store_call.h"

#include <utility>

#include "json/json_reader.h"
#include "python/bridge/sqlite_store_json.h"
#include "store-sqlite/core/diagnostics.h"

namespace marnivole {
namespace {

void call_diagnostic(std::string_view context_id, std::string_view kind, bool reuse_session, std::string_view path) {
  if (!sqlite_diagnostics_enabled()) return;
  std::string line = "[sqlite-native-call] implementation=native context=";
  line += context_id;
  line += " operation=";
  line += kind;
  line += reuse_session ? " reuse_session=true" : " reuse_session=false";
  line += " database=";
  line += path;
  sqlite_diagnostic_line(std::move(line));
}

}  // namespace

SqliteCallOutcome sqlite_store_call(std::string_view payload_json, SqliteCallHost& host, SqliteStoreCache& cache) {
  auto parsed = parse_json(payload_json);
  if (!parsed) return invalid_json_failure(parsed.error());
  JsonObject* request = parsed->if_object();
  const JsonValue* path_value = request != nullptr ? request->find("path") : nullptr;
  // A root that is not an object leaves request null and so path_value null: the text [1] ends
  // here as a missing path.
  if (path_value == nullptr || !path_value->is_string() || path_value->as_string().empty()) {
    return StoreFailure{std::string(kStoreInvalidPayload), "missing SQLite path"};
  }
  // Copied, because the tree that holds path_value is moved into the core before exit needs the
  // path.
  const std::string path = path_value->as_string();
  std::string kind;
  if (const JsonValue* operation = request->find("operation")) {
    if (const JsonValue* name = operation->find("kind"); name != nullptr && name->is_string()) kind = name->as_string();
  }
  const JsonValue* reuse_value = request->find("reuse_session");
  const bool reuse_session = reuse_value != nullptr && reuse_value->is_bool() && reuse_value->as_bool();

  std::string context_id;
  if (!host.enter(path, kind, reuse_session, context_id)) return SqliteHostFailure{};
  request->insert_or_assign("context_id", JsonValue(context_id));
  call_diagnostic(context_id, kind, reuse_session, path);

  auto answered = sqlite_store_value_impl(std::move(*parsed), cache);
  // Reads just the success flag, so the outcome is still intact for the moves below.
  if (!host.exit(path, context_id, kind, reuse_session, answered.has_value())) return SqliteHostFailure{};
  if (!answered) return std::move(answered.error());
  return std::move(*answered);
}

}  // namespace marnivole
