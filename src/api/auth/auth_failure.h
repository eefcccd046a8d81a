// AuthFailure: the error answer of the authentication endpoints, a status
// and the text that goes out as the body {"detail": text} (auth_error).
//
// Thread-safety: plain value.
#ifndef MARNIVOLE_API_AUTH_AUTH_FAILURE_H_
#define MARNIVOLE_API_AUTH_AUTH_FAILURE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace marnivole {

struct AuthFailure {
  std::uint16_t status = 500;
  std::string detail;

  friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

// The body of an authentication error: {"detail":"<text>"} as compact JSON.
std::string auth_error_body(std::string_view detail);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_AUTH_FAILURE_H_
