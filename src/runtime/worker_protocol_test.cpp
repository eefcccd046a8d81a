/*
 * Checks the worker protocol from single rules up to whole runs. The first group feeds small route
 * tables to the successor check and compares results or full error texts. The second moves tokens
 * through hand-built frontiers, with joins, suspension and normalization errors. The last group
 * plays a store: Simulation projects the next pending token as a step message, turns the worker's
 * effect into a transition, reduces it and continues from the record read back from text. Its
 * steps must therefore run in order, each building on the state left by the one before.
 */
#include "runtime/worker_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "runtime/persisted_transition.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"
#include "runtime/step_payload.h"

namespace marnivole {
namespace worker_protocol_test {

using E = RecordedRuntimeError;
using Successors = std::vector<RuntimeSuccessor>;
using Names = std::vector<std::string>;

// Leaves the edge id, aliases, priority and fan-out at their defaults, so tests that use it also
// exercise the names derived from the target.
RuntimeStaticRoute route(std::string source, std::string target, std::int64_t mask = 0) {
  RuntimeStaticRoute r;
  r.source_node_id = std::move(source);
  r.target_node_id = std::move(target);
  r.join_mask = mask;
  return r;
}

// The text "p" has no meaning of its own: for the successor check it matters that a predicate is
// present, not what it says.
RuntimeStaticRoute predicate_route(std::string source, std::string target, std::int64_t mask = 0) {
  RuntimeStaticRoute r = route(std::move(source), std::move(target), mask);
  r.predicate = "p";
  return r;
}

// The defaults describe the usual case here, a successful worker at source "a" that names no
// routes.
std::expected<Successors, E> authoritative(const std::vector<RuntimeStaticRoute>& routes, const Successors& chosen,
                                           const Names& names = {}, bool failure_only = false,
                                           std::string_view source = "a") {
  return authoritative_runtime_successors_for_result(routes, source, chosen, names, failure_only);
}

// EXPECT_FALSE lets the test continue, so the conditional keeps error() from being called on a
// result that holds a value.
std::string detail(const std::expected<Successors, E>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? "" : result.error().display();
}

// The part of the displayed text that the error type puts in front of the detail. The tests add
// the detail themselves and so pin the whole message.
constexpr std::string_view kViolates = "recorded runtime worker successor selection violates authoritative graph: ";

TEST(AuthoritativeSuccessors, EmptyTableTrustsTheWorker) {
  // A negative mask, a large one and a route name that exists nowhere all pass, because an empty
  // table returns before any of them is examined.
  const Successors chosen = {{"x", -5}, {"y", 1 << 20}};
  EXPECT_EQ(*authoritative({}, chosen, {"anything"}), chosen);
}

TEST(AuthoritativeSuccessors, SourceWithoutRoutes) {
  const std::vector<RuntimeStaticRoute> routes = {route("other", "b")};
  // The table has a route, but not from "x", so filtering leaves nothing. That is acceptable while
  // the worker names nothing.
  EXPECT_EQ(*authoritative(routes, {}, {}, false, "x"), Successors{});
  EXPECT_EQ(detail(authoritative(routes, {{"b", 0}}, {}, false, "x")),
            std::string(kViolates) + "source \"x\" has no outgoing frozen routes");
  // A route name alone is enough for the refusal, even with an empty successor list.
  EXPECT_TRUE(authoritative(routes, {}, {"b"}, false, "x").error().is<RecordedRuntimeError::SuccessorViolatesGraph>());
}

TEST(AuthoritativeSuccessors, RoutesAreOfferedByAscendingPriority) {
  // The table order 300, 100, 200 differs from the sorted order, and the route from "z" must be
  // filtered out before sorting matters.
  std::vector<RuntimeStaticRoute> routes = {route("a", "p300"), route("a", "p100"), route("a", "p200"),
                                            route("z", "elsewhere")};
  routes[0].priority = 300;
  routes[1].priority = 100;
  routes[2].priority = 200;
  // Base routes with fan-out: every route is taken, in sorted order.
  EXPECT_EQ(*authoritative(routes, {}), (Successors{{"p100", 0}, {"p200", 0}, {"p300", 0}}));
  // Without fan-out the first sorted base route ends the selection.
  for (auto& r : routes) r.source_fanout = false;
  EXPECT_EQ(*authoritative(routes, {}), (Successors{{"p100", 0}}));
  // Failure-only with only base routes: nothing.
  EXPECT_EQ(*authoritative(routes, {}, {}, true), Successors{});
}

TEST(AuthoritativeSuccessors, ChoiceChecksWithPredicates) {
  // The targets have different masks, so a test can get the target right and the mask wrong.
  const std::vector<RuntimeStaticRoute> routes = {predicate_route("a", "b", 1), predicate_route("a", "c", 0)};
  // A route to "b" exists, but with mask 1. The lookup key is the pair, so ("b", 2) finds nothing.
  EXPECT_EQ(detail(authoritative(routes, {{"b", 2}})),
            std::string(kViolates) + "source \"a\" has no route to \"b\" with join mask 2");
  // Both successors find the same route, and the second insert of "b" into the chosen targets
  // fails.
  EXPECT_EQ(detail(authoritative(routes, {{"b", 1}, {"b", 1}})),
            std::string(kViolates) + "source \"a\" selected target \"b\" more than once");
  // Matched predicate routes are taken (fan-out is on by default).
  EXPECT_EQ(*authoritative(routes, {{"c", 0}, {"b", 1}}), (Successors{{"b", 1}, {"c", 0}}));
  // The named set holds ("c", 0) alone, so the route to "b" gets a false predicate result and is
  // left out.
  EXPECT_EQ(*authoritative(routes, {{"c", 0}}), (Successors{{"c", 0}}));

  std::vector<RuntimeStaticRoute> plain = routes;
  for (auto& r : plain) r.source_fanout = false;
  // Two routes are chosen, none fans out and neither has multiplicity "many", so both ways of
  // allowing several are closed.
  EXPECT_EQ(detail(authoritative(plain, {{"b", 1}, {"c", 0}})),
            std::string(kViolates) + "source \"a\" selected multiple non-fanout routes");
  // One fan-out route among the two chosen lifts the ban for both.
  plain[1].source_fanout = true;
  EXPECT_TRUE(authoritative(plain, {{"b", 1}, {"c", 0}}).has_value());
  // Fan-out is switched off again so that multiplicity alone has to carry the permission.
  for (auto& r : plain) {
    r.source_fanout = false;
    r.multiplicity = "many";
  }
  EXPECT_TRUE(authoritative(plain, {{"b", 1}, {"c", 0}}).has_value());

  // A worker that names routes is not checked: the explicit phase decides.
  EXPECT_EQ(*authoritative(routes, {{"b", 99}}, {"c"}), (Successors{{"c", 0}}));
  // The same quoted form for ids needing escapes.
  EXPECT_EQ(detail(authoritative(routes, {{"q\"", 0}}, {}, false, "a")),
            std::string(kViolates) + "source \"a\" has no route to \"q\\\"\" with join mask 0");
}

TEST(AuthoritativeSuccessors, EdgeIdsAndAliases) {
  // A route without aliases is named by its whole target and by the part
  // after the last '|'.
  const std::vector<RuntimeStaticRoute> routes = {route("a", "grp|b"), route("a", "c")};
  // Both names must lead to the first route alone. If the name matched nothing, the base routes
  // would decide and "c" would appear as well.
  for (const char* name : {"grp|b", "b"}) {
    EXPECT_EQ(*authoritative(routes, {}, {name}), (Successors{{"grp|b", 0}})) << name;
  }
  EXPECT_EQ(*authoritative(routes, {}, {"a->grp|b"}), (Successors{{"grp|b", 0}, {"c", 0}}))
      << "edge ids are no aliases; the base phase decides";
  std::vector<RuntimeStaticRoute> aliased = routes;
  // Given aliases replace the derived ones instead of adding to them. The name "b" therefore stops
  // working and the selection falls back to both base routes, while "go" picks the first.
  aliased[0].aliases = {"go"};
  EXPECT_EQ(*authoritative(aliased, {}, {"b"}), (Successors{{"grp|b", 0}, {"c", 0}}));
  EXPECT_EQ(*authoritative(aliased, {}, {"go"}), (Successors{{"grp|b", 0}}));
}

// The mask comes third here but second in the token itself; this order lets most calls leave out
// mask and parent.
RuntimeFrontierToken token(std::string node, std::string id, std::int64_t mask = 0,
                           std::optional<std::string> parent = std::nullopt) {
  return RuntimeFrontierToken{std::move(node), mask, std::move(id), std::move(parent)};
}

TEST(FrontierAfterWorker, SuccessMovesTheToken) {
  RuntimeFrontier frontier;
  frontier.pending = {token("a", "t1", 1), token("b", "t2")};
  frontier.suspended = {token("s", "t3")};
  frontier.join_node_ids = {"j"};
  // The list of counters must be as long as the list of join nodes, or normalize rejects the
  // frontier.
  frontier.join_outstanding = {1};
  // Kept for comparison after the call, to show that the input frontier is not modified.
  const RuntimeFrontier before = frontier;

  // A success without successors takes the token out and puts nothing in its place.
  auto none = frontier_after_worker_success(frontier, "a", "t1", std::nullopt, 4, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->pending, std::vector<RuntimeFrontierToken>{token("b", "t2")});
  EXPECT_EQ(none->join_outstanding, std::vector<std::int64_t>{1});
  // No token arrived at "j" and the input had no list for it, so the empty list comes from
  // normalization. It is what makes at("j") valid here.
  EXPECT_EQ(none->join_waiters.at("j"), std::vector<RuntimeFrontierWaiter>{});
  EXPECT_EQ(frontier, before);

  // Three ways of not being found: the token is suspended rather than pending, the parent is given
  // where the entry has none, and the frontier is empty.
  EXPECT_EQ(frontier_after_worker_success(frontier, "s", "t3", std::nullopt, 4, {}).error(), E::TokenNotInFrontier());
  EXPECT_EQ(frontier_after_worker_success(frontier, "a", "t1", "p", 4, {}).error(), E::TokenNotInFrontier());
  EXPECT_EQ(frontier_after_worker_success(RuntimeFrontier{}, "a", "t1", std::nullopt, 4, {}).error(),
            E::TokenNotInFrontier());

  // Continuation under the token's own id; the canonical order puts "a" first.
  auto moved = frontier_after_worker_success(frontier, "b", "t2", std::nullopt, 4, Successors{{"c", 0}});
  ASSERT_TRUE(moved.has_value());
  // The token continues at "c" under its id "t2", and the untouched entry keeps its mask 1.
  EXPECT_EQ(moved->pending, (std::vector<RuntimeFrontierToken>{token("a", "t1", 1), token("c", "t2")}));
}

TEST(FrontierAfterWorker, JoinArrivalsWaitThenRelease) {
  RuntimeFrontier frontier;
  frontier.pending = {token("a", "root", 0), token("other", "o", 1)};
  frontier.join_node_ids = {"j"};
  frontier.join_outstanding = {1};  // "o" is expected at j

  // Two successors: the first continues, the second (spawned, mask 1)
  // arrives at the join and waits for "o".
  auto split = frontier_after_worker_success(frontier, "a", "root", std::nullopt, 2, Successors{{"b", 0}, {"j", 1}});
  ASSERT_TRUE(split.has_value()) << split.error().display();
  ASSERT_EQ(split->pending.size(), 2u);
  EXPECT_EQ(split->pending[0], token("b", "root"));
  EXPECT_EQ(split->pending[1], token("other", "o", 1));
  // The count rises to 2 when the spawned token sets out with mask 1 and falls back to 1 when it
  // arrives. One token, "o", is still expected, so nothing is released.
  EXPECT_EQ(split->join_outstanding, std::vector<std::int64_t>{1});
  // The id is derived from the parent token, the step sequence 2, the successor's index 1 and the
  // target, so the test can compute it instead of fixing a string.
  const std::string spawned = runtime_spawned_token_id("root", 2, 1, "j");
  // The token set out with mask 1 but waits with mask 0, as its arrival at this join has been
  // settled.
  EXPECT_EQ(split->join_waiters.at("j"), (std::vector<RuntimeFrontierWaiter>{{0, spawned, "root"}}));

  // The last expected token arrives: one token released at the join node.
  auto joined = frontier_after_worker_success(*split, "other", "o", std::nullopt, 3, Successors{{"j", 1}});
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  // The arrival of "o" takes the count from 1 to 0. The waiter and "o" become one token, which
  // keeps the waiter's id and parent, so "o" disappears as an id.
  EXPECT_EQ(joined->pending, (std::vector<RuntimeFrontierToken>{token("b", "root"), token("j", spawned, 0, "root")}));
  EXPECT_EQ(joined->join_outstanding, std::vector<std::int64_t>{0});
  EXPECT_TRUE(joined->join_waiters.at("j").empty());
}

// Several tokens of one step arrive at the same join: each waits behind the
// ones before it, the counters moving arrival by arrival, until the token
// still expected there arrives in a later step and releases them as one.
// A second join of the same step releases at once.
TEST(FrontierAfterWorker, SeveralArrivalsAtOneJoinInOneStep) {
  RuntimeFrontier frontier;
  frontier.pending = {token("a", "root", 0), token("other", "o", 1)};
  frontier.join_node_ids = {"j", "k"};
  // The positions match join_node_ids: "j" still expects one token and "k" expects none.
  frontier.join_outstanding = {1, 0};  // "o" is expected at j
  // A waiter left from an earlier step, to show that arrivals are added to an existing list rather
  // than replacing it.
  frontier.join_waiters["j"] = {{0, "early", "p"}};

  // The first successor continues the token "root" at "b", and the other four are spawned. Indices
  // 1, 3 and 4 meet at "j" and index 2 goes to "k". Only the last one carries mask 1, so the
  // counter of "j" is touched once on the way out and once on arrival.
  const Successors successors = {{"b", 0}, {"j", 0}, {"k", 0}, {"j", 0}, {"j", 1}};
  auto split = frontier_after_worker_success(frontier, "a", "root", std::nullopt, 2, successors);
  ASSERT_TRUE(split.has_value()) << split.error().display();
  // The number passed is the successor's index in the whole list, not a count per join, so the
  // three tokens at "j" have 1, 3 and 4.
  const std::string s1 = runtime_spawned_token_id("root", 2, 1, "j");
  const std::string s2 = runtime_spawned_token_id("root", 2, 2, "k");
  const std::string s3 = runtime_spawned_token_id("root", 2, 3, "j");
  const std::string s4 = runtime_spawned_token_id("root", 2, 4, "j");
  // The last arrival at j was counted on its way (mask 1) and counted off on
  // arrival; "o" is still expected.
  EXPECT_EQ(split->join_outstanding, (std::vector<std::int64_t>{1, 0}));
  std::vector<RuntimeFrontierWaiter> waiting = {{0, "early", "p"}, {0, s1, "root"}, {0, s3, "root"}, {0, s4, "root"}};
  // The order of derived ids cannot be read off the source, so the expected list is sorted by
  // mask, id and parent, the order in which the result is compared.
  std::sort(waiting.begin(), waiting.end(), [](const RuntimeFrontierWaiter& x, const RuntimeFrontierWaiter& y) {
    return std::tie(x.join_mask, x.token_id, x.parent_token_id) < std::tie(y.join_mask, y.token_id, y.parent_token_id);
  });
  EXPECT_EQ(split->join_waiters.at("j"), waiting);
  // "k" expects nobody, so its arrival is released within the same call and leaves an empty list
  // behind.
  EXPECT_TRUE(split->join_waiters.at("k").empty());
  std::vector<RuntimeFrontierToken> pending = {token("b", "root"), token("k", s2, 0, "root"), token("other", "o", 1)};
  EXPECT_EQ(split->pending, pending);

  // "o" arrives: the four waiters and "o" leave as one token named after the
  // first waiter in canonical order.
  auto joined = frontier_after_worker_success(*split, "other", "o", std::nullopt, 3, Successors{{"j", 1}});
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  // The count at "j" falls from 1 to 0, which is what lets the whole list go.
  EXPECT_EQ(joined->join_outstanding, (std::vector<std::int64_t>{0, 0}));
  EXPECT_TRUE(joined->join_waiters.at("j").empty());
  // The name is taken from the sorted list, as which waiter comes first depends on the derived
  // ids. Each waiter has a parent, so the dereference is valid.
  pending = {token("b", "root"), token("j", waiting[0].token_id, 0, *waiting[0].parent_token_id),
             token("k", s2, 0, "root")};
  // The token at "k" was released in the previous step but has not been reported on, so it is
  // still pending.
  EXPECT_EQ(joined->pending, pending);
}

TEST(FrontierAfterWorker, SuspendAndResume) {
  RuntimeFrontier frontier;
  // A mask other than zero shows that it survives both moves.
  frontier.pending = {token("a", "t1", 6), token("b", "t2")};
  auto suspended = frontier_after_worker_suspend(frontier, "a", "t1", std::nullopt);
  ASSERT_TRUE(suspended.has_value());
  EXPECT_EQ(suspended->pending, std::vector<RuntimeFrontierToken>{token("b", "t2")});
  EXPECT_EQ(suspended->suspended, std::vector<RuntimeFrontierToken>{token("a", "t1", 6)});
  // The token has left pending, so suspending it again fails; resuming one that is still pending
  // fails for the mirrored reason.
  EXPECT_EQ(frontier_after_worker_suspend(*suspended, "a", "t1", std::nullopt).error(), E::TokenNotInFrontier());
  EXPECT_EQ(frontier_after_worker_resume(frontier, "a", "t1", std::nullopt).error(), E::TokenNotInFrontier());

  auto resumed = frontier_after_worker_resume(*suspended, "a", "t1", std::nullopt);
  ASSERT_TRUE(resumed.has_value());
  // Comparing whole frontiers also shows that suspended is empty again. Resuming appends the token
  // behind "b", so it is normalization that brings "a" back to the front.
  EXPECT_EQ(*resumed, frontier);  // back in canonical order, mask kept

  // Normalization errors pass through unchanged.
  RuntimeFrontier bad = frontier;
  // One counter without a join node breaks the length rule. The token itself is found, so the
  // error arises after the move, when the result is normalized.
  bad.join_outstanding = {0};
  EXPECT_EQ(frontier_after_worker_suspend(bad, "a", "t1", std::nullopt).error(),
            E::InvalidFrontier("join_outstanding", "length must equal join_node_ids length"));
}

TEST(FrontierAfterWorker, NextPendingToken) {
  RuntimeFrontier frontier;
  // With nothing pending the answer has to be false without reading a first entry.
  EXPECT_FALSE(is_next_pending_token(frontier, "a", "t", std::nullopt));
  frontier.pending = {token("a", "t1", 0, "p"), token("b", "t2")};
  EXPECT_TRUE(is_next_pending_token(frontier, "a", "t1", "p"));
  // The first entry has parent "p", so the same node and token without a parent do not match it.
  EXPECT_FALSE(is_next_pending_token(frontier, "a", "t1", std::nullopt));
  // This token is pending, but in second place, which is not enough.
  EXPECT_FALSE(is_next_pending_token(frontier, "b", "t2", std::nullopt));
}

// A store's loop over worker effects, using only the pure functions: start
// -> fan-out -> join -> complete.
class Simulation {
 public:
  // Expects the state that reducing a start transition gives, not an empty one.
  explicit Simulation(RecordedRuntimeState started) : state_(std::move(started)) {}

