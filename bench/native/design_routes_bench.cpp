// Times the workflow design routes on a SQLite store for
// bench/design_routes.py.
//
//   design_routes_bench fill DIR N    creates DIR/store.db with the design
//                                     "wf" at N versions: node upserts over
//                                     64 node ids, each an entity event and
//                                     its "MUTATION_COMMITTED" record, and an
//                                     undo and a redo every 20 versions
//   design_routes_bench time DIR R    on a filled store: R times each of GET
//                                     graph, GET history, a node upsert, an
//                                     undo followed by a redo
// `time` prints one JSON object of mean nanoseconds per operation:
// {"graph": ..., "history": ..., "change": ..., "undo_redo": ...}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/design/design_routes.h"
#include "contracts/random_uuid.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store-sqlite/core/store.h"
#include "workflow/design/design_history.h"
#include "workflow/design/design_mutation.h"

namespace {

using namespace marnivole;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkflow = "wf";
// Both the filled control records and the clock given to the routes use this one instant in
// milliseconds, so timestamps don't vary between runs.
constexpr std::int64_t kTs = 1'700'000'000'000;

// Callers rely on this never returning: they dereference a result right after the check, with no
// else branch. std::exit does not unwind the stack, so locals such as an open store are not
// destroyed.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "design_routes_bench: %s\n", message.c_str());
  std::exit(1);
}

SqliteStore open_store(const std::string& dir) {
  auto store = SqliteStore::open(dir + "/store.db");
  if (!store) fail(store.error().display());
  return std::move(*store);
}

// The label differs for each version while the ids wrap: version 130 gives label "L130" on node
// "n2", the node that versions 2 and 66 wrote, so later versions replace nodes instead of growing
// the graph.
std::string node_body(long version) {
  return R"({"designer_id":"alice","label":"L)" + std::to_string(version) + R"(","node_id":"n)" +
         std::to_string(version % 64) + R"("})";
}

// The shared members go in first, so a key repeated in `members` would replace the shared value.
JsonObject control(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject payload;
  payload.insert_or_assign("designer_id", JsonValue("alice"));
  payload.insert_or_assign("source", JsonValue("rest"));
  payload.insert_or_assign("ts_ms", JsonValue(kTs));
  for (const auto& [key, value] : members) payload.insert_or_assign(std::string(key), value);
  return payload;
}

// The records the routes would have written, appended in one transaction.
void fill(const std::string& dir, long n) {
  SqliteStore store = open_store(dir);
  const std::string ns = design_namespace(kWorkflow);
  auto filled = store.immediate([&](SqliteUnitOfWork& uow) -> DatabaseResult<bool> {
    auto append = [&](std::string kind, std::string id, std::string op, const JsonValue& payload) {
      auto done = uow.run(store_op::RawAppend{ns, uuid_hyphenated(uuid_v4()), std::move(kind), std::move(id),
                                              std::move(op), compact_json(payload)});
      if (!done) fail(done.error().display());
      // The entity event's sequence number is handed back because the control record that follows
      // must name it as its target_seq.
      return done->event.seq;
    };
    // This graph lives outside the loop because each version's mutation and event work on the same
    // object.
    JsonObject graph;
    auto fresh = [] { return uuid_v4(); };
    const DesignRoute upsert{.target = DesignTarget::kNodes, .entity_id = {}};
    for (long v = 1; v <= n; ++v) {
      auto mutation = mutate_design_graph(kWorkflow, upsert, parse_json(node_body(v)).value(), graph, fresh);
      if (!mutation) fail("mutation refused");
      // Built after the mutation, whose action and entity id it takes.
      EntityEventEnvelope event = design_entity_event(mutation->action, mutation->entity_id, graph, fresh);
      const std::int64_t seq = append(event.entity_kind, event.entity_id, event.op, event.payload);
      append("design_control", std::string(kWorkflow), "MUTATION_COMMITTED",
             JsonValue(control({{"action", JsonValue("node_upsert")},
                                {"entity_id", JsonValue(mutation->entity_id)},
                                {"version", JsonValue(std::int64_t{v})},
                                {"prev_version", JsonValue(std::int64_t{v - 1})},
                                {"target_seq", JsonValue(seq)}})));
      // At v = 20 this records an undo from 20 to 19 and a redo from 19 to 20. The pair ends on v
      // again, so version 21 can still name 20 as its prev_version. With N = 100 the store gets
      // 200 mutation records and 10 undo or redo records.
      if (v % 20 == 0) {
        append("design_control", std::string(kWorkflow), "UNDO_APPLIED",
               JsonValue(control({{"from_version", JsonValue(std::int64_t{v})},
                                  {"to_version", JsonValue(std::int64_t{v - 1})}})));
        append("design_control", std::string(kWorkflow), "REDO_APPLIED",
               JsonValue(control({{"from_version", JsonValue(std::int64_t{v - 1})},
                                  {"to_version", JsonValue(std::int64_t{v})}})));
      }
    }
    // The value itself is not used; only success or failure is checked below.
    return true;
  });
  if (!filled) fail(filled.error().display());
}

