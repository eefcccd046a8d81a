// The status line and header fields the server writes before an answer's
// body: its content type, its length or its framing (chunked on HTTP/1.1,
// delimited by the close on HTTP/1.0), Allow and the answer's own fields,
// the connection's keep-alive and the date.
//
// Thread-safety: pure functions (the date is kept per thread).
#ifndef MARNIVOLE_API_SERVER_ANSWER_HEAD_H_
#define MARNIVOLE_API_SERVER_ANSWER_HEAD_H_

#include <cstdint>
#include <string>

#include "api/server/http_message.h"

namespace marnivole {

// Statuses whose answers carry no body and no content-length.
bool status_has_no_body(std::uint16_t status);

// The head of `answer` on a connection speaking `version` (10 or 11), kept
// alive or not after it; `streamed`: its body is written as it is made.
std::string answer_head(const HttpAnswer& answer, unsigned version, bool keep_alive, bool streamed);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_ANSWER_HEAD_H_
