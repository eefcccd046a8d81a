// One-step runs on a SQLite store, in process, for instruction counts under
// callgrind (instruction counts do not depend on the machine's load).
//
//   run_step_bench DIR N   N one-step runs on DIR/store.db: each submitted
//                          (submit_runtime_run, the route's answer), its
//                          step claimed (claim_runtime_work_in, one
//                          transaction) and its success reported
//                          (runtime_result_effect from a worker's JSON
//                          body: the step, then the run's completion, in
//                          one transaction)
// Prints {"runs": N, "succeeded": S}. The cost of one run is the
// difference of two counts over the difference of their N (the opening of
// the store and the first statements' preparation cancel out).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/runs/run_submission.h"
#include "api/runs/runtime_claim.h"
#include "api/runs/runtime_results.h"
#include "json/json_reader.h"
#include "json/string_member.h"
#include "store-sqlite/core/store.h"

namespace {

using namespace marnivole;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "run_step_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: run_step_bench DIR N");
  const long runs = std::atol(argv[2]);
  auto opened = SqliteStore::open(std::string(argv[1]) + "/store.db");
  if (!opened) fail(opened.error().display());
  SqliteStore store = std::move(*opened);
  auto principal = parse_json(R"({"roles":["worker"]})");
  if (!principal) fail("principal");
  long succeeded = 0;
  for (long i = 0; i < runs; ++i) {
    const std::string run_id = "run-" + std::to_string(i);
    const ApiEffectResponse submitted = submit_runtime_run(
        store, 1000, R"({"run_id":")" + run_id + R"(","workflow_id":"wf","conversation_id":"c"})");
    if (submitted.status != 202) fail("submit: " + submitted.body);
    auto work = store.transaction(
        [&](UnitOfWork& uow) { return claim_runtime_work_in(uow, "w1", 1, 60, std::nullopt, kClaimAnswerBytes); });
    if (!work || work->size() != 1) fail("claim");
    const RuntimeClaimedWork& item = (*work)[0];
    const std::string body = R"({"handoff":{"message_id":)" + quoted(item.message_id) +
                             R"(,"claimed_by":)" + quoted(item.claimed_by) + R"(,"run_id":)" + quoted(item.run_id) +
                             R"(,"step_id":)" + quoted(item.step_id.value_or("")) + R"(,"correlation_id":)" +
                             quoted(item.correlation_id.value_or("")) +
                             R"(},"effect":{"contract_version":1,"effect_id":"e-)" + run_id + R"(","result":"ok"}})";
    const ApiEffectResponse reported = runtime_result_effect(
        store, ApiEffectRequest{.method = "POST",
                                .path = "/api/workflow/runtime/results",
                                .body = body,
                                .principal = *principal,
                                .principal_from_roles_header = true});
    if (reported.status != 200) fail("result: " + reported.body);
    // The run's status after the report is the answer's "server_status".
    auto answer = parse_json(reported.body);
    if (!answer) fail("result answer: " + reported.body);
    if (const std::string* status = string_member(*answer, "server_status"); status && *status == "succeeded") {
      ++succeeded;
    }
  }
  std::printf("{\"runs\": %ld, \"succeeded\": %ld}\n", runs, succeeded);
  return 0;
}
