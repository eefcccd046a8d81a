/*
 * Turns a worker's report on one step into a transition that a store can record.
 * worker_effect_transition drives the rest: it picks a path by the effect's status, asks the route
 * table for the permitted successors, and hands them to a frontier function. The frontier
 * functions look a token up by its triple, edit a copy and pass the copy through normalize, so a
 * caller's frontier stays as it was when an error comes back. No state is kept between calls. The
 * step sequence must be fixed before the frontier is moved, because planning the successors needs
 * it.
 */
#include "runtime/worker_protocol.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "json/json_writer.h"
#include "json/quote_debug.h"
#include "runtime/join_arrival.h"
#include "runtime/route_selection.h"
#include "runtime/step_payload.h"

namespace marnivole {
namespace {

using Error = RecordedRuntimeError;

// An absent parent and an empty one are different: nullopt against "" does not match, while
// nullopt against nullopt does.
bool same_parent(const std::optional<std::string>& held, std::optional<std::string_view> wanted) {
  // Once this line is passed both optionals hold a value, which the dereferences below rely on.
  if (!held || !wanted) return !held && !wanted;
  return *held == *wanted;
}

// The join mask is not compared, so a caller that needs it has to read it from the entry it found,
// as frontier_after_worker_success does.
bool matches(const RuntimeFrontierToken& token, std::string_view node_id, std::string_view token_id,
             std::optional<std::string_view> parent_token_id) {
  return token.node_id == node_id && token.token_id == token_id && same_parent(token.parent_token_id, parent_token_id);
}

// Position of the first matching entry, or tokens.size().
std::size_t find_token(const std::vector<RuntimeFrontierToken>& tokens, std::string_view node_id,
                       std::string_view token_id, std::optional<std::string_view> parent_token_id) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (matches(tokens[i], node_id, token_id, parent_token_id)) return i;
  }
  return tokens.size();
}

// Makes a copy that owns its text, since a view would tie the plan request to the caller's string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Ids are written by push_quote_debug, so an id such as q" appears escaped as "q\"" in the
// message. The tests compare these messages as whole text, so a change of wording here is a
// visible change.
std::string detail_no_routes(std::string_view source) {
  std::string detail = "source ";
  push_quote_debug(detail, source);
  detail += " has no outgoing frozen routes";
  return detail;
}

std::string detail_no_route_to(std::string_view source, const RuntimeSuccessor& successor) {
  std::string detail = "source ";
  push_quote_debug(detail, source);
  detail += " has no route to ";
  push_quote_debug(detail, successor.node_id);
  detail += " with join mask ";
  push_i64(detail, successor.join_mask);
  return detail;
}

std::string detail_twice(std::string_view source, std::string_view target) {
  std::string detail = "source ";
  push_quote_debug(detail, source);
  detail += " selected target ";
  push_quote_debug(detail, target);
  detail += " more than once";
  return detail;
}

std::string detail_non_fanout(std::string_view source) {
  std::string detail = "source ";
  push_quote_debug(detail, source);
  detail += " selected multiple non-fanout routes";
  return detail;
}

// A successor or a route's target as (node id, join mask).
using RouteTarget = std::pair<std::string_view, std::int64_t>;

