// The transition ids that the system builds itself, and the rule that keeps
// them its own.
//
// A transition id names one recorded transition over all runs (the stores
// keep it unique), so whoever records an id first holds it. Four kinds of
// transition are recorded under ids made of values that any reader of a run
// sees:
//   start_transition_id(run)              "start-{run}"
//   cancel_transition_id(run, seq)        "cancel-{run}-{seq}"
//   resume_transition_id(run, token, seq) "resume-{run}-{token}-{seq}"
//   completion_transition_id(context)     "complete-{context}": the run's
//                                         completion after the worker report
//                                         {context} that left no work
// with seq the run's latest event seq, in decimal. Event seqs are one
// sequence over all runs, so a seq names the one run it belongs to: ids of
// two runs never meet, whatever "-" their run ids and tokens hold.
//
// is_built_transition_id(id): true when id has one of those forms: it
// begins "start-" or "complete-" (any run id, any report id may follow), or
// it begins "cancel-" or "resume-" and ends in "-" and one or more ASCII
// digits, with one more "-" between the two for a resume. A worker names
// its own steps (an effect_id, a reported transition's transition_id) with
// any other id: "cancel-step", "resume-2" and "Start-1" are a worker's, and
// no id the store will build is. Compared byte for byte.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_RUNTIME_BUILT_TRANSITION_IDS_H_
#define MARNIVOLE_RUNTIME_BUILT_TRANSITION_IDS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace marnivole {

std::string start_transition_id(std::string_view run_id);
std::string cancel_transition_id(std::string_view run_id, std::int64_t latest_event_seq);
std::string resume_transition_id(std::string_view run_id, std::string_view token_id, std::int64_t latest_event_seq);
std::string completion_transition_id(std::string_view context_id);

bool is_built_transition_id(std::string_view id) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_BUILT_TRANSITION_IDS_H_
