/*
 * Answers three questions about a request from its text alone: whether its head has fully arrived,
 * whether its fields leave one reading of the body's length, and whether a refused request line
 * merely names another HTTP version. Each function stops at the first fault it finds. None keeps
 * state, so a caller resuming the scan for the head's end passes in how far it got.
 */
#include "api/server/request_framing.h"

#include "json/unicode_text.h"

namespace marnivole {

namespace {

// A coding's name: the part before its parameters.
std::string_view coding_name(std::string_view coding) {
  return trim_spaces_and_tabs(coding.substr(0, coding.find(';')));
}

// A token character (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

RequestFraming judge_request_framing(const RequestHead& head) {
  if (!is_valid_utf8(head.target)) return RequestFraming::kFaulty;
  if (head.host_fields > 1 || (head.host_fields == 0 && head.version >= 11)) return RequestFraming::kFaulty;
  if (head.authorization_fields > 1) return RequestFraming::kFaulty;
  if (head.transfer_encodings.empty()) return RequestFraming::kUsable;
  if (head.version < 11 || head.has_content_length) return RequestFraming::kFaulty;
  // A coding is held in `last` until another follows, since only then is it known not to be final.
  // For "gzip, chunked", the arrival of "chunked" sets other_before_last, which gives
  // kUnknownCoding.
  std::string_view last;
  bool chunked_before_last = false;
  bool other_before_last = false;
  bool any = false;
  for (std::string_view value : head.transfer_encodings) {
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trim_spaces_and_tabs(value.substr(0, comma));
      if (!coding.empty()) {
        if (any) {
          // Parameters are dropped here but not in the final check: "chunked;a=1" counts as
          // chunked before the last, yet is faulty as the last.
          if (ascii_equal_ignoring_case(coding_name(last), "chunked")) {
            chunked_before_last = true;
          } else {
            other_before_last = true;
          }
        }
        last = coding;
        any = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // Faults go first: "gzip, chunked, chunked" sets both flags and is kFaulty, not kUnknownCoding.
  if (!any || !ascii_equal_ignoring_case(last, "chunked") || chunked_before_last) return RequestFraming::kFaulty;
  return other_before_last ? RequestFraming::kUnknownCoding : RequestFraming::kUsable;
}

HeadEnd find_head_end(std::string_view buffered, std::size_t scanned) {
  for (std::size_t at = scanned;; ++at) {
    at = buffered.find('\n', at);
    if (at == std::string_view::npos) return HeadEnd::kIncomplete;
    if (at == 0 || buffered[at - 1] != '\r') return HeadEnd::kBareLineFeed;
    // Looks back past `scanned`, so an ending split between reads is found: after "\r\n\r"
    // (scanned 3), a "\n" at 3 completes it.
    if (at >= 3 && buffered[at - 2] == '\n' && buffered[at - 3] == '\r') return HeadEnd::kComplete;
  }
}

bool names_another_http_version(std::string_view request_line) {
  const std::size_t method_end = request_line.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos) return false;
  for (char c : request_line.substr(0, method_end)) {
    if (!is_token_char(c)) return false;
  }
  const std::string_view rest = request_line.substr(method_end + 1);
  const std::size_t target_end = rest.find(' ');
  if (target_end == 0 || target_end == std::string_view::npos) return false;
  for (char c : rest.substr(0, target_end)) {
    // Unsigned, because bytes from 0x80 up could be negative as char and be refused as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  const std::string_view version = rest.substr(target_end + 1);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is tested first, so the fixed indexes stay in range: "HTTP/2.0" passes, "HTTP/2"
  // does not.
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7])) {
    return false;
  }
  return version != "HTTP/1.0" && version != "HTTP/1.1";
}

}  // namespace marnivole
