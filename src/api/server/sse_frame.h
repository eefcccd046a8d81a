// Server-sent-event frames: the one builder of them in the system (the
// event endpoint, the run streams, the Python helper).
//
// A frame is, each line ended by one LF: "id: {id}" (only when an id is
// given, an empty one included), "event: {event}", "data: {compact JSON}",
// then an empty line. Every CR and LF is removed from the event name and the
// id, so that neither can add a field or end the frame early; the data is
// one line by construction (compact JSON has no raw line break).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SERVER_SSE_FRAME_H_
#define MARNIVOLE_API_SERVER_SSE_FRAME_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

std::string sse_frame(std::string_view event, const JsonValue& data, std::optional<std::string_view> id);
// The same frame appended to `out`.
void push_sse_frame(std::string& out, std::string_view event, const JsonValue& data,
                    std::optional<std::string_view> id);
// The frame up to its data, for a caller that writes the data's compact
// text itself and then kSseFrameEnd.
void push_sse_frame_head(std::string& out, std::string_view event, std::optional<std::string_view> id);
inline constexpr std::string_view kSseFrameEnd = "\n\n";

// The input of `sse_frame_from_str`: an object {event, data, id?} or an
// array of two or three values in that order.
struct SseFrameRequest {
  std::string event;
  JsonValue data;
  std::optional<std::string> id;
};
const JsonRecordDescription& json_description(std::type_identity<SseFrameRequest>);

std::expected<std::string, JsonError> sse_frame_from_str(std::string_view payload);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SSE_FRAME_H_
