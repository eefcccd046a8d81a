#include "api/auth/outbound_http.h"

#include <curl/curl.h>

#include <memory>

namespace marnivole {

namespace {

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  body->append(data, bytes);
  return bytes;
}

}  // namespace

std::optional<OutboundAnswer> http_get(std::string_view url) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  const std::string target(url);
  OutboundAnswer answer;
  CURL* h = handle.get();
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
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK) return std::nullopt;
  return answer;
}

}  // namespace marnivole
