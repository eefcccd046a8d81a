// The fixed catalogue of the 15 capabilities (name, description, action
// kind) in their one order, and the five read capabilities that a principal
// brings when it is neither "rw" nor carries a list of its own.
//
// The catalogue does not validate names: principals, approvals and
// revocations may carry any text, and a text satisfies a requirement of the
// same text.
//
// Thread-safety: constant data.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_CATALOG_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_CATALOG_H_

#include <array>
#include <string_view>

namespace marnivole {

struct CapabilityEntry {
  std::string_view name;
  std::string_view description;
  std::string_view action_kind;
};

inline constexpr std::array<CapabilityEntry, 15> kCapabilityCatalog = {{
    {"read_graph", "Read graph state", "read"},
    {"write_graph", "Write graph state", "write"},
    {"send_message", "Send conversation message", "message"},
    {"spawn_process", "Spawn workflow process", "process"},
    {"invoke_tool", "Invoke tool", "tool"},
    {"read_security_scope", "Read security scope", "read"},
    {"project_view", "Project view", "read"},
    {"approve_action", "Approve blocked action", "approve"},
    {"workflow.design.inspect", "Inspect workflow design", "read"},
    {"workflow.design.write", "Mutate workflow design", "write"},
    {"workflow.run.read", "Read workflow run", "read"},
    {"workflow.run.write", "Create or mutate workflow run", "write"},
    {"service.inspect", "Inspect service state", "read"},
    {"service.manage", "Manage service lifecycle", "write"},
    {"service.heartbeat", "Record service heartbeat", "write"},
}};

inline constexpr std::array<std::string_view, 5> kReadCapabilities = {
    "read_graph", "read_security_scope", "project_view", "workflow.design.inspect", "workflow.run.read"};

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_CATALOG_H_
