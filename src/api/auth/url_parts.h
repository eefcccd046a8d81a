// A small URL splitter for the login redirects: scheme, authority, path,
// query and fragment of an absolute URL (RFC 3986 generic syntax), and the
// form encoding of query parameters.
//
// Splitting (`split_url`) accepts only visible ASCII (0x21-0x7E): a scheme
// (a letter, then letters, digits, "+", "-", "."), ":", then, when "//"
// follows, the authority up to the next "/", "?" or "#", the path, "?" and
// the query, "#" and the fragment. "http" and "https" (any case) need an
// authority whose host is not empty. `host` and `port` are read from the
// authority: user information before the last "@" is dropped, an IPv6
// literal keeps its brackets, the port is the digits after the host's ":".
//
// Form encoding (application/x-www-form-urlencoded): a space becomes "+",
// the bytes A-Z a-z 0-9 "*" "-" "." "_" stay, every other byte becomes "%"
// and two uppercase hexadecimal digits.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_URL_PARTS_H_
#define MARNIVOLE_API_AUTH_URL_PARTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnivole {

struct UrlParts {
  std::string_view scheme;
  std::optional<std::string_view> authority;  // after "//"
  std::string_view host;                      // from the authority
  std::optional<std::string_view> port;       // digits, from the authority
  std::string_view path;
  std::optional<std::string_view> query;      // after "?"
  std::optional<std::string_view> fragment;   // after "#"
};

// Views into `url`; nullopt when it is not an absolute URL as above.
std::optional<UrlParts> split_url(std::string_view url);

// The URL written back from its parts.
std::string join_url(const UrlParts& parts);

// Scheme, host and effective port (80 for http, 443 for https when none is
// written), scheme and host in ASCII lower case; nullopt for a URL without
// an authority.
std::optional<std::string> url_origin(const UrlParts& parts);

void push_form_encoded(std::string& out, std::string_view text);

// `url` with "key=value" pairs (form-encoded, joined by "&") added after its
// query (after "&" when the URL has a non-empty query, else after "?"),
// before its fragment.
std::string append_query_pairs(const UrlParts& url,
                               const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_URL_PARTS_H_
