/*
 * Carries one POSTed syscall from its raw request to its final answer. The input is read first,
 * the operation is looked up in a table, and the row's role and capability needs go to the gate.
 * After that the arguments are checked and the call goes to request_approval_syscall or to the
 * service's run operation. Once the input has been read, each outcome passes through the single
 * audit call at the end, refusals included.
 */
#include "api/syscall/syscall_effect.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/syscall/request_approval.h"
#include "api/syscall/syscall_audit.h"
#include "api/syscall/syscall_envelope.h"
#include "api/syscall/syscall_gate.h"
#include "api/syscall/syscall_input.h"
#include "json/json_writer.h"
#include "json/string_member.h"

namespace marnivole {

namespace {

enum class SyscallOp : std::uint8_t { kSpawn, kTerminate, kResume, kCheckpoint, kRequestApproval };

// What the gate and the dispatch need to know about one operation. `required` has two fixed slots,
// so `required_count` tells how many are in use.
struct SyscallRow {
  std::string_view name;
  SyscallOp op;
  bool write;
  std::array<std::string_view, 2> required;
  std::size_t required_count;
};

// Names listed in kSyscallOperations but absent here, such as send_message, answer 501. A new
// operation needs a row, an enumerator and a case in run_syscall.
constexpr std::array<SyscallRow, 5> kSyscalls = {{
    {"spawn_process", SyscallOp::kSpawn, true, {"spawn_process", "workflow.run.write"}, 2},
    {"terminate_process", SyscallOp::kTerminate, true, {"workflow.run.write"}, 1},
    {"resume", SyscallOp::kResume, true, {"workflow.run.write"}, 1},
    {"checkpoint", SyscallOp::kCheckpoint, false, {"workflow.run.read"}, 1},
    {"request_approval", SyscallOp::kRequestApproval, true, {"approve_action"}, 1},
}};

ApiEffectResponse bad_arguments(std::string_view message) {
  return effect_error(400, "MARNIVOLE_INVALID_REQUEST", message);
}

// The compact text of args, without the member `left_out` when one is named.
std::string args_body(const JsonObject& args, std::string_view left_out = {}) {
  JsonObject body;
  for (const JsonMember& member : args) {
    // An empty `left_out` means no filter, so a member whose key is itself empty is still copied.
    if (!left_out.empty() && member.key == left_out) continue;
    body.insert_or_assign(member.key, member.value);
  }
  return compact_json(JsonValue(std::move(body)));
}

// The operation's answer, before wrapping.
ApiEffectResponse run_syscall(const ApiEffectRequest& request, const SyscallRow& row, const SyscallInput& input,
                              CapabilityRegistry& registry, SyscallRunOperation run_operation) {
  const JsonObject& args = input.args;
  SyscallRunCall call;
  switch (row.op) {
    case SyscallOp::kRequestApproval:
      // Returned as it is, because this answer already has its envelope and syscall_result would
      // nest it in a second one.
      return request_approval_syscall(request, registry, input);
    case SyscallOp::kSpawn:
      call.kind = SyscallRunCall::Kind::kSpawn;
      call.body = args_body(args);
      break;
    case SyscallOp::kTerminate:
    case SyscallOp::kResume: {
      const std::string* run_id = string_member(args, "run_id");
      // Null covers both an absent run_id and one that is not a string: {"run_id":7} is refused
      // here, before the run operation is called.
      if (run_id == nullptr) return bad_arguments("run_id is required");
      call.run_id = *run_id;
      if (row.op == SyscallOp::kTerminate) {
        call.kind = SyscallRunCall::Kind::kTerminate;
      } else {
        call.kind = SyscallRunCall::Kind::kResume;
        call.body = args_body(args, "run_id");
      }
      break;
    }
    case SyscallOp::kCheckpoint: {
      const std::string* run_id = string_member(args, "run_id");
      const JsonValue* step_seq = args.find("step_seq");
      // An integer only: 3.0 and integers past the signed 64-bit range are refused.
      const std::optional<std::int64_t> seq = step_seq != nullptr ? step_seq->get_i64() : std::nullopt;
      if (run_id == nullptr || !seq) return bad_arguments("run_id and integer step_seq are required");
      call.kind = SyscallRunCall::Kind::kCheckpoint;
      call.run_id = *run_id;
      call.step_seq = *seq;
      break;
    }
  }
  return syscall_result(input.version, input.op, run_operation(call));
}

}  // namespace

ApiEffectResponse syscall_effect(const ApiEffectRequest& request, const std::string& op, CapabilityRegistry& registry,
                                 SyscallRunOperation run_operation) {
  std::expected<SyscallInput, ApiEffectResponse> input = syscall_input(request, op);
  // Leaves before the audit call, as there is no parsed version to record.
  if (!input) return std::move(input.error());

  const SyscallRow* row = nullptr;
  for (const SyscallRow& candidate : kSyscalls) {
    // The names in the table are distinct, so at most one row matches. The comparison is exact:
    // "Resume" finds no row.
    if (candidate.name == op) row = &candidate;
  }
  ApiEffectResponse answer;
  if (row == nullptr) {
    answer = unavailable_effect(request);
  } else if (!syscall_allowed(request, registry, op, row->write,
                              std::span<const std::string_view>(row->required.data(), row->required_count))) {
    answer = syscall_forbidden(op);
  } else {
    answer = run_syscall(request, *row, *input, registry, run_operation);
  }
  // The audit comes last because its status is taken from the final answer: a gate refusal is
  // recorded as "error" and a denied approval as "blocked".
  syscall_audit(registry, input->version, op, syscall_audit_status(answer));
  return answer;
}

}  // namespace marnivole
