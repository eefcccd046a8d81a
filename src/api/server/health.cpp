/*
 * Describes the two snapshot records for the JSON code and builds the health report as compact
 * text. Both report functions share push_health_members, which leaves the object open so that
 * health_body can add the implementation member before the closing brace. The two functions that
 * take a payload first parse it into a HealthSnapshot and pass a parse error on to the caller.
 */
#include "api/server/health.h"

#include <utility>

#include "json/json_writer.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<HealthSnapshot>) {
  using R = HealthSnapshot;
  // Built on the first call and shared afterwards; the language initializes a local static once
  // even when several threads arrive together. push_health_members spells the same member names by
  // hand, so a renamed or added member must be changed in both places.
  static const JsonRecordDescription description = json_struct<R>("HealthSnapshot", {
      json_required<&R::backend>("backend"),
      json_required<&R::persist_directory>("persist_directory"),
      json_required<&R::conversation_persist_directory>("conversation_persist_directory"),
      json_required<&R::workflow_persist_directory>("workflow_persist_directory"),
      json_required<&R::wisdom_persist_directory>("wisdom_persist_directory"),
      json_optional<&R::pg_schema_base>("pg_schema_base"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ImplementationSnapshot>) {
  using R = ImplementationSnapshot;
  static const JsonRecordDescription description = json_struct<R>("ImplementationSnapshot", {
      json_required<&R::mode>("mode"),
      json_required<&R::contract_version>("contract_version"),
      json_required<&R::schema_version>("schema_version"),
      json_required<&R::frozen_route_operations>("frozen_route_operations"),
      json_required<&R::implemented_route_operations>("implemented_route_operations"),
      json_required<&R::runtime_cutover_ready>("runtime_cutover_ready"),
      json_required<&R::server_cutover_ready>("server_cutover_ready"),
  });
  return description;
}

namespace {

// The members of the report, without the closing brace.
void push_health_members(std::string& out, const HealthSnapshot& snapshot) {
  out += "{\"ok\":true,\"backend\":";
  push_compact_json_string(out, snapshot.backend);
  out += ",\"persist_directory\":";
  push_compact_json_string(out, snapshot.persist_directory);
  out += ",\"conversation_persist_directory\":";
  push_compact_json_string(out, snapshot.conversation_persist_directory);
  out += ",\"workflow_persist_directory\":";
  push_compact_json_string(out, snapshot.workflow_persist_directory);
  out += ",\"wisdom_persist_directory\":";
  push_compact_json_string(out, snapshot.wisdom_persist_directory);
  out += ",\"pg_schema_base\":";
  // The key is written either way, so the report has the same members each time: without a base it
  // ends in "pg_schema_base":null.
  if (snapshot.pg_schema_base) {
    push_compact_json_string(out, *snapshot.pg_schema_base);
  } else {
    out += "null";
  }
}

}  // namespace

std::string health_response(const HealthSnapshot& snapshot) {
  std::string out;
  push_health_members(out, snapshot);
  out += '}';
  return out;
}

std::string health_body(const HealthSnapshot& snapshot, const ImplementationSnapshot& implementation) {
  std::string out;
  push_health_members(out, snapshot);
  out += ",\"implementation\":";
  push_record_text(out, implementation);
  out += '}';
  return out;
}

std::expected<std::string, JsonError> health_response_from_str(std::string_view payload) {
  auto snapshot = record_from_text<HealthSnapshot>(payload);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The text is written anew from the record, so member order and spacing are those of
  // push_health_members, not of the payload.
  return health_response(*snapshot);
}

std::expected<std::string, JsonError> cli_health_from_str(std::string_view payload) {
  auto snapshot = record_from_text<HealthSnapshot>(payload);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The whole record must parse although only the backend is shown. It goes in unescaped, since
  // this is plain text and not JSON.
  return "ok backend=" + snapshot->backend;
}

}  // namespace marnivole