  const RecordedRuntimeState& state() const { return state_; }

  // The step message of the next pending token, as a store would project it.
  RuntimeStepExecutePayload next_step() const {
    // Requires a pending token, so the tests call this only while there is work left.
    const RuntimeFrontierToken& next = state_.frontier.pending.front();
    // The step message gets its number from the same helper that worker_effect_transition uses, on
    // the same state. The check in report relies on the two agreeing.
    return RuntimeStepExecutePayload::from_recorded_state(
        state_, next.node_id, next.token_id, next.parent_token_id, runtime_step_op(state_.state, next.node_id),
        std::nullopt, next.join_mask, next_runtime_step_seq(state_.last_step_seq), event_seq_);
  }

  // Applies the worker's effect for the step message `step`.
  std::expected<ReducedRecordedTransition, E> report(const RuntimeStepExecutePayload& step, std::string_view effect) {
    // The expectation does not stop the test, yet the effect is dereferenced below, so callers
    // must pass text that can be read.
    auto read = worker_effect_from_text(effect);
    EXPECT_TRUE(read.has_value()) << effect;
    const std::optional<std::string_view> parent =
        step.parent_token_id ? std::optional<std::string_view>(*step.parent_token_id) : std::nullopt;
    // A real store would refuse a report that is out of turn; here it counts as a mistake in the
    // test.
    EXPECT_TRUE(is_next_pending_token(state_.frontier, step.node_id, step.token_id, parent));
    WorkerEffectContext context{step.run_id,   step.workflow_id,      step.conversation_id, step.node_id,
                                step.token_id, step.parent_token_id, event_seq_};
    auto transition = worker_effect_transition(state_, *read, context);
    if (!transition) return std::unexpected(transition.error());
    // The worker was told a step number before it ran, and the transition computes one afterwards.
    // They agree as long as no other transition was recorded in between.
    EXPECT_EQ(transition->step_seq, step.step_seq);
    return record(*transition, *worker_effect_digest(*read));
  }

