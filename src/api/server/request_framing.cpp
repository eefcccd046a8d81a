#include "api/server/request_framing.h"

#include "json/unicode_text.h"

namespace marnivole {

namespace {

// A coding's name: the part before its parameters.
std::string_view coding_name(std::string_view coding) {
  return trim_spaces_and_tabs(coding.substr(0, coding.find(';')));
}

}  // namespace

RequestFraming judge_request_framing(const RequestHead& head) {
  if (!is_valid_utf8(head.target)) return RequestFraming::kFaulty;
  if (head.host_fields > 1 || (head.host_fields == 0 && head.version >= 11)) return RequestFraming::kFaulty;
  if (head.authorization_fields > 1) return RequestFraming::kFaulty;
  if (head.transfer_encodings.empty()) return RequestFraming::kUsable;
  if (head.version < 11 || head.has_content_length) return RequestFraming::kFaulty;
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
  if (!any || !ascii_equal_ignoring_case(last, "chunked") || chunked_before_last) return RequestFraming::kFaulty;
  return other_before_last ? RequestFraming::kUnknownCoding : RequestFraming::kUsable;
}

HeadEnd find_head_end(std::string_view buffered, std::size_t scanned) {
  for (std::size_t at = scanned;; ++at) {
    at = buffered.find('\n', at);
    if (at == std::string_view::npos) return HeadEnd::kIncomplete;
    if (at == 0 || buffered[at - 1] != '\r') return HeadEnd::kBareLineFeed;
    if (at >= 3 && buffered[at - 2] == '\n' && buffered[at - 3] == '\r') return HeadEnd::kComplete;
  }
}

}  // namespace marnivole
