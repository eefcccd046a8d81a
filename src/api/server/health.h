// The health report: how the running server was configured. It contacts no
// backend and checks nothing ("ok" is always true).
//
//   health_response(snapshot)   {"ok":true,"backend",the four directories,
//                               "pg_schema_base"} (null when none)
//   health_body(snapshot, impl) the same with "implementation" last: the
//                               body of GET /health
//   health_response_from_str    the Python-facing forms, reading a
//   cli_health_from_str         HealthSnapshot from JSON text (object form,
//                               or an array of 5 or 6 elements)
//
// Thread-safety: pure functions over plain values.
#ifndef MARNIVOLE_API_SERVER_HEALTH_H_
#define MARNIVOLE_API_SERVER_HEALTH_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_reader.h"
#include "json/json_record.h"

namespace marnivole {

struct HealthSnapshot {
  std::string backend;
  std::string persist_directory;
  std::string conversation_persist_directory;
  std::string workflow_persist_directory;
  std::string wisdom_persist_directory;
  std::optional<std::string> pg_schema_base;
};
const JsonRecordDescription& json_description(std::type_identity<HealthSnapshot>);

// A fixed description of this implementation; only the defaults are used.
struct ImplementationSnapshot {
  std::string mode = "native";
  std::uint32_t contract_version = 1;
  std::uint32_t schema_version = 1;
  std::uint64_t frozen_route_operations = 84;
  std::uint64_t implemented_route_operations = 68;
  bool runtime_cutover_ready = false;
  bool server_cutover_ready = false;
};
const JsonRecordDescription& json_description(std::type_identity<ImplementationSnapshot>);

// The report without the implementation part, as compact JSON text.
std::string health_response(const HealthSnapshot& snapshot);
// The body of GET /health.
std::string health_body(const HealthSnapshot& snapshot, const ImplementationSnapshot& implementation);

std::expected<std::string, JsonError> health_response_from_str(std::string_view payload);
// "ok backend=" and the backend (no newline).
std::expected<std::string, JsonError> cli_health_from_str(std::string_view payload);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_HEALTH_H_
