// Module functions of the API helpers and the server. `api_health`,
// `api_authorize`, `api_sse_frame`, `api_mcp_result` and `api_cli_health`
// hand the argument text unchanged to their entry points and return the
// answer text; a request that cannot be read raises NativeContractValueError
// with the reader's message and no `code` (interpreter lock held throughout). `api_run_server`
// runs the HTTP server with the interpreter lock released until serving has
// ended; a start-up failure raises RuntimeError with its text. SIGINT and
// SIGTERM stop the server from the moment of the call (server_startup.h) and
// the call returns None; a signal that came just before, which the
// interpreter has recorded but not yet acted on, is acted on first (a
// KeyboardInterrupt for Ctrl-C under the default handler).
#include <expected>
#include <string>

#include "functions.h"
#include "py_ref.h"

#include "api/auth/role_gate.h"
#include "api/server/health.h"
#include "api/server/mcp_endpoint.h"
#include "api/server/sse_frame.h"
#include "api/server/stop_signal_latch.h"
#include "api/server_startup.h"

namespace marnivole::py {

MARNIVOLE_PY_FUNCTION(api_health) {
  return json_text_call("api_health", args, nargs, kwnames, &health_response_from_str);
}

MARNIVOLE_PY_FUNCTION(api_authorize) {
  return json_text_call("api_authorize", args, nargs, kwnames, &authorize_from_str);
}

MARNIVOLE_PY_FUNCTION(api_sse_frame) {
  return json_text_call("api_sse_frame", args, nargs, kwnames, &sse_frame_from_str);
}

MARNIVOLE_PY_FUNCTION(api_mcp_result) {
  return json_text_call("api_mcp_result", args, nargs, kwnames, &mcp_result_from_str);
}

MARNIVOLE_PY_FUNCTION(api_cli_health) {
  return json_text_call("api_cli_health", args, nargs, kwnames, &cli_health_from_str);
}

PyObject* api_run_server(PyObject* module, PyObject* unused) {
  return guarded([&]() -> PyObject* {
    std::expected<void, std::string> served;
    // The server's own latch joins this one, so no signal falls between the
    // interpreter's last look at its flags and the server's watchers.
    StopSignalLatch stop_signals;
    if (PyErr_CheckSignals() != 0) return nullptr;
    {
      GilRelease released;
      served = run_server_from_environment();
    }
    if (!served) {
      PyErr_SetString(PyExc_RuntimeError, served.error().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

}  // namespace marnivole::py