  // Worker effects come here through report. Transitions that the store makes itself, such as the
  // completion, are passed directly and have no effect digest.
  std::expected<ReducedRecordedTransition, E> record(const RecordedRuntimeTransition& transition,
                                                     std::optional<std::string> effect_digest = std::nullopt) {
    // A failed reduction returns before the state and the event sequence change, so the simulation
    // stays where it was.
    auto reduced = reduce_recorded_transition(&state_, transition);
    if (!reduced) return reduced;
    // What a store writes: the persisted record as a run event payload.
    PersistedRecordedTransition persisted{1, transition.transition_id, *transition_digest(transition), std::nullopt,
                                          std::move(effect_digest), *reduced};
    // The state is taken from the record after a trip through text, so a field lost in writing or
    // reading would show up in the steps that follow.
    auto stored = persisted_transition_from_text(persisted_transition_text(persisted));
    EXPECT_TRUE(stored.has_value());
    state_ = stored->reduced.state;
    // One event per recorded transition, which gives the next one the sequence it must expect.
    ++event_seq_;
    return reduced;
  }

 private:
  RecordedRuntimeState state_;
  // The start transition expected sequence 0, so the first transition recorded here expects 1.
  std::int64_t event_seq_ = 1;
};

TEST(WorkerProtocolSimulation, StartFanOutJoinComplete) {
  // A diamond: "a" splits to "b" and "c", both lead to the join "j", and "j" leads to "end".
  // Routes on the way to the join carry mask 1 and the last one has none. No route has a
  // predicate, so the effects below need not name successors.
  auto start = recorded_transition_from_text(R"({
    "contract_version": 1, "transition_id": "start", "expected_event_seq": 0, "kind": "start",
    "run_id": "r1", "workflow_id": "w1", "conversation_id": "c1", "step_seq": 0,
    "initial_state": {
      "_rt_routes": [
        {"source_node_id": "a", "target_node_id": "b", "join_mask": 1},
        {"source_node_id": "a", "target_node_id": "c", "join_mask": 1},
        {"source_node_id": "b", "target_node_id": "j", "join_mask": 1},
        {"source_node_id": "c", "target_node_id": "j", "join_mask": 1},
        {"source_node_id": "j", "target_node_id": "end"}
      ],
      "_rt_node_ops": {"a": "split", "j": "merge"},
      "_deps": ["x"]
    },
    "frontier": {"pending": [["a", 0, "root", null]], "join_node_ids": ["j"], "join_outstanding": [0]}
  })");
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  // The null pointer stands for a run that has no prior state yet.
  auto started = reduce_recorded_transition(nullptr, *start);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_EQ(started->state.static_routes.size(), 5u);
  // The "_deps" entry of the initial state must not reach the recorded state.
  EXPECT_EQ(started->state.state.find("_deps"), nullptr);
  Simulation run(started->state);

