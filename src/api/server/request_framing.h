// Whether a request's head names its host and frames its body in a way this
// server reads unambiguously (HTTP/1.1 message framing), judged once the
// head is in and before any of the body is read.
//
//   no Host field on an HTTP/1.1 request     kFaulty (an HTTP/1.0 request
//                                            may come without one)
//   more than one Host field                 kFaulty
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
// A faulty head is answered 400 and the connection closed: a body whose
// length the server would guess differently from a proxy in front of it is
// how one request is smuggled inside another, and a missing or doubled Host
// leaves in doubt which site the request is for (an HTTP/1.1 request names
// exactly one). An unknown coding is answered 501 and the connection closed
// (its body is not read).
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

// `version`: 10 or 11; `host_fields`: how many Host fields the head has;
// `transfer_encodings`: the values of every Transfer-Encoding field, in the
// order received.
RequestFraming judge_request_framing(unsigned version, std::size_t host_fields,
                                     std::span<const std::string_view> transfer_encodings, bool has_content_length);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_REQUEST_FRAMING_H_
