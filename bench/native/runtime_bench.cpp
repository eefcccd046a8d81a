// Native benchmark of the recorded-transition hot path: the reducer on a run
// whose state object carries a realistic load, the record digests, and what
// a store writes per transition (the event payload and the submitter's
// answer). The reducer is not reachable from Python, so this runs as its own
// program; bench/bench_runtime_reducer.py builds it and reports its figures
// through bench/run.py.
//
//   marnivole_runtime_bench [--list] [--min-time SECONDS] [NAME ...]
//
// --list prints the case names; otherwise every case whose name contains one
// of the NAMEs (all without NAMEs) is timed and printed as tab-separated
// lines "case<TAB>implementation<TAB>seconds per call", the implementation
// being "ours" or a peer. The peer "via tree" does the same work the way it
// was done before the records wrote their canonical text themselves: the
// record copied into a JSON tree, the tree written.
//
// The inputs are read from JSON text through the records' public readers
// only, so the program also builds against earlier sources of the runtime
// (MARNIVOLE_BENCH_BASELINE, see bench/bench_runtime_reducer.py).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"

namespace {

using namespace marnivole;

constexpr int kStateKeys = 200;
constexpr int kPendingTokens = 20;

// Seconds per call: the best of `repeats` batches, each long enough to time.
double measure(const std::function<std::size_t()>& f, double min_time, int repeats = 5) {
  volatile std::size_t sink = f();
  long number = 1;
  double elapsed = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < number; ++i) sink = f();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= min_time / repeats || number >= (1L << 24)) break;
    number *= 2;
  }
  double best = elapsed / static_cast<double>(number);
  for (int r = 1; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < number; ++i) sink = f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                              static_cast<double>(number));
  }
  (void)sink;
  return best;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "marnivole_runtime_bench: %s\n", what);
  std::exit(1);
}

// A state object of `keys` members as workflows keep them: numbers, text
// with escapes and non-ASCII characters, lists and nested objects.
std::string state_object_text(int keys) {
  std::string out = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) out += ',';
    out += "\"field_" + std::to_string((i * 7919) % 1000) + "\":";
    switch (i % 5) {
      case 0:
        push_compact_float(out, i * 3.25);
        break;
      case 1:
        push_compact_json_string(out, "note \"" + std::to_string(i) + "\" \xe2\x80\x94 na\xc3\xafve text of a step");
        break;
      case 2:
        out += R"([1,2,{"k":"v","n":null},"x",true])";
        break;
      case 3:
        out += R"({"model":"ranker-v2","scores":[0.91,0.5],"ok":false})";
        break;
      default:
        out += std::to_string(i - 50);
        break;
    }
  }
  return out + "}";
}

std::string transition_text(std::string_view kind, int step_seq, std::string_view rest) {
  std::string out = R"({"contract_version":1,"transition_id":"t)" + std::to_string(step_seq) +
                    R"(","expected_event_seq":0,"kind":")" + std::string(kind) +
                    R"(","run_id":"run-8c1f","workflow_id":"wf-review","conversation_id":"conv-17","step_seq":)" +
                    std::to_string(step_seq);
  out += rest;
  return out + "}";
}

RecordedRuntimeTransition read_transition(const std::string& text) {
  auto read = recorded_transition_from_text(text);
  if (!read) fail("a transition of the benchmark does not read");
  return std::move(*read);
}

struct Case {
  const char* name;
  std::function<std::size_t()> ours;
  std::vector<std::pair<const char*, std::function<std::size_t()>>> peers;
};

}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  double min_time = 0.2;
  std::vector<std::string_view> names;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--min-time" && i + 1 < argc) {
      min_time = std::atof(argv[++i]);
    } else {
      names.push_back(arg);
    }
  }

  // The start: an initial state and a frontier of pending tokens.
  std::string pending;
  for (int i = 0; i < kPendingTokens; ++i) {
    if (i > 0) pending += ',';
    pending += "[\"node-" + std::to_string(i) + "\",0,\"tok-" + std::to_string(i) + "\",null]";
  }
  const RecordedRuntimeTransition start = read_transition(transition_text(
      "start", 0,
      ",\"initial_state\":" + state_object_text(kStateKeys) + R"(,"frontier":{"pending":[)" + pending + "]}"));
  auto started = reduce_recorded_transition(nullptr, start);
  if (!started) fail("the start is refused");
  const RecordedRuntimeState prior = started->state;

  // A step of one token with a small update.
  const RecordedRuntimeTransition step = read_transition(transition_text(
      "recorded_step_success", 1,
      R"(,"node_id":"node-3","token_id":"tok-3","state_update":[["u",{"field_7":"done","attempts":2}]])"));
  auto stepped = reduce_recorded_transition(&prior, step);
  if (!stepped) fail("the step is refused");

  PersistedRecordedTransition record;
  record.contract_version = 1;
  record.transition_id = step.transition_id;
  record.request_digest = stepped->transition_digest;
  record.reduced = *stepped;

  const auto tree_state_digest = [&] { return digest_value(record_to_value(prior)); };
  const auto tree_transition_digest = [&] { return digest_value(recorded_transition_json_value(start)); };
  const auto tree_answer = [&] { return compact_json(transition_result_json_value(record.result(7, false))); };
  if (tree_state_digest() != *state_digest(prior) || tree_transition_digest() != *transition_digest(start) ||
      tree_answer() != transition_result_text(record.result(7, false))) {
    fail("the peers do not give the same text");
  }

  const Case cases[] = {
      {"reduce start", [&] { return reduce_recorded_transition(nullptr, start)->state_json.size(); }, {}},
      {"reduce step", [&] { return reduce_recorded_transition(&prior, step)->state_json.size(); }, {}},
      {"state_digest", [&] { return state_digest(prior)->size(); }, {{"via tree", [&] { return tree_state_digest().size(); }}}},
      {"transition_digest",
       [&] { return transition_digest(start)->size(); },
       {{"via tree", [&] { return tree_transition_digest().size(); }}}},
      {"event payload", [&] { return persisted_transition_text(record).size(); }, {}},
      {"answer",
       [&] { return transition_result_text(record.result(7, false)).size(); },
       {{"via tree", [&] { return tree_answer().size(); }}}},
  };

  for (const Case& c : cases) {
    const std::string_view name = c.name;
    if (!names.empty() && std::none_of(names.begin(), names.end(),
                                       [&](std::string_view n) { return name.find(n) != std::string_view::npos; })) {
      continue;
    }
    if (list) {
      std::printf("%s\n", c.name);
      continue;
    }
    std::printf("%s\tours\t%.9g\n", c.name, measure(c.ours, min_time));
    for (const auto& [peer, f] : c.peers) std::printf("%s\t%s\t%.9g\n", c.name, peer, measure(f, min_time));
    std::fflush(stdout);
  }
  return 0;
}