  // a fans out to b and c, both expected at the join.
  RuntimeStepExecutePayload step = run.next_step();
  EXPECT_EQ(step.node_id, "a");
  EXPECT_EQ(step.op, JsonValue("split"));
  // The start does not use up a step number, so the first real step is 0.
  EXPECT_EQ(step.step_seq, 0);
  auto fanned = run.report(step, R"({"contract_version":1,"effect_id":"e-a","update":{"seen":["a"]}})");
  ASSERT_TRUE(fanned.has_value()) << fanned.error().display();
  // "b" is the first successor and keeps the id "root", so the spawned token is the one for "c",
  // made in step 0 at index 1.
  const std::string spawned = runtime_spawned_token_id("root", 0, 1, "c");
  EXPECT_EQ(run.state().frontier.pending,
            (std::vector<RuntimeFrontierToken>{token("b", "root", 1), token("c", spawned, 1, "root")}));
  // Both tokens travel with mask 1, so the join, which began at 0, now expects two.
  EXPECT_EQ(run.state().frontier.join_outstanding, std::vector<std::int64_t>{2});

  // A report for c before b is not next in canonical order.
  step = run.next_step();
  EXPECT_EQ(step.node_id, "b");
  EXPECT_FALSE(is_next_pending_token(run.state().frontier, "c", spawned, "root"));

