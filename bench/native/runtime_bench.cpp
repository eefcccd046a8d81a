// Native benchmark of the recorded-transition hot path: the reducer on a
// run whose state object carries a realistic load, the record digests, and
// the submitter's answer. The reducer is not reachable from Python, so this
// runs as its own program (see the README: MARNIVOLE_BUILD_BENCH).
//
// Prints, per case, the best time of several batches of calls; comparing
// two builds of it gives the before/after ratio of a change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "json/json_reader.h"
#include "runtime/persisted_transition.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"

namespace {

using namespace marnivole;

// Seconds per call: the best of `repeats` batches, each long enough to time.
template <class F>
double measure(F&& f, double min_time = 0.2, int repeats = 5) {
  f();
  long number = 1;
  double elapsed = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < number; ++i) f();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= min_time / repeats) break;
    number *= 2;
  }
  double best = elapsed / static_cast<double>(number);
  for (int r = 1; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < number; ++i) f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                              static_cast<double>(number));
  }
  return best;
}

void report(const char* name, double seconds) { std::printf("%-44s %10.2f us\n", name, seconds * 1e6); }

// A state object of `keys` members: scalars, text with escapes and
// non-ASCII characters, lists and nested objects, as workflows keep.
JsonObject state_object(int keys) {
  JsonObject state;
  for (int i = 0; i < keys; ++i) {
    const std::string key = "field_" + std::to_string((i * 7919) % 1000);
    switch (i % 5) {
      case 0:
        state.insert_or_assign(key, JsonValue(i * 3.25));
        break;
      case 1:
        state.insert_or_assign(key, JsonValue("note \"" + std::to_string(i) + "\" — naïve text of a step"));
        break;
      case 2:
        state.insert_or_assign(key, *parse_json(R"([1,2,{"k":"v","n":null},"x",true])"));
        break;
      case 3:
        state.insert_or_assign(key, *parse_json(R"({"model":"ranker-v2","scores":[0.91,0.5],"ok":false})"));
        break;
      default:
        state.insert_or_assign(key, JsonValue(static_cast<std::int64_t>(i) - 50));
        break;
    }
  }
  return state;
}

RecordedRuntimeTransition transition(RecordedTransitionKind kind, std::int64_t step_seq) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = "t" + std::to_string(step_seq);
  t.kind = kind;
  t.run_id = "run-8c1f";
  t.workflow_id = "wf-review";
  t.conversation_id = "conv-17";
  t.step_seq = step_seq;
  return t;
}

}  // namespace

int main() {
  constexpr int kKeys = 200;
  constexpr int kTokens = 20;

  // The start: the initial state and a frontier of pending tokens.
  RecordedRuntimeTransition start = transition(RecordedTransitionKind::kStart, 0);
  start.initial_state = state_object(kKeys);
  RuntimeFrontier frontier;
  for (int i = 0; i < kTokens; ++i) {
    frontier.pending.push_back(RuntimeFrontierToken{"node-" + std::to_string(i), 0, "tok-" + std::to_string(i), {}});
  }
  start.frontier = frontier;
  auto started = reduce_recorded_transition(nullptr, start);
  if (!started) {
    std::fprintf(stderr, "start refused: %s\n", started.error().display().c_str());
    return 1;
  }
  const RecordedRuntimeState prior = started->state;

  // A step of one token with a small update.
  RecordedRuntimeTransition step = transition(RecordedTransitionKind::kRecordedStepSuccess, 1);
  step.node_id = "node-3";
  step.token_id = "tok-3";
  step.state_update.push_back(RecordedStateUpdate{"u", *parse_json(R"({"field_7":"done","attempts":2})")->if_object(),
                                                  RecordedStateUpdateForm::kPair});
  if (auto checked = reduce_recorded_transition(&prior, step); !checked) {
    std::fprintf(stderr, "step refused: %s\n", checked.error().display().c_str());
    return 1;
  }

  std::printf("run state of %d keys, %d pending tokens\n", kKeys, kTokens);
  report("reduce: start", measure([&] { return reduce_recorded_transition(nullptr, start).has_value(); }));
  report("reduce: step", measure([&] { return reduce_recorded_transition(&prior, step).has_value(); }));
  report("state_digest", measure([&] { return state_digest(prior)->size(); }));
  report("transition_digest: start", measure([&] { return transition_digest(start)->size(); }));

  PersistedRecordedTransition record;
  record.contract_version = 1;
  record.transition_id = step.transition_id;
  record.request_digest = *transition_digest(step);
  record.reduced = *reduce_recorded_transition(&prior, step);
  report("result text", measure([&] { return transition_result_text(record.result(7, false)).size(); }));
  return 0;
}