// Copies what selection needs out of a route, filling in the names that the route leaves empty.
// For source "a" and target "grp|b" with no id and no aliases, the edge id is "a->grp|b" and the
// aliases are "grp|b" and "b".
RuntimeRouteEdge route_edge(std::string_view source, const RuntimeStaticRoute& route,
                            const std::set<RouteTarget>& named) {
  RuntimeRouteEdge edge;
  if (route.edge_id.empty()) {
    edge.edge_id = std::string(source);
    edge.edge_id += "->";
    edge.edge_id += route.target_node_id;
  } else {
    edge.edge_id = route.edge_id;
  }
  edge.target_ids.push_back(route.target_node_id);
  if (route.aliases.empty()) {
    const std::string& target = route.target_node_id;
    // The search runs from the end, so "x|y|z" yields the short alias "z", not "y|z". A target
    // without a bar is entered twice under the same name.
    const std::size_t bar = target.rfind('|');
    edge.aliases.push_back(target);
    edge.aliases.push_back(bar == std::string::npos ? target : target.substr(bar + 1));
  } else {
    edge.aliases = route.aliases;
  }
  edge.predicate = route.predicate;
  edge.multiplicity = route.multiplicity;
  edge.is_default = route.is_default;
  edge.priority = route.priority;
  // The predicate text is not evaluated here; its presence decides which result field is set. The
  // worker's choice must agree in both target and mask: a successor ("b", 2) leaves a predicate
  // route to "b" with mask 1 at false.
  if (route.predicate) {
    edge.predicate_result = named.contains(RouteTarget(route.target_node_id, route.join_mask));
  } else {
    edge.base_result = true;
  }
  return edge;
}

// Moves the first matching entry of `from` to the end of `to`.
std::expected<RuntimeFrontier, Error> move_token(const RuntimeFrontier& frontier, bool from_pending,
                                                 std::string_view node_id, std::string_view token_id,
                                                 std::optional<std::string_view> parent_token_id) {
  // The search runs on the caller's frontier, so a token that is not there costs no copy.
  const std::vector<RuntimeFrontierToken>& source = from_pending ? frontier.pending : frontier.suspended;
  const std::size_t at = find_token(source, node_id, token_id, parent_token_id);
  if (at == source.size()) return std::unexpected(Error::TokenNotInFrontier());
  // The copy has the same order as the original, so the position found above is valid in it as
  // well.
  RuntimeFrontier next = frontier;
  std::vector<RuntimeFrontierToken>& from = from_pending ? next.pending : next.suspended;
  std::vector<RuntimeFrontierToken>& to = from_pending ? next.suspended : next.pending;
  // The entry is moved out before the erase, which would otherwise shift the next token into its
  // place and lose this one.
  RuntimeFrontierToken token = std::move(from[at]);
  from.erase(from.begin() + static_cast<std::ptrdiff_t>(at));
  to.push_back(std::move(token));
  // Appending need not leave the token where canonical order wants it, so normalize has the last
  // word on the position.
  return RuntimeFrontier::normalize(std::move(next));
}

}  // namespace

