/*
 * Cuts a URL into views of the caller's text, writes such views back, and builds origins and
 * form-encoded queries from them. split_url peels the text from the outside in: scheme, fragment,
 * query, then authority, with the path as what remains. The views own nothing, so the URL text
 * must outlive the parts. Absent and empty stay distinct for optional parts, which lets join_url
 * restore a bare "?" or "#".
 */
#include "api/auth/url_parts.h"

#include "json/unicode_text.h"

namespace marnivole {

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool valid_scheme(std::string_view scheme) noexcept {
  if (scheme.empty() || !is_alpha(scheme[0])) return false;
  for (const char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Host and port of an authority; false when the port is not digits.
bool split_authority(std::string_view authority, UrlParts& parts) noexcept {
  // Only the local view shrinks; parts.authority keeps the user information, so join_url still
  // writes it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t host_end = authority.size();
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host_end = close + 1;
    // After the bracket only a port may follow: "[::1]:9" passes, "[::1]x" does not.
    if (host_end < authority.size() && authority[host_end] != ':') return false;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host_end = colon;
  }
  parts.host = authority.substr(0, host_end);
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    for (const char c : port) {
      if (!is_digit(c)) return false;
    }
    // A colon with nothing after it, as in "h:", is accepted and leaves the port absent.
    if (!port.empty()) parts.port = port;
  }
  return true;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  for (const char c : url) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so the first test) or
    // unsigned (the second).
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes first, since a "?" after "#" belongs to it: "a?x#y?z" has query "x" and
  // fragment "y?z".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    parts.authority = rest.substr(0, slash);
    // substr(npos) would throw, so a URL ending with its authority gets an empty path here.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!split_authority(*parts.authority, parts)) return std::nullopt;
  }
  parts.path = rest;
  const bool web = ascii_equal_ignoring_case(parts.scheme, "http") || ascii_equal_ignoring_case(parts.scheme, "https");
  if (web && parts.host.empty()) return std::nullopt;
  return parts;
}

std::string join_url(const UrlParts& parts) {
  std::string url(parts.scheme);
  url += ':';
  if (parts.authority) {
    url += "//";
    url += *parts.authority;
  }
  url += parts.path;
  if (parts.query) {
    url += '?';
    url += *parts.query;
  }
  if (parts.fragment) {
    url += '#';
    url += *parts.fragment;
  }
  return url;
}

std::optional<std::string> url_origin(const UrlParts& parts) {
  if (!parts.authority) return std::nullopt;
  const std::string scheme = ascii_lowercase(parts.scheme);
  std::string port(parts.port.value_or(""));
  if (port.empty()) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  // Leading zeros do not make another port.
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  return scheme + "://" + ascii_lowercase(parts.host) + ":" + port;
}

void push_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned, so that the shift yields 0 to 15 as an index: byte 0xC3 gives 12 and 3, written
      // "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

std::string append_query_pairs(const UrlParts& url,
                               const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  // The existing query is copied as written, not encoded again.
  std::string query(url.query.value_or(""));
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    push_form_encoded(query, key);
    query += '=';
    push_form_encoded(query, value);
  }
  UrlParts out = url;
  // The part now views the local string, which lives until join_url has copied it into the result.
  out.query = query;
  return join_url(out);
}

}  // namespace marnivole
