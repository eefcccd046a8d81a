// Module functions of the API helpers: `api_authorize`, the role rule over
// JSON text. Hands the argument text unchanged to its entry point and returns
// the answer text; a request that cannot be read raises
// NativeContractValueError with the reader's message and no `code`.
// Interpreter lock held throughout.
#include "functions.h"

#include "api/auth/role_gate.h"

namespace marnivole::py {

MARNIVOLE_PY_FUNCTION(api_authorize) {
  return json_text_call("api_authorize", args, nargs, kwnames, &authorize_from_str);
}

}  // namespace marnivole::py