std::expected<std::vector<RuntimeSuccessor>, RecordedRuntimeError> authoritative_runtime_successors_for_result(
    std::span<const RuntimeStaticRoute> routes, std::string_view source_node_id,
    std::span<const RuntimeSuccessor> successors, std::span<const std::string> route_next, bool failure_only) {
  // 1
  if (routes.empty()) return std::vector<RuntimeSuccessor>(successors.begin(), successors.end());

  // 2
  std::vector<const RuntimeStaticRoute*> sorted;
  // The list holds pointers into the caller's table, which must stay unchanged until this function
  // returns.
  for (const RuntimeStaticRoute& route : routes) {
    if (route.source_node_id == source_node_id) sorted.push_back(&route);
  }
  // Routes of equal priority keep their table order. That order decides which route stands for a
  // repeated target and mask below, and the order in which edges are offered to selection.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RuntimeStaticRoute* a, const RuntimeStaticRoute* b) { return a->priority < b->priority; });

  // 3
  if (sorted.empty()) {
    // A source without routes is a normal end of a path as long as the worker asks for nothing.
    // Naming a successor or a route is then a contradiction and is refused.
    if (!successors.empty() || !route_next.empty()) {
      return std::unexpected(Error::SuccessorViolatesGraph(detail_no_routes(source_node_id)));
    }
    return std::vector<RuntimeSuccessor>{};
  }

  // 4: each successor finds its route by one lookup in the first route of
  // each (target, join mask), and a target chosen before by one more.
  std::set<RouteTarget> named;
  // The keys view the strings of the caller's successors, so nothing may outlive the call. The set
  // also drops duplicates, which is why the check for a repeated target works on the successor
  // list itself.
  for (const RuntimeSuccessor& successor : successors) named.emplace(successor.node_id, successor.join_mask);
  const bool any_predicate =
      std::any_of(sorted.begin(), sorted.end(), [](const RuntimeStaticRoute* r) { return r->predicate.has_value(); });
  // A worker that names routes is left to explicit selection. With base routes alone the check is
  // skipped too, and the worker's successors then have no influence, since the named set is read
  // for predicate routes alone.
  if (route_next.empty() && any_predicate && !successors.empty()) {
    std::map<RouteTarget, const RuntimeStaticRoute*> first_route;
    for (const RuntimeStaticRoute* route : sorted) {
      // try_emplace keeps the entry that is already there, so the route with the lowest priority
      // value wins for a repeated key.
      first_route.try_emplace(RouteTarget(route->target_node_id, route->join_mask), route);
    }
    std::vector<const RuntimeStaticRoute*> chosen;
    std::set<std::string_view> chosen_targets;
    for (const RuntimeSuccessor& successor : successors) {
      const auto route = first_route.find(RouteTarget(successor.node_id, successor.join_mask));
      if (route == first_route.end()) {
        return std::unexpected(Error::SuccessorViolatesGraph(detail_no_route_to(source_node_id, successor)));
      }
      // Uniqueness is by target alone. Successors ("b", 1) and ("b", 2) are refused as a repeat
      // even when both have a route of their own.
      if (!chosen_targets.insert(route->second->target_node_id).second) {
        return std::unexpected(
            Error::SuccessorViolatesGraph(detail_twice(source_node_id, route->second->target_node_id)));
      }
      chosen.push_back(route->second);
    }
    // A single choice needs no permission to fan out. For two or more, one fan-out route among the
    // chosen is enough, whereas multiplicity has to be "many" on each of them.
    if (chosen.size() >= 2) {
      const bool fanout =
          std::any_of(chosen.begin(), chosen.end(), [](const RuntimeStaticRoute* r) { return r->source_fanout; });
      const bool all_many =
          std::all_of(chosen.begin(), chosen.end(), [](const RuntimeStaticRoute* r) { return r->multiplicity == "many"; });
      if (!fanout && !all_many) {
        return std::unexpected(Error::SuccessorViolatesGraph(detail_non_fanout(source_node_id)));
      }
    }
  }

  // 5, 6
  RuntimeRouteRequest request;
  request.edges.reserve(sorted.size());
  // Edges are added in the order of the sorted list, so edge i describes sorted[i]. The loop over
  // the selected indices depends on this pairing.
  for (const RuntimeStaticRoute* route : sorted) request.edges.push_back(route_edge(source_node_id, *route, named));
  request.explicit_next.assign(route_next.begin(), route_next.end());
  // Here the routes of the whole source count, not just those the worker chose as in the check
  // above.
  request.fanout =
      std::any_of(sorted.begin(), sorted.end(), [](const RuntimeStaticRoute* r) { return r->source_fanout; });
  request.failure_only = failure_only;
  const RuntimeRouteDecision decision = select_runtime_route(request);

  // 7
  std::vector<RuntimeSuccessor> out;
  out.reserve(decision.selected_edge_indices.size());
  for (std::size_t index : decision.selected_edge_indices) {
    // Target and mask come from the table, so what the worker wrote serves to choose a route and
    // not to describe it.
    const RuntimeStaticRoute& route = *sorted[index];
    out.push_back(RuntimeSuccessor{route.target_node_id, route.join_mask});
  }
  return out;
}

