/*
 * Reads a request body into a SyscallInput through a field description, then settles version and
 * op.
 */
#include "api/syscall/syscall_input.h"

#include <utility>

#include "api/routes/route_errors.h"
#include "json/unicode_text.h"

namespace marnivole {

const JsonRecordDescription& json_description(std::type_identity<SyscallInput>) {
  using R = SyscallInput;
  // Built on the first call and shared afterwards. The order of the fields is also the order in
  // which an array body is read, so reordering them changes what such a body means.
  static const JsonRecordDescription d = json_struct<R>("SyscallInput", {
      json_defaulted<&R::version>("version"),
      json_defaulted<&R::op>("op"),
      json_defaulted<&R::args>("args"),
  }).skipping_undeclared_keys();
  return d;
}

std::expected<SyscallInput, ApiEffectResponse> syscall_input(const ApiEffectRequest& request, std::string_view op) {
  std::expected<SyscallInput, JsonError> input = record_from_text<SyscallInput>(request.body);
  if (!input) return std::unexpected(invalid_request_effect(input.error().to_string()));
  const std::string_view version = trim_unicode_white_space(input->version);
  input->version = version.empty() ? std::string(kSyscallVersion) : std::string(version);
  // A body naming "other" on the path of "resume" ends as "resume".
  input->op = std::string(op);
  return std::move(*input);
}

}  // namespace marnivole
