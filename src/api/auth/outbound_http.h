// Outbound HTTP for the OIDC provider (discovery, and later the token, key
// set and userinfo requests), over libcurl. Blocking: callers run it on the
// server's blocking pool, never on an I/O thread.
//
// Every request: a new handle (nothing shared between logins); http and
// https only, redirects followed (at most 10) and held to the same two
// schemes; the peer's certificate and host name verified; connect time-out
// 10 s and total time-out 30 s, so that a provider that hangs cannot hold a
// pool thread for ever. A time-out, a refused connection, a TLS failure or a
// URL that libcurl cannot use all count as a request that could not be sent.
//
// Thread-safety: reentrant; each call owns its handle.
#ifndef MARNIVOLE_API_AUTH_OUTBOUND_HTTP_H_
#define MARNIVOLE_API_AUTH_OUTBOUND_HTTP_H_

#include <optional>
#include <string>
#include <string_view>

namespace marnivole {

struct OutboundAnswer {
  long status = 0;
  std::string body;
};

// GET `url` exactly as given; nullopt when the request could not be sent.
std::optional<OutboundAnswer> http_get(std::string_view url);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_OUTBOUND_HTTP_H_