std::expected<RuntimeFrontier, RecordedRuntimeError> frontier_after_worker_success(
    const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
    std::optional<std::string_view> parent_token_id, std::int64_t step_seq,
    std::span<const RuntimeSuccessor> successors) {
  // 1
  const std::size_t at = find_token(frontier.pending, node_id, token_id, parent_token_id);
  if (at == frontier.pending.size()) return std::unexpected(Error::TokenNotInFrontier());

  // 2
  RuntimeSuccessorPlanRequest plan_request;
  plan_request.token_id = std::string(token_id);
  plan_request.parent_token_id = owned(parent_token_id);
  plan_request.step_seq = step_seq;
  // The mask is taken from the stored entry, because the caller identifies the token without one.
  plan_request.current_join_mask = frontier.pending[at].join_mask;
  plan_request.join_outstanding = frontier.join_outstanding;
  plan_request.successors.assign(successors.begin(), successors.end());
  RuntimeSuccessorPlan plan = plan_runtime_successors(plan_request);

  // 3
  RuntimeFrontier next = frontier;
  next.pending.erase(next.pending.begin() + static_cast<std::ptrdiff_t>(at));
  // The planned counters must be in place before the arrivals below, which update them through a
  // reference. If "o" is still expected at "j" and a new token is sent there with mask 1, the
  // count goes from 1 to 2 and its arrival brings it back to 1, so it waits.
  next.join_outstanding = std::move(plan.join_outstanding);

  // 4: each join's waiters are taken out of the frontier once, at its first
  // arrival, take every arrival there in place and go back at the end; the
  // counters are the frontier's own throughout.
  std::unordered_map<std::string_view, std::size_t> join_positions;
  join_positions.reserve(next.join_node_ids.size());
  // The keys are views into next.join_node_ids, which must not be altered while the map is in use.
  // A repeated node id would keep its first position.
  for (std::size_t i = 0; i < next.join_node_ids.size(); ++i) join_positions.try_emplace(next.join_node_ids[i], i);
  std::map<std::size_t, std::vector<RuntimeJoinWaiter>> arrived;
  for (RuntimePlannedToken& token : plan.tokens) {
    const auto join = join_positions.find(token.node_id);
    if (join == join_positions.end()) {
      next.pending.push_back(RuntimeFrontierToken{std::move(token.node_id), token.join_mask, std::move(token.token_id),
                                                  std::move(token.parent_token_id)});
      continue;
    }
    // An empty list is created at the first arrival of this step. Later arrivals at the same join
    // get the same list back, including the tokens added before them.
    auto [waiting, first_arrival] = arrived.try_emplace(join->second);
    if (first_arrival) {
      // The waiters' strings are moved out, so the frontier's own list is not fit to read until
      // the final loop replaces it.
      if (auto held = next.join_waiters.find(token.node_id); held != next.join_waiters.end()) {
        waiting->second.reserve(held->second.size());
        for (RuntimeFrontierWaiter& w : held->second) {
          waiting->second.push_back(
              RuntimeJoinWaiter{w.join_mask, std::move(w.token_id), std::move(w.parent_token_id)});
        }
      }
    }
    // The node id is deliberately not moved here, as a release needs it for the new pending entry.
    RuntimeJoinWaiter arrival{token.join_mask, std::move(token.token_id), std::move(token.parent_token_id)};
    RuntimeJoinRelease release =
        arrive_at_runtime_join(next.join_outstanding, waiting->second, join->second, std::move(arrival), /*merge=*/true);
    // A release turns the join into an ordinary pending step, with the id, parent and mask that
    // the join answer gives.
    if (release.released) {
      next.pending.push_back(RuntimeFrontierToken{token.node_id, release.released->join_mask,
                                                  std::move(release.released->token_id),
                                                  std::move(release.released->parent_token_id)});
    }
  }
  // Joins that no token reached in this step are not in the map, so their lists stay as they were
  // copied.
  for (auto& [position, waiting] : arrived) {
    std::vector<RuntimeFrontierWaiter> waiters;
    waiters.reserve(waiting.size());
    for (RuntimeJoinWaiter& w : waiting) {
      waiters.push_back(RuntimeFrontierWaiter{w.join_mask, std::move(w.token_id), std::move(w.parent_token_id)});
    }
    // The list is written back even when a release emptied it, and the entry is created if the
    // join had none.
    next.join_waiters[next.join_node_ids[position]] = std::move(waiters);
  }

  // 5
  return RuntimeFrontier::normalize(std::move(next));
}

