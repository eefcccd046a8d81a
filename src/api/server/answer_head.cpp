/*
 * Builds the text that goes out ahead of an answer's body by appending to one string: status line,
 * fields, then the blank line that ends them. The status settles the reason phrase and whether a
 * length may appear, while the streamed flag and HTTP version settle the framing. Only the
 * formatted date outlives a call, in thread-local storage, so no lock is needed.
 */
#include "api/server/answer_head.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace marnivole {

namespace {

// The date header's value (IMF-fixdate), recomputed once per second per
// thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    cached_second = now;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites, so
  // callers copy it at once.
  return text;
}

void push_decimal(std::string& out, std::uint64_t value) {
  // Twenty digits fit the largest 64-bit value. They are stored lowest first (204 as 4, 0, 2) and
  // appended backwards; zero still yields one digit.
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

bool status_has_no_body(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

std::string answer_head(const HttpAnswer& answer, unsigned version, bool keep_alive, bool streamed) {
  namespace http = boost::beast::http;
  std::string head;
  head.reserve(160);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  push_decimal(head, answer.status);
  head += ' ';
  const http::status status = http::int_to_status(answer.status);
  // An unknown code gets no phrase, but the space after it stays, as the status line's grammar
  // requires.
  if (status != http::status::unknown) head += http::obsolete_reason(status);
  head += "\r\n";
  if (!answer.content_type.empty()) {
    head += "content-type: ";
    head += answer.content_type;
    head += "\r\n";
  }
  if (streamed) {
    if (version != 10) head += "transfer-encoding: chunked\r\n";
  } else if (!status_has_no_body(answer.status)) {
    head += "content-length: ";
    push_decimal(head, answer.body_size());
    head += "\r\n";
  }
  if (!answer.allow.empty()) {
    head += "allow: ";
    head += answer.allow;
    head += "\r\n";
  }
  for (const auto& [name, value] : answer.fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from the
  // default is announced.
  if (!keep_alive) {
    head += "connection: close\r\n";
  } else if (version == 10) {
    head += "connection: keep-alive\r\n";
  }
  head += "date: ";
  head += http_date();
  head += "\r\n\r\n";
  return head;
}

}  // namespace marnivole
