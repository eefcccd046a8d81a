// Worker step protocol: how a worker's reported result moves a run.
//
// A store does not trust the worker's view of the graph. From the run's
// frozen route table it computes which successors the finished step may
// take, and it moves the run's frontier itself. All functions are pure: they
// read their inputs only (the input frontier is never changed) and return a
// new value or a RecordedRuntimeError; nothing is partly applied.
//
// authoritative_runtime_successors_for_result(routes, source, successors,
//                                             route_next, failure_only):
//   1. an empty route table returns the worker's successors unchanged;
//   2. the routes leaving `source`, stably sorted by ascending priority, form
//      the edge list;
//   3. none: an error "source {:?} has no outgoing frozen routes" when the
//      worker named a successor or a route, else an empty list;
//   4. when the worker named no route, some route of the source has a
//      predicate and the worker named successors: each successor must match
//      the first route with its target and join mask ("source {:?} has no
//      route to {:?} with join mask {}"), no target twice ("source {:?}
//      selected target {:?} more than once"), and two or more chosen routes
//      need one with source_fanout or all with multiplicity "many" ("source
//      {:?} selected multiple non-fanout routes");
//   5. every sorted route becomes a RuntimeRouteEdge (edge id, or
//      "source->target" when empty; aliases, or [target, target after its
//      last '|'] when none; predicate routes carry whether the worker chose
//      their target with their mask, base routes base_result true);
//   6. route selection runs with explicit_next = route_next, fanout = some
//      route of the source fans out, and failure_only;
//   7. each selected index gives (the route's target, the route's join mask).
//   Errors are SuccessorViolatesGraph with that detail.
// frontier_after_worker_success(frontier, node, token, parent, step_seq,
//                               successors):
//   the first pending entry matching (node, token, parent) leaves `pending`;
//   successor planning (current mask = the entry's, counters = the
//   frontier's) yields the tokens; a token at a join node (first position in
//   join_node_ids) arrives there with merge on (counters and that join's
//   waiter list replaced by the answer's, a released token appended to
//   pending at the join node), any other token is appended to pending; the
//   result is normalized.
// frontier_after_worker_suspend / _resume: the first matching entry moves
//   from pending to the end of suspended / from suspended to the end of
//   pending, join mask unchanged; the result is normalized.
// A token that is not found is TokenNotInFrontier; normalize's errors pass
// through unchanged. A triple matches when node ids and token ids are equal
// and the parents are both absent or both present and equal (join masks
// play no part).
// Cost: the successor check and the frontier move are linear in the
// successors, routes, join nodes and waiters (up to a logarithm): a route,
// a chosen target or a join node is found by one lookup, and the arrivals at
// a join take its waiter list in place (join_arrival.h) rather than copying
// it, or the counters, per arrival.
//
// CONTRACT FOR A STORE applying a worker effect (both backends alike):
// the node is the handoff's step_id, the token and parent are those named
// in the claimed step message, and the routes and frontier are the prior
// recorded state's. Accept the effect only when is_next_pending_token holds
// for the prior frontier (the first pending entry in canonical order);
// otherwise refuse it with the store's own "not next in canonical frontier
// order" conflict. Then build the transition with worker_effect_transition
// (the table below), reduce it (reducer.h) and persist it with the effect's
// worker_effect_digest (persisted_transition.h).
//
//   effect status | successors                         | frontier              | kind
//   success       | authoritative(..., failure_only=0) | after_worker_success  | recorded_step_success
//   failed        | authoritative(..., failure_only=1) | empty list: empty     | empty: fail
//                 |                                    | else after_success    | else recorded_step_success
//   suspended     | none                               | after_worker_suspend  | suspend
// step_seq is the prior last_step_seq + 1, held at the largest i64. A
// resume request uses frontier_after_worker_resume.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_RUNTIME_WORKER_PROTOCOL_H_
#define MARNIVOLE_RUNTIME_WORKER_PROTOCOL_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/frontier.h"
#include "runtime/recorded_runtime_error.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/static_route.h"
#include "runtime/successor_planning.h"
#include "runtime/worker_result.h"

namespace marnivole {

std::expected<std::vector<RuntimeSuccessor>, RecordedRuntimeError> authoritative_runtime_successors_for_result(
    std::span<const RuntimeStaticRoute> routes, std::string_view source_node_id,
    std::span<const RuntimeSuccessor> successors, std::span<const std::string> route_next, bool failure_only);

std::expected<RuntimeFrontier, RecordedRuntimeError> frontier_after_worker_success(
    const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
    std::optional<std::string_view> parent_token_id, std::int64_t step_seq,
    std::span<const RuntimeSuccessor> successors);

std::expected<RuntimeFrontier, RecordedRuntimeError> frontier_after_worker_suspend(
    const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
    std::optional<std::string_view> parent_token_id);

std::expected<RuntimeFrontier, RecordedRuntimeError> frontier_after_worker_resume(
    const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
    std::optional<std::string_view> parent_token_id);

// Whether the first entry of `frontier.pending` (a stored frontier is in
// canonical order) is the token (node, token, parent); false when pending is
// empty.
bool is_next_pending_token(const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
                           std::optional<std::string_view> parent_token_id) noexcept;

// Where a store's effect transition comes from besides the effect and the
// prior state.
struct WorkerEffectContext {
  std::string run_id;           // the handoff's run_id
  std::string workflow_id;      // from the step message
  std::string conversation_id;  // from the step message
  std::string node_id;          // the handoff's step_id
  std::string token_id;         // from the step message
  std::optional<std::string> parent_token_id;
  std::int64_t expected_event_seq = 0;  // the run's latest event sequence
};

// The transition a store records for a worker effect, by the table of the
// file comment: contract_version 1, transition_id = effect_id, the context's
// ids, no user_id / user_turn_node_id / initial_state, step_seq = prior
// last_step_seq + 1 (held at the largest i64), the new frontier, and the
// effect's state_update, update, state_schema, result, errors, wait_reason
// and resume_payload. The effect's contract_version and effect_id are the
// store's to check first.
std::expected<RecordedRuntimeTransition, RecordedRuntimeError> worker_effect_transition(
    const RecordedRuntimeState& prior, const RecordedWorkerSuccessEffect& effect, const WorkerEffectContext& context);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_WORKER_PROTOCOL_H_
