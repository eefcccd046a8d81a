/*
 * Sends one blocking request per call through libcurl and returns the status with the collected
 * body. The public functions prepare what differs, a header list or a form body, and `perform`
 * applies the common settings, runs the transfer and frees the handle on every path. The prepared
 * data is lent to `perform` by pointer, so its owner has to stay alive until the call returns. An
 * HTTP error status is still an answer; nullopt means that no complete answer was obtained.
 */
#include "api/auth/outbound_http.h"

#include <curl/curl.h>

#include <memory>

#include "api/auth/url_parts.h"

namespace marnivole {

namespace {

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

struct CurlListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// libcurl may call this many times for one body, so the pieces are appended. Returning a count
// other than the bytes handed in would make libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  body->append(data, bytes);
  return bytes;
}

bool header_value_bytes(std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
    // be refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// What one request adds to the common settings.
struct RequestExtras {
  // Both pointers are borrowed, and null means that the option is left unset.
  const std::string* post_body = nullptr;  // POST with this body when set
  curl_slist* headers = nullptr;
};

std::optional<OutboundAnswer> perform(std::string_view url, const RequestExtras& extras) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  // libcurl needs a NUL-terminated string, which a string_view does not promise.
  const std::string target(url);
  OutboundAnswer answer;
  CURL* h = handle.get();
  // One refused option gives up the request, so it never runs with libcurl's defaults in place of
  // the scheme, certificate or time limits. NOSIGNAL keeps libcurl from using signals for
  // time-outs, which matters in a process with several threads.
  if (curl_easy_setopt(h, CURLOPT_URL, target.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body) != CURLE_OK) {
    return std::nullopt;
  }
  if (extras.headers != nullptr && curl_easy_setopt(h, CURLOPT_HTTPHEADER, extras.headers) != CURLE_OK) {
    return std::nullopt;
  }
  // libcurl does not copy POSTFIELDS, so the string must last through the transfer. Setting the
  // size as well means that the body is taken by count and not up to the first NUL.
  if (extras.post_body != nullptr &&
      (curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(extras.post_body->size())) !=
           CURLE_OK ||
       curl_easy_setopt(h, CURLOPT_POSTFIELDS, extras.post_body->c_str()) != CURLE_OK)) {
    return std::nullopt;
  }
  // A 404 or 500 passes this test, as libcurl reports success for any completed exchange unless
  // told otherwise.
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  // libcurl writes a long through this pointer, so `status` has to keep that type.
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK) return std::nullopt;
  return answer;
}

// A header list of one line; null when it cannot be made.
std::unique_ptr<curl_slist, CurlListFree> header_list(const std::string& line) {
  // curl_slist_append copies the line, so a temporary string may be passed.
  return std::unique_ptr<curl_slist, CurlListFree>(curl_slist_append(nullptr, line.c_str()));
}

}  // namespace

std::optional<OutboundAnswer> http_get(std::string_view url) { return perform(url, RequestExtras{}); }

std::optional<OutboundAnswer> http_get_bearer(std::string_view url, std::string_view token) {
  // Must come before the header is built: a CR LF inside the token would end the line and let the
  // rest count as a further header.
  if (!header_value_bytes(token)) return std::nullopt;
  auto headers = header_list("Authorization: Bearer " + std::string(token));
  if (!headers) return std::nullopt;
  return perform(url, RequestExtras{.headers = headers.get()});
}

std::string form_body(const FormPairs& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    // Testing for an empty body is enough to spot the first pair, since even an empty key and
    // value leave "=" behind.
    if (!body.empty()) body += '&';
    push_form_encoded(body, key);
    body += '=';
    push_form_encoded(body, value);
  }
  return body;
}

std::optional<OutboundAnswer> http_post_form(std::string_view url, const FormPairs& pairs) {
  const std::string body = form_body(pairs);
  auto headers = header_list("Content-Type: application/x-www-form-urlencoded");
  if (!headers) return std::nullopt;
  return perform(url, RequestExtras{.post_body = &body, .headers = headers.get()});
}

}  // namespace marnivole
