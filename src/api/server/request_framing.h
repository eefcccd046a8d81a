// Whether a request's head is one this server reads unambiguously: its
// target, the host and credentials it names and how it frames its body
// (HTTP/1.1 message framing), judged once the head is in and before any of
// the body is read or any route is looked up.
//
//   a target that is not UTF-8               kFaulty
//   no Host field on an HTTP/1.1 request     kFaulty (an HTTP/1.0 request
//                                            may come without one)
//   more than one Host field                 kFaulty
//   more than one Authorization field        kFaulty
//   no Transfer-Encoding field               kUsable (Content-Length, or no
//                                            body; the parser has refused
//                                            differing lengths already)
//   Transfer-Encoding on an HTTP/1.0 request kFaulty
//   Transfer-Encoding with Content-Length    kFaulty
//   codings (every Transfer-Encoding field,  kFaulty unless the last one is
//   in order, as one comma-separated list;   exactly "chunked" (any letter
//   empty elements skipped, OWS trimmed)     case, no parameters) and no
//                                            earlier one is named "chunked"
//   any other coding before the final        kUnknownCoding (only chunked is
//   "chunked" ("gzip, chunked")              implemented)
//
// A faulty head is answered 400 and the connection closed (so is a line
// that a bare LF ends, find_head_end): a body whose
// length the server would guess differently from a proxy in front of it is
// how one request is smuggled inside another, and a missing or doubled Host
// leaves in doubt which site the request is for (an HTTP/1.1 request names
// exactly one); two Authorization fields leave in doubt whose request it is
// (the server reads the first, a proxy may have checked the other). A
// target is ASCII by the protocol; this server reads it as UTF-8 text (its
// path segments are ids that answers name and stores keep), so bytes that
// are not UTF-8 are refused here, for every route alike, rather than kept
// where no JSON text can name them. Percent-escapes are not decoded: "%FF"
// is three ASCII characters. An unknown coding is answered 501 and the
// connection closed (its body is not read).
//
// Thread-safety: pure.
#ifndef MARNIVOLE_API_SERVER_REQUEST_FRAMING_H_
#define MARNIVOLE_API_SERVER_REQUEST_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace marnivole {

enum class RequestFraming : std::uint8_t { kUsable, kFaulty, kUnknownCoding };

// What the judgement reads of a head.
struct RequestHead {
  unsigned version = 11;  // 10 or 11
  std::string_view target;  // as received
  std::size_t host_fields = 0;
  std::size_t authorization_fields = 0;
  // The values of every Transfer-Encoding field, in the order received.
  std::span<const std::string_view> transfer_encodings;
  bool has_content_length = false;
};

RequestFraming judge_request_framing(const RequestHead& head);

// Where the head at the start of `buffered` ends, judged as its bytes
// arrive: kComplete once its empty line (CRLF CRLF) is in; kBareLineFeed
// when a line before it ends in a LF without its CR (a fault: 400 at once,
// whatever follows; RFC 9112 lets a server refuse such a line, and this one
// reads CRLF only); else kIncomplete. `scanned`: the size of `buffered` at
// the call before that answered kIncomplete (the scan resumes there), 0 at
// first.
enum class HeadEnd : std::uint8_t { kIncomplete, kComplete, kBareLineFeed };
HeadEnd find_head_end(std::string_view buffered, std::size_t scanned);

// Whether a request line (without its CRLF) that the parser refused is well
// formed and names a version of HTTP other than 1.0 and 1.1 (answered 505):
// a method (a token), one space, a target (no space, no control
// character), one space, "HTTP/" digit "." digit, and nothing else. Any
// other refused line is malformed (400), whatever version it ends with: in
// "GET /a?b c HTTP/1.1" the version is not what is wrong.
bool names_another_http_version(std::string_view request_line);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_REQUEST_FRAMING_H_