std::expected<RuntimeFrontier, RecordedRuntimeError> frontier_after_worker_suspend(
    const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
    std::optional<std::string_view> parent_token_id) {
  return move_token(frontier, /*from_pending=*/true, node_id, token_id, parent_token_id);
}

std::expected<RuntimeFrontier, RecordedRuntimeError> frontier_after_worker_resume(
    const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
    std::optional<std::string_view> parent_token_id) {
  return move_token(frontier, /*from_pending=*/false, node_id, token_id, parent_token_id);
}

// Looks at the front entry alone: a token that is pending further back gives false, just as an
// unknown one does.
bool is_next_pending_token(const RuntimeFrontier& frontier, std::string_view node_id, std::string_view token_id,
                           std::optional<std::string_view> parent_token_id) noexcept {
  return !frontier.pending.empty() && matches(frontier.pending.front(), node_id, token_id, parent_token_id);
}

std::expected<RecordedRuntimeTransition, RecordedRuntimeError> worker_effect_transition(
    const RecordedRuntimeState& prior, const RecordedWorkerSuccessEffect& effect, const WorkerEffectContext& context) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = effect.effect_id;
  t.expected_event_seq = context.expected_event_seq;
  t.run_id = context.run_id;
  t.workflow_id = context.workflow_id;
  t.conversation_id = context.conversation_id;
  // Computed before the branches because the success path passes it on to the planner, and the
  // transition has to carry the same number.
  t.step_seq = next_runtime_step_seq(prior.last_step_seq);
  t.node_id = context.node_id;
  t.token_id = context.token_id;
  t.parent_token_id = context.parent_token_id;

  const std::optional<std::string_view> parent =
      context.parent_token_id ? std::optional<std::string_view>(*context.parent_token_id) : std::nullopt;
  std::expected<RuntimeFrontier, RecordedRuntimeError> frontier;
  if (effect.status == RuntimeWorkerEffectStatus::kSuspended) {
    t.kind = RecordedTransitionKind::kSuspend;
    frontier = frontier_after_worker_suspend(prior.frontier, context.node_id, context.token_id, parent);
  } else {
    // The failed flag becomes failure_only, which keeps base routes from being followed after a
    // failure.
    const bool failed = effect.status == RuntimeWorkerEffectStatus::kFailed;
    auto successors = authoritative_runtime_successors_for_result(prior.static_routes, context.node_id,
                                                                  effect.successors, effect.route_next, failed);
    if (!successors) return std::unexpected(std::move(successors.error()));
    // With a failure that leads nowhere the run's whole frontier is dropped, other pending or
    // waiting tokens included. A success without successors goes the other way: its token leaves
    // and the rest stays. With an empty route table, successors named by a failed worker are
    // followed.
    if (failed && successors->empty()) {
      t.kind = RecordedTransitionKind::kFail;
      frontier = RuntimeFrontier{};
    } else {
      t.kind = RecordedTransitionKind::kRecordedStepSuccess;
      frontier = frontier_after_worker_success(prior.frontier, context.node_id, context.token_id, parent, t.step_seq,
                                               *successors);
    }
  }
  // One check serves both frontier functions; the branch that fails the run assigns a value and so
  // passes it.
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  t.frontier = std::move(*frontier);

  t.state_update = effect.state_update;
  t.update = effect.update;
  t.state_schema = effect.state_schema;
  t.result = effect.result;
  t.errors = effect.errors;
  t.wait_reason = effect.wait_reason;
  t.resume_payload = effect.resume_payload;
  return t;
}

}  // namespace marnivole
