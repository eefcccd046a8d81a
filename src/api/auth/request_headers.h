// RequestHeaders: the view of one request's headers that authentication
// reads. The server frame adapts its own header container to it (a few lines
// over the HTTP library's case-insensitive find); tests and handlers that
// build requests by hand use HeaderList.
//
// Most readers take only the first header of a name (a repeated
// `authorization` or `x-marnivole-roles` header is ignored after the first);
// the login cookies are read from every `cookie` header in arrival order.
// Values are the raw field values as received, which may hold any byte: the
// readers refuse what they do not accept.
//
// Thread-safety: a RequestHeaders is read by the one request task that owns
// it; HeaderList is a plain value.
#ifndef MARNIVOLE_API_AUTH_REQUEST_HEADERS_H_
#define MARNIVOLE_API_AUTH_REQUEST_HEADERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnivole {

class RequestHeaders {
 public:
  virtual ~RequestHeaders() = default;
  // The value of the first header whose name equals `name` without regard to
  // ASCII case (callers pass lower-case names), or nullopt when none.
  virtual std::optional<std::string_view> first(std::string_view name) const = 0;
  // The values of every header of that name, in arrival order.
  virtual std::vector<std::string_view> all(std::string_view name) const = 0;
};

// Headers held as (name, value) pairs in arrival order.
class HeaderList final : public RequestHeaders {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string_view> first(std::string_view name) const override;
  std::vector<std::string_view> all(std::string_view name) const override;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The two byte rules of header values:
// - readable: every byte a tab or 0x20-0x7E, the values that the readers of
//   authorization, roles, cookie and last-event-id headers accept at all;
// - writable: no byte 0x00-0x08, 0x0A-0x1F or 0x7F (0x80-0xFF allowed), the
//   texts that may go out as a header value.
bool is_visible_ascii_header_value(std::string_view value) noexcept;
bool is_header_value(std::string_view text) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_REQUEST_HEADERS_H_
