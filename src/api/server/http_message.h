// The frame's view of one HTTP exchange, independent of the HTTP library:
// the request as the handlers read it and the answer they give.
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_API_SERVER_HTTP_MESSAGE_H_
#define MARNIVOLE_API_SERVER_HTTP_MESSAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth/request_headers.h"
#include "api/routes/api_effect.h"

namespace marnivole {

struct HttpRequest {
  std::string method;  // as received
  std::string target;  // the request target as received: path, then "?" and the query
  HeaderList headers;  // in the order received; names without regard to case
  // The body; nullopt when it exceeded the body limit (it was not read).
  std::optional<std::string> body;
  // The request's share of the server's memory budget (null without one),
  // handed on to the application service (ApiEffectRequest::memory).
  std::shared_ptr<MemoryShare> memory = nullptr;
};

// The request target's path: the target up to its first "?".
std::string_view target_path(std::string_view target);

// An answer. Its body is `body`, then `static_body` (a view of text that
// outlives the server, written without a copy), then `body_tail`; or, when
// `body_producer` is set, what the producer makes (streamed_body.h: chunked
// on HTTP/1.1, ended by the close on HTTP/1.0).
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string content_type;  // no content-type header when empty
  std::string body;
  std::string_view static_body;
  std::string body_tail;
  BodyProducer body_producer = nullptr;
  // When set, the answer the frame gives instead of effect_answer(refusal)
  // (request_handlers.h) when it refuses the request itself before any of
  // this answer's body went out (busy_effect: its wait for its share of the
  // memory budget ran out, the server drains, its place is taken back): an
  // MCP call is refused in its JSON-RPC envelope. The frame adds its
  // Retry-After either way.
  std::function<HttpAnswer(const ApiEffectResponse& refusal)> refusal;
  std::string allow;  // an Allow header when not empty (405)
  // Further header fields (Location, Set-Cookie), written in order; each
  // value passed is_header_value before it was added.
  std::vector<std::pair<std::string, std::string>> fields;

  std::size_t body_size() const { return body.size() + static_body.size() + body_tail.size(); }
  // The whole body as one text (a copy).
  std::string body_text() const {
    std::string text = body;
    text += static_body;
    text += body_tail;
    return text;
  }
};

// An answer with a body of the given content type.
HttpAnswer body_answer(std::uint16_t status, std::string content_type, std::string body);

// An answer with a plain-text body (the frame's own rejections).
HttpAnswer plain_text_answer(std::uint16_t status, std::string text);

// An answer with a JSON body.
HttpAnswer json_answer(std::uint16_t status, std::string body);

// The limit of a request body, in bytes.
inline constexpr std::size_t kRequestBodyLimit = 2097152;

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_HTTP_MESSAGE_H_