  // b reaches the join and waits.
  auto waited = run.report(step, R"({"contract_version":1,"effect_id":"e-b","state_update":[["a",{"seen":"b"}]]})");
  ASSERT_TRUE(waited.has_value()) << waited.error().display();
  EXPECT_EQ(run.state().frontier.pending, (std::vector<RuntimeFrontierToken>{token("c", spawned, 1, "root")}));
  // The arrival of "b" takes the count from 2 to 1, and its token moves from pending to the join's
  // waiters.
  EXPECT_EQ(run.state().frontier.join_outstanding, std::vector<std::int64_t>{1});
  EXPECT_EQ(run.state().frontier.join_waiters.at("j").size(), 1u);

  // c arrives: the join completes and releases one token.
  step = run.next_step();
  auto joined = run.report(step, R"({"contract_version":1,"effect_id":"e-c","state_update":[["a",{"seen":"c"}]]})");
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  // The count reaches 0, and the released token goes on under the waiting token's id "root". The
  // mask 1 has been dropped, since the way to the join is over.
  EXPECT_EQ(run.state().frontier.pending, (std::vector<RuntimeFrontierToken>{token("j", "root")}));
  EXPECT_EQ(run.state().frontier.join_outstanding, std::vector<std::int64_t>{0});
  EXPECT_TRUE(run.state().frontier.join_waiters.at("j").empty());

