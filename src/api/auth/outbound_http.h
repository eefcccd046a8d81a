// Outbound HTTP for the OIDC provider (discovery, token, key set and
// userinfo requests), over libcurl. Blocking: callers run it on the server's
// blocking pool, never on an I/O thread.
//
// Every request: a new handle (nothing shared between logins); http and
// https only, redirects followed (at most 10) and held to the same two
// schemes; the peer's certificate and host name verified; connect time-out
// 10 s and total time-out 30 s, so that a provider that hangs cannot hold a
// pool thread for ever. A time-out, a refused connection, a TLS failure or a
// URL that libcurl cannot use all count as a request that could not be sent.
//
//   http_get            GET, no header of our own
//   http_get_bearer     GET with "Authorization: Bearer {token}"; a token
//                       with a byte a header value cannot carry (a control
//                       character other than tab, or DEL) is not sent. The
//                       header goes to the first host only: libcurl drops it
//                       when a redirect leads to another host.
//   http_post_form      POST of an application/x-www-form-urlencoded body:
//                       the pairs in order, "key=value" form-encoded
//                       (url_parts.h) and joined by "&"; no authentication
//                       header
//
// Nothing of a request (URL, token, body) is logged or kept.
//
// Thread-safety: reentrant; each call owns its handle.
#ifndef MARNIVOLE_API_AUTH_OUTBOUND_HTTP_H_
#define MARNIVOLE_API_AUTH_OUTBOUND_HTTP_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnivole {

struct OutboundAnswer {
  long status = 0;
  std::string body;
};

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Each: nullopt when the request could not be sent.
std::optional<OutboundAnswer> http_get(std::string_view url);
std::optional<OutboundAnswer> http_get_bearer(std::string_view url, std::string_view token);
std::optional<OutboundAnswer> http_post_form(std::string_view url, const FormPairs& pairs);

// The form body of `pairs`.
std::string form_body(const FormPairs& pairs);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_OUTBOUND_HTTP_H_