void time_routes(const std::string& dir, long reps) {
  SqliteStore store = open_store(dir);
  const DesignRouteServices services{
      .store = &store, .rules = sqlite_design_store_rules(), .now_ms = [] { return kTs; }, .new_uuid = uuid_v4};
  const JsonValue principal = parse_json(R"({"sub":"alice"})").value();
  // Counts on across calls so that each timed upsert carries a new label, starting at "L1000000"
  // on node "n0" (1000000 is a multiple of 64).
  long changes = 0;
  auto call = [&](std::string_view tail, std::string_view body) {
    // The "wf" in this path has to stay equal to kWorkflow, or the routes would address another
    // design than the filled one.
    const DesignPath path = workflow_design_route("/api/workflow/design/wf/" + std::string(tail)).value();
    DesignAnswer answer =
        workflow_design_answer(services, principal, path, body, [](std::string_view) { return true; });
    // Any answer but 200 ends the program, so a refused request can't pass as a fast one.
    if (answer.status != 200) fail(std::string(tail) + ": " + compact_json(answer.body));
    // The dispatcher sends the compact text: part of the work.
    return compact_json(answer.body).size();
  };
  // Divides the time of the whole loop by `reps`, which must therefore be at least 1. The loop's
  // own overhead is included.
  auto mean_ns = [&](auto&& operation) {
    const auto start = Clock::now();
    for (long i = 0; i < reps; ++i) operation();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(reps);
  };
  // Both reads are timed before the upserts, which add `reps` versions and would lengthen the
  // history being read.
  const double graph = mean_ns([&] { call("graph", ""); });
  const double history = mean_ns([&] { call("history", ""); });
  const double change = mean_ns([&] { call("nodes", node_body(1'000'000 + changes++)); });
  // One operation is two requests, and the figure is their sum. The redo restores what the undo
  // took back, so each repetition starts from the same version.
  const double undo_redo = mean_ns([&] {
    call("undo", R"({"designer_id":"alice"})");
    call("redo", R"({"designer_id":"alice"})");
  });
  // The newline is a separate ordinary literal, since a raw string would print the backslash and
  // the n.
  std::printf(R"({"graph": %.1f, "history": %.1f, "change": %.1f, "undo_redo": %.1f})" "\n", graph, history,
              change, undo_redo);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: design_routes_bench fill|time DIR N");
  const std::string mode = argv[1];
  // Text that is not a number becomes 0, with which `fill` appends nothing.
  const long n = std::strtol(argv[3], nullptr, 10);
  if (mode == "fill") {
    fill(argv[2], n);
  } else if (mode == "time") {
    time_routes(argv[2], n);
  } else {
    fail("unknown mode " + mode);
  }
  return 0;
}