  // j continues to end, and end has no routes.
  step = run.next_step();
  EXPECT_EQ(step.op, JsonValue("merge"));
  ASSERT_TRUE(run.report(step, R"({"contract_version":1,"effect_id":"e-j"})").has_value());
  step = run.next_step();
  EXPECT_EQ(step.node_id, "end");
  // The initial state lists an operation for "a" and "j" but none for "end", which gives "noop".
  EXPECT_EQ(step.op, JsonValue("noop"));
  // "end" has no routes and the effect names none, so the successor list is empty and the last
  // token leaves the frontier.
  auto last = run.report(step, R"({"contract_version":1,"effect_id":"e-end","result":{"answer":42}})");
  ASSERT_TRUE(last.has_value()) << last.error().display();
  EXPECT_FALSE(run.state().frontier.has_unfinished_work());
  // Five steps ran, numbered from 0: a, b, c, j and end.
  EXPECT_EQ(run.state().last_step_seq, 4);

  RecordedRuntimeTransition complete;
  complete.contract_version = 1;
  complete.transition_id = "complete";
  // The start took event 0 and the five effects took 1 to 5, so the completion expects 6.
  complete.expected_event_seq = 6;
  complete.kind = RecordedTransitionKind::kComplete;
  complete.run_id = "r1";
  complete.workflow_id = "w1";
  complete.conversation_id = "c1";
  // Completing the run is not a step, so it repeats the number of the last one instead of moving
  // on to 5.
  complete.step_seq = 4;
  complete.result = JsonValue(JsonObject{});
  auto done = run.record(complete);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(done->server_status, "succeeded");
  EXPECT_EQ(done->run_status.find("terminal_node_id")->as_string(), "wf_completed|r1");
  // The list was set by the update from "a", and the two state updates added to it in the order in
  // which the steps were recorded.
  EXPECT_EQ(compact_json(*run.state().state.find("seen")), R"(["a","b","c"])");
}

TEST(WorkerProtocolSimulation, FailedAndSuspendedEffects) {
  RecordedRuntimeTransition start;
  start.contract_version = 1;
  start.transition_id = "s";
  start.run_id = "r1";
  start.workflow_id = "w1";
  start.conversation_id = "c1";
  // A base route to "ok" and a predicate route to "fix" leave the same node, so a failure can be
  // told apart from a success by where it may go.
  start.initial_state = parse_json(R"({"_rt_routes":[{"source_node_id":"a","target_node_id":"ok"},)"
                                   R"({"source_node_id":"a","target_node_id":"fix","predicate":"on_error"}]})")
                            ->as_object();
  // The frontier is optional in a transition and has to be given a value before the token can be
  // added.
  start.frontier = RuntimeFrontier{};
  start.frontier->pending.push_back(token("a", "t"));
  auto started = reduce_recorded_transition(nullptr, start);
  ASSERT_TRUE(started);
  // The effects below are each built on this one state and never recorded into it, so the cases do
  // not affect one another.
  const RecordedRuntimeState& prior = started->state;
  const WorkerEffectContext context{"r1", "w1", "c1", "a", "t", std::nullopt, 1};

  // Failed with no failure route chosen: a fail with an empty frontier.
  auto failed = worker_effect_transition(prior, *worker_effect_from_text(R"([1,"e","failed"])"), context);
  ASSERT_TRUE(failed.has_value());
  // The worker named nothing, so the predicate route is false, and failure_only rules out the base
  // route to "ok". The empty list turns the step into a failure of the run.
  EXPECT_EQ(failed->kind, RecordedTransitionKind::kFail);
  EXPECT_EQ(failed->frontier, RuntimeFrontier{});
  EXPECT_EQ(failed->transition_id, "e");
  EXPECT_EQ(failed->step_seq, 0);
  auto reduced = reduce_recorded_transition(&prior, *failed);
  ASSERT_TRUE(reduced.has_value()) << reduced.error().display();
  EXPECT_EQ(reduced->server_status, "failed");

  // Failed with the predicate route chosen: a step success towards it.
  auto recovered = worker_effect_transition(
      prior, *worker_effect_from_text(R"({"contract_version":1,"effect_id":"e","status":"failed",)"
                                      R"("successors":[{"node_id":"fix","join_mask":0}]})"),
      context);
  ASSERT_TRUE(recovered.has_value());
  // ("fix", 0) matches the predicate route, so the list is not empty and the run goes on although
  // the worker reported a failure.
  EXPECT_EQ(recovered->kind, RecordedTransitionKind::kRecordedStepSuccess);
  // A single successor continues the same token, so "t" appears at "fix" under its own id.
  EXPECT_EQ(recovered->frontier->pending, std::vector<RuntimeFrontierToken>{token("fix", "t")});

  // Suspended: the token parks; the reducer records the wait reason.
  auto suspend = worker_effect_transition(
      prior, *worker_effect_from_text(R"([1,"e","suspended",[],null,{},[],[],null,[],"approval",{"ask":1}])"), context);
  ASSERT_TRUE(suspend.has_value());
  EXPECT_EQ(suspend->kind, RecordedTransitionKind::kSuspend);
  auto parked = reduce_recorded_transition(&prior, *suspend);
  ASSERT_TRUE(parked.has_value()) << parked.error().display();
  // The reason travels from the effect through the transition into the recorded state.
  EXPECT_EQ(parked->state.wait_reason, "approval");
  // Works on the state after reduction, which shows that the parked token can still be found by
  // its node, id and absent parent.
  const RuntimeFrontier resumed_frontier = *frontier_after_worker_resume(parked->state.frontier, "a", "t", std::nullopt);
  EXPECT_EQ(resumed_frontier.pending, std::vector<RuntimeFrontierToken>{token("a", "t")});
  // The resumed step carries the resume payload as its resume effect.
  auto message = RuntimeStepExecutePayload::from_recorded_state(parked->state, "a", "t", std::nullopt,
                                                                JsonValue("noop"), parked->state.resume_payload, 0,
                                                                next_runtime_step_seq(parked->state.last_step_seq), 2);
  const std::string text = step_payload_text(message);
  // Only the end of the text is compared: the state holds the recorded frontier under "_rt_join"
  // beside the wait reason, and the payload {"ask":1} follows as the resume effect.
  EXPECT_TRUE(text.ends_with(R"("state":{"_rt_join":)" + record_to_text(parked->state.frontier) +
                             R"(,"wait_reason":"approval"},"resume_effect":{"ask":1}})"))
      << text;

  // A worker choice that contradicts the routes is refused.
  auto wrong = worker_effect_transition(
      prior, *worker_effect_from_text(R"({"contract_version":1,"effect_id":"e",)"
                                      R"("successors":[{"node_id":"nowhere","join_mask":0}]})"),
      context);
  // The refusal depends on the predicate route in the table. If "a" had base routes alone, the
  // worker's successors would not be checked and the base routes would decide.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), std::string(kViolates) + "source \"a\" has no route to \"nowhere\" with join mask 0");
}

}  // namespace worker_protocol_test
}  // namespace marnivole
