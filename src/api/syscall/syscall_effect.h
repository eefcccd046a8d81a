// syscall_effect: POST /api/syscall/v1/{op} on both application services.
//
//   1. syscall_input; its 422 is answered at once and not audited.
//   2. The operation by name (byte for byte):
//        op                 write  required                          runs
//        spawn_process      yes    spawn_process, workflow.run.write run submission, body = args
//        terminate_process  yes    workflow.run.write                cancel, then the run re-read
//        resume             yes    workflow.run.write                resume of args.run_id
//        checkpoint         no     workflow.run.read                 checkpoint view of
//                                                                    (args.run_id, args.step_seq)
//        request_approval   yes    approve_action                    request_approval_syscall
//      any other name: unavailable_effect (501), no gate.
//   3. syscall_allowed; refused: syscall_forbidden.
//   4. Arguments: terminate and resume need a string run_id (400
//      MARNIVOLE_INVALID_REQUEST "run_id is required"); checkpoint a string
//      run_id and a signed 64-bit integer step_seq (400 "run_id and integer
//      step_seq are required"). The run operations' answers go through
//      syscall_result; request_approval answers its own envelope.
//   5. syscall_audit with the input's version, the name and
//      syscall_audit_status of the final answer.
//
// The run operations belong to the service: `run_operation` receives one
// SyscallRunCall and answers the inner answer. Spawn and resume carry the
// body of the run submission or of the resume: the compact text of args (for
// resume, args without its run_id member: the resume body admits no other
// keys).
//
// Thread-safety: the registry's lock is taken by the gate, by
// request_approval and by the audit, each on its own; never across
// run_operation.
#ifndef MARNIVOLE_API_SYSCALL_SYSCALL_EFFECT_H_
#define MARNIVOLE_API_SYSCALL_SYSCALL_EFFECT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"
#include "store/function_ref.h"

namespace marnivole {

// The checkpoint syscall reads at most this many events of the run (the run
// route reads more).
inline constexpr std::uint64_t kSyscallCheckpointEventLimit = 100'000;

// Where the body of a spawn or a resume sits within the request: a field
// the body names is "args." followed by its name there.
inline constexpr std::string_view kSyscallBodyPath = "args.";

struct SyscallRunCall {
  enum class Kind : std::uint8_t { kSpawn, kTerminate, kResume, kCheckpoint };
  Kind kind = Kind::kSpawn;
  std::string body;        // spawn, resume: the submission or resume body
  std::string run_id;      // terminate, resume, checkpoint
  std::int64_t step_seq = 0;  // checkpoint
};

using SyscallRunOperation = FunctionRef<ApiEffectResponse(const SyscallRunCall& call)>;

ApiEffectResponse syscall_effect(const ApiEffectRequest& request, const std::string& op, CapabilityRegistry& registry,
                                 SyscallRunOperation run_operation);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SYSCALL_SYSCALL_EFFECT_H_
