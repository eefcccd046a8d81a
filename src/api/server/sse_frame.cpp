/*
 * Builds a frame by appending to one string: the head writes the id and event lines and leaves the
 * data line open, compact JSON follows, and the end mark closes that line and adds the empty one.
 * The text entry first reads a JSON request record and hands a read error back to its caller.
 */
#include "api/server/sse_frame.h"

#include <utility>

#include "json/json_writer.h"

namespace marnivole {

namespace {

// Breaks are dropped, not replaced: "a\r\n\r\nb" gives "ab". Other bytes, UTF-8 included, pass
// unchanged.
void push_without_line_breaks(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
}

}  // namespace

std::string sse_frame(std::string_view event, const JsonValue& data, std::optional<std::string_view> id) {
  std::string frame;
  push_sse_frame(frame, event, data, id);
  return frame;
}

void push_sse_frame(std::string& frame, std::string_view event, const JsonValue& data,
                    std::optional<std::string_view> id) {
  push_sse_frame_head(frame, event, id);
  push_compact_json(frame, data);
  frame += kSseFrameEnd;
}

void push_sse_frame_head(std::string& frame, std::string_view event, std::optional<std::string_view> id) {
  if (id) {
    frame += "id: ";
    push_without_line_breaks(frame, *id);
    frame += '\n';
  }
  frame += "event: ";
  push_without_line_breaks(frame, event);
  frame += "\ndata: ";
}

const JsonRecordDescription& json_description(std::type_identity<SseFrameRequest>) {
  using R = SseFrameRequest;
  static const JsonRecordDescription description = json_struct<R>("SseFrameRequest", {
      json_required<&R::event>("event"),
      json_required<&R::data>("data"),
      json_optional<&R::id>("id"),
  });
  return description;
}

std::expected<std::string, JsonError> sse_frame_from_str(std::string_view payload) {
  auto request = record_from_text<SseFrameRequest>(payload);
  if (!request) return std::unexpected(std::move(request.error()));
  std::optional<std::string_view> id;
  // The view points into the request's own string, so the request must outlive the sse_frame call
  // below.
  if (request->id) id = *request->id;
  return sse_frame(request->event, request->data, id);
}

}  // namespace marnivole
