// The renderings of runs and run events that every route shares: the run
// view, the run-event view, the event page and the event stream. The
// operational views and the syscall routes render runs and events with
// these and with nothing else.
//
//   server_run_value        {run_id, conversation_id, workflow_id, user_id,
//                           user_turn_node_id, assistant_turn_node_id,
//                           status, cancel_requested, result, error,
//                           created_at_ms, updated_at_ms, started_at_ms,
//                           finished_at_ms, terminal}: absent texts and times
//                           as null; result and error are the stored texts
//                           parsed (null when absent, empty or not JSON);
//                           terminal is is_terminal_server_run_status
//   server_run_event_value  {seq, run_id, event_type, payload,
//                           created_at_ms}: the payload parsed, any JSON
//                           value, {} when the text is not JSON
//   EventPageText           the event page {run_id, events: [event views]}
//                           written an event at a time (a Text of
//                           run_event_batches.h): the compact text of that
//                           object, holding nothing of the events written
//   push_run_event_frame    one server-sent-event frame (sse_frame), of the
//                           event taken over (its payload text let go as
//                           the frame is written), appended to `out`: id the
//                           seq in decimal; data {run_id, event_type,
//                           created_at_ms} extended by the payload's members
//                           when the payload is a JSON object (a present key
//                           replaced in its place, a new one appended);
//                           event the data's event_type when it is a text,
//                           else "run.event"; the stream's body is the
//                           frames of its events, concatenated
//
// Unlike the store answers (server_run_answer), a stored text that is not
// JSON never fails a view: a view renders what is stored.
//
// Thread-safety: pure functions; an EventPageText belongs to one thread at
// a time.
#ifndef MARNIVOLE_API_RUNS_RUN_VIEWS_H_
#define MARNIVOLE_API_RUNS_RUN_VIEWS_H_

#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/run_records.h"

namespace marnivole {

JsonValue server_run_value(const ServerRun& run);
JsonValue server_run_event_value(const ServerRunEvent& event);

class EventPageText {
 public:
  explicit EventPageText(std::string_view run_id) : run_id_(run_id) {}
  void begin(std::string& out) const;
  void add(ServerRunEvent event, std::string& out);
  void finish(std::string& out) const { out += "]}"; }

 private:
  std::string run_id_;
  bool first_ = true;
};

void push_run_event_frame(std::string& out, ServerRunEvent event);

// The content type of the stream answer.
inline constexpr std::string_view kEventStreamContentType = "text/event-stream; charset=utf-8";

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_VIEWS_H_
