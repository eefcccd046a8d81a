// The design routes end to end, one suite run on both stores (a SQLite store
// in a temporary file, a random schema of the PostgreSQL test server): check
// order, the records and rows a change writes, undo and redo, branch drops,
// refusals, and changes that overlap in time.
#include "api/design/design_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/design/design_effect.h"
#include "json/json_writer.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/test_support.h"
#include "store/store_testing.h"
#include "workflow/design/design_events.h"
#include "workflow/design/design_history.h"
#include "workflow/design/design_testing.h"

namespace marnivole {
namespace design_routes_test {

using testing::json;

// Ends in a slash because call() joins the tail straight onto it.
constexpr std::string_view kBase = "/api/workflow/design/wf1/";

// The store of one test, with what the tests read behind its back.
class DesignTestStore {
 public:
  // The fixture deletes the store through a pointer to this base, so the destructor has to be
  // virtual.
  virtual ~DesignTestStore() = default;
  // The reference is good for as long as this object, since both kinds hold their store as a
  // member.
  virtual DatabaseStore& store() = 0;
  // The rows of wf1 in a table of the store.
  virtual std::int64_t rows(std::string_view table) = 0;
  // Makes every read of the event log fail.
  virtual void drop_event_table() = 0;
};

class SqliteDesignStore final : public DesignTestStore {
 public:
  SqliteDesignStore() : store_(SqliteStore::open(dir_.file("store.db")).value()) {}
  DatabaseStore& store() override { return store_; }
  // The table name is joined into the SQL because a name cannot be a bound parameter; the tests
  // pass fixed names of their own.
  std::int64_t rows(std::string_view table) override {
    return connection()->query_required_int64("SELECT COUNT(*) FROM " + std::string(table) +
                                              " WHERE workflow_id = 'wf1'").value();
  }
  // The store under test stays open and is not told of the drop, so the failure shows at its next
  // read. A failed ASSERT leaves only this function, and the calling test goes on.
  void drop_event_table() override { ASSERT_TRUE(connection()->execute_batch("DROP TABLE entity_events")); }

 private:
  // Each call opens another connection to the store's file, so the checks do not go through the
  // store under test.
  std::unique_ptr<SqliteConnection> connection() { return configured_connection(dir_.file("store.db")).value(); }

  // Declared before store_, so the directory exists before the store opens its file and goes only
  // after the store is gone.
  testing::TempDir dir_;
  SqliteStore store_;
};

// Gives each test a schema of its own, so tests on the shared server do not see each other's rows.
// Checks go through the schema's admin connection and not through the store.
class PostgresDesignStore final : public DesignTestStore {
 public:
  PostgresDesignStore() : store_(PostgresStore::from_dsn(schema_.dsn(), schema_.name()).value()) {
    // The tables are created here, before a test first uses the store. EXPECT is used because the
    // ASSERT macros return from the function, which a constructor does not allow.
    auto created = store_.ensure_schema();
    EXPECT_TRUE(created.has_value()) << created.error().display();
  }
  DatabaseStore& store() override { return store_; }
  std::int64_t rows(std::string_view table) override {
    return pg_testing::scalar(schema_.admin(),
                              "SELECT COUNT(*) FROM " + schema_.table(table) + " WHERE workflow_id = 'wf1'");
  }
  void drop_event_table() override { pg_testing::must(schema_.admin(), "DROP TABLE " + schema_.table("entity_events")); }

 private:
  // Declared before store_, which needs its DSN and name to be built and must not outlive the
  // schema.
  pg_testing::TestSchema schema_;
  PostgresStore store_;
};

// Runs each test on a fresh store of either backend. principal, allowed, ts_ms and uuids stand in
// for the caller, the capability check, the clock and the random source, and a test may change
// them between calls; checks records the capabilities asked for through call().
class DesignRoutesTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == DatabaseBackend::kSqlite) {
      backend = std::make_unique<SqliteDesignStore>();
    } else {
      // Without a test DSN the PostgreSQL runs fail; they are not skipped. A fatal failure in
      // SetUp keeps the test body from running, so backend is not used while it is null.
      ASSERT_FALSE(pg_testing::test_dsn().empty());
      backend = std::make_unique<PostgresDesignStore>();
    }
    // Starts from the backend's own rules. One test below replaces branch_drop to try both values
    // on either store.
    rules = design_store_rules(GetParam());
  }

  DatabaseStore& store() { return backend->store(); }

  // The two functions read the fixture when they are called, so a later change of ts_ms is seen.
  // The rules are copied, so a test that changes them has to call services() again.
  DesignRouteServices services() {
    return DesignRouteServices{
        .store = &store(),
        .rules = rules,
        .now_ms = [this] { return ts_ms.load(); },
        .new_uuid = [this] {
          // The threads of the concurrent test draw from the same generator, so each draw takes
          // the lock.
          std::lock_guard<std::mutex> hold(uuid_lock);
          return uuids();
        },
    };
  }

  // One request on a design path; `allowed` decides each capability check.
  DesignAnswer call(std::string_view tail, std::string_view body = "") {
    // The path goes through the real route parser. A tail it refuses is reported and answered with
    // an empty DesignAnswer, because there is no path to go on with.
    std::optional<DesignPath> path = workflow_design_route(std::string(kBase) + std::string(tail));
    EXPECT_TRUE(path.has_value()) << tail;
    if (!path) return {};
    // The check is recorded before it is decided, so `allowed` sees a count that includes it: 1
    // for the first check after checks was cleared.
    auto check = [this](std::string_view capability) {
      checks.emplace_back(capability);
      return allowed(capability, checks.size());
    };
    return workflow_design_answer(services(), principal, *path, body, check);
  }

  // The id and the designer are put into the JSON text without escaping, so they must hold no
  // quotes or backslashes.
  DesignAnswer add_node(std::string_view id, std::string_view designer = "alice") {
    return call("nodes", R"({"designer_id":")" + std::string(designer) + R"(","label":"L)" + std::string(id) +
                             R"(","node_id":")" + std::string(id) + R"("})");
  }
  DesignAnswer undo() { return call("undo", R"({"designer_id":"alice"})"); }
  DesignAnswer redo() { return call("redo", R"({"designer_id":"alice"})"); }

  // Reads the raw records straight from the store. after_seq 0 starts at the beginning, as the
  // first record has seq 1. A failed read is reported and gives an empty list.
  std::vector<RawEntityEvent> stream(std::string_view workflow_id = "wf1") {
    auto events = store().run(store_op::ExclusiveRawReplay{
        .namespace_name = design_namespace(workflow_id), .after_seq = 0, .limit = kDesignReplayWhole});
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<RawEntityEvent>{};
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const RawEntityEvent& event : stream()) out.push_back(event.op);
    return out;
  }
  JsonValue payload(const RawEntityEvent& event) { return json(event.payload_json); }

  // Folds the stream afresh with the same function and arguments as the routes, so the result can
  // be compared with a route's body.
  JsonObject history() {
    auto events = read_design_events(store(), "wf1");
    EXPECT_TRUE(events.has_value());
    return workflow_design_history_value("wf1", *events, "ready").value();
  }

  std::int64_t rows(std::string_view table) { return backend->rows(table); }

  std::unique_ptr<DesignTestStore> backend;
  DesignStoreRules rules;
  JsonValue principal = json(R"({"sub":"alice"})");
  // The second argument is the number of the check, counted from 1, which lets a test refuse just
  // one of several.
  std::function<bool(std::string_view, std::size_t)> allowed = [](std::string_view, std::size_t) { return true; };
  std::vector<std::string> checks;
  // Atomic because the threads of the concurrent test read it through the clock function.
  std::atomic<std::int64_t> ts_ms{1'700'000'000'123};
  std::mutex uuid_lock;
  testing::CountingUuids uuids;
};

// The key must be present and hold an integer: the pointer that find gives is used without a
// check.
std::int64_t integer(const JsonValue& value, std::string_view key) { return value.find(key)->get_i64().value(); }

// Status and compact body: members compared in order.
std::string shown(const DesignAnswer& answer) {
  return std::to_string(answer.status) + " " + compact_json(answer.body);
}
// Builds the expected refusal with design_error, so only the status, code and message have to be
// spelled out.
std::string shown_error(std::uint16_t status, std::string_view code, std::string message) {
  return shown(design_error(status, code, std::move(message)));
}

// Follows one change through all it writes: two stream records, a delta and the projection, but no
// snapshot at version 1.
TEST_P(DesignRoutesTest, FirstNodeWritesEventCommitDeltaAndProjection) {
  // " Alice " matches the subject "alice" once trimmed and folded. What is answered and recorded
  // is "Alice", trimmed but with its case kept.
  DesignAnswer answer = call("nodes", R"({"designer_id":" Alice ","label":"Start","node_id":"a"})");
  ASSERT_EQ(answer.status, 200) << compact_json(answer.body);
  // The answer's seq 1 is that of the node's own record. The commit record comes after it as seq 2
  // and points back with "target_seq":1.
  EXPECT_EQ(compact_json(answer.body),
            R"({"workflow_id":"wf1","namespace":"wf_design:wf1","node_id":"a","designer_id":"Alice",)"
            R"("deleted":false,"version":1,"seq":1,"can_undo":true,"can_redo":false})");
  EXPECT_EQ(checks, std::vector<std::string>{"workflow.design.write"});

  std::vector<RawEntityEvent> events = stream();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].entity_kind, "node");
  EXPECT_EQ(events[0].entity_id, "a");
  EXPECT_EQ(events[0].op, "ADD");
  EXPECT_EQ(events[1].entity_kind, "design_control");
  EXPECT_EQ(events[1].entity_id, "wf1");
  EXPECT_EQ(events[1].op, "MUTATION_COMMITTED");
  EXPECT_EQ(events[1].payload_json,
            R"({"designer_id":"Alice","source":"rest","ts_ms":1700000000123,"action":"node_upsert",)"
            R"("entity_id":"a","version":1,"prev_version":0,"target_seq":1})");
  // Event ids are fresh version-4 UUIDs, hyphenated lower case.
  EXPECT_EQ(events[1].event_id.size(), 36u);
  EXPECT_NE(events[0].event_id, events[1].event_id);

  auto delta = store().run(store_op::GetWorkflowDesignDelta{.workflow_id = "wf1", .version = 1, .schema_version = 1});
  ASSERT_TRUE(delta.has_value() && delta->has_value());
  EXPECT_EQ((*delta)->prev_version, 0);
  EXPECT_EQ((*delta)->target_seq, 1);
  // The two halves lead from version 0 to 1 and back: forward puts in the node with the very
  // payload of its record, inverse deletes it by id.
  JsonValue forward = json((*delta)->forward_json);
  JsonValue inverse = json((*delta)->inverse_json);
  ASSERT_EQ(forward.find("upsert_nodes")->as_array().size(), 1u);
  EXPECT_EQ(compact_json(forward.find("upsert_nodes")->as_array()[0]), compact_json(payload(events[0])));
  EXPECT_EQ(compact_json(*inverse.find("delete_node_ids")), R"(["a"])");
  EXPECT_EQ(rows("workflow_design_snapshots"), 0);

  auto projection = store().run(store_op::GetNamedProjection{.namespace_name = "workflow_design", .key = "wf1"});
  ASSERT_TRUE(projection.has_value() && projection->has_value());
  EXPECT_EQ((*projection)->materialization_status, "native_event_only");
  // The numbers differ by the commit record: the stream ends at seq 2, while version 1 points at
  // the node's record, seq 1.
  EXPECT_EQ((*projection)->last_authoritative_seq, 2);
  EXPECT_EQ((*projection)->last_materialized_seq, 1);
  EXPECT_EQ(integer(JsonValue((*projection)->payload), "current_version"), 1);

  DesignAnswer graph = call("graph?refresh=true");
  ASSERT_EQ(graph.status, 200);
  EXPECT_EQ(integer(graph.body, "current_version"), 1);
  EXPECT_EQ(compact_json(graph.body.find("nodes")->as_array()[0]), compact_json(payload(events[0])));
}

TEST_P(DesignRoutesTest, SnapshotAtEveryFiftiethVersionOnly) {
  std::int64_t seq_of_50 = 0;
  // Going one version past fifty shows that 51 brings no second snapshot.
  for (int i = 1; i <= 51; ++i) {
    DesignAnswer answer = add_node("n" + std::to_string(i));
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(integer(answer.body, "version"), i);
    // A change adds a commit record after its node record, so seq runs ahead of the version and is
    // taken from the answer.
    if (i == 50) seq_of_50 = integer(answer.body, "seq");
  }
  EXPECT_EQ(rows("workflow_design_version_deltas"), 51);
  EXPECT_EQ(rows("workflow_design_snapshots"), 1);
  auto snapshot =
      store().run(store_op::GetWorkflowDesignSnapshot{.workflow_id = "wf1", .max_version = 1000, .schema_version = 1});
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
  // The limit of 1000 lies far above the tip at 51, so the read finds the newest snapshot there
  // is, that of version 50.
  EXPECT_EQ((*snapshot)->version, 50);
  EXPECT_EQ((*snapshot)->seq, seq_of_50);
  JsonValue graph = json((*snapshot)->payload_json);
  // The payload is the whole graph as of version 50, so n51 is not in it.
  EXPECT_EQ(graph.find("nodes")->as_array().size(), 50u);
  EXPECT_EQ(compact_json(*graph.find("edges")), "[]");
}

TEST_P(DesignRoutesTest, UndoAndRedoMoveTheCurrentVersionOrAnswerNoop) {
  ASSERT_EQ(add_node("a").status, 200);
  // Kept because the undo from version 3 lands on b's version 2, and the undo record must point at
  // this seq.
  const std::int64_t seq_b = integer(add_node("b").body, "seq");
  ASSERT_EQ(add_node("c").status, 200);

  DesignAnswer undone = undo();
  ASSERT_EQ(undone.status, 200);
  EXPECT_EQ(integer(undone.body, "current_version"), 2);
  EXPECT_EQ(compact_json(*undone.body.find("status")), R"("ok")");
  const JsonObject& moved = undone.body.as_object();
  EXPECT_EQ(moved.member_at(moved.size() - 1).key, "status");  // appended last
  RawEntityEvent last = stream().back();
  EXPECT_EQ(last.op, "UNDO_APPLIED");
  EXPECT_EQ(last.payload_json, R"({"designer_id":"alice","source":"rest","ts_ms":1700000000123,)"
                               R"("from_version":3,"to_version":2,"target_seq":)" +
                                   std::to_string(seq_b) + "}");

  DesignAnswer redone = redo();
  ASSERT_EQ(redone.status, 200);
  EXPECT_EQ(integer(redone.body, "current_version"), 3);
  EXPECT_EQ(stream().back().op, "REDO_APPLIED");

  // Redo at the end of the active lineage: the history as read, "noop".
  const std::size_t before = stream().size();
  // The new member goes in last, so comparing the text, which heeds member order, also checks
  // where the route puts "status".
  JsonObject expected = history();
  expected.insert_or_assign("status", JsonValue("noop"));
  EXPECT_EQ(shown(redo()), shown(DesignAnswer{.status = 200, .body = JsonValue(expected)}));
  // A noop adds no record to the stream.
  EXPECT_EQ(stream().size(), before);

  // The undos go from 3 to 2, 1 and 0: the first expects 2 - 0 = 2, the last 2 - 2 = 0.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(integer(undo().body, "current_version"), 2 - i);
  // Version 0 is the empty design and has nothing before it, so a fourth undo is a noop that still
  // leaves redo open.
  DesignAnswer at_zero = undo();
  EXPECT_EQ(compact_json(*at_zero.body.find("status")), R"("noop")");
  EXPECT_EQ(at_zero.body.find("can_redo")->as_bool(), true);
  // Three records for the three undos that moved, none for the fourth.
  EXPECT_EQ(stream().size(), before + 3);
  // Undo and redo write no delta rows.
  EXPECT_EQ(rows("workflow_design_version_deltas"), 3);
}

// After two undos from 5 to 3 a change drops 4 and 5 and takes version 6.
TEST_P(DesignRoutesTest, ChangeBehindTheTipDropsTheBranchFirst) {
  // The leading 0 lines the list up with the versions, so that seqs[4] is the seq of version 4.
  std::vector<std::int64_t> seqs{0};
  for (int i = 1; i <= 5; ++i) seqs.push_back(integer(add_node("n" + std::to_string(i)).body, "seq"));
  undo();
  undo();
  // A new time before the change, so the drop and the commit can be seen to carry the time of the
  // same request.
  ts_ms = 1'700'000'999'000;
  const std::size_t before = stream().size();
  DesignAnswer answer = add_node("x");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(integer(answer.body, "version"), 6);
  std::vector<RawEntityEvent> events = stream();
  // One request writes three records here: the drop, the node and the commit, in that order.
  ASSERT_EQ(events.size(), before + 3);
  EXPECT_EQ(events[before].op, "BRANCH_DROPPED");
  EXPECT_EQ(events[before].payload_json,
            R"({"designer_id":"alice","source":"rest","ts_ms":1700000999000,"drop_from_version":4,)"
            R"("drop_to_version":5,"drop_from_seq":)" +
                std::to_string(seqs[4]) + R"(,"drop_to_seq":)" + std::to_string(seqs[5]) + "}");
  EXPECT_EQ(events[before + 1].op, "ADD");
  // The seq in the answer is that of the node's record, not of the drop before it or the commit
  // after it.
  EXPECT_EQ(integer(answer.body, "seq"), events[before + 1].seq);
  JsonValue commit = payload(events[before + 2]);
  // Dropped numbers are not given out again: 4 and 5 stay used, so the new version is 6. Its
  // prev_version is 3, where the undos had stopped, and not 5.
  EXPECT_EQ(integer(commit, "version"), 6);
  EXPECT_EQ(integer(commit, "prev_version"), 3);
  EXPECT_EQ(integer(commit, "ts_ms"), 1'700'000'999'000);

  // The fold must get the dropped range back from the drop record alone, with the same versions
  // and seqs.
  JsonObject after = history();
  EXPECT_EQ(integer(JsonValue(after), "active_tip_version"), 6);
  EXPECT_EQ(compact_json(*after.find("dropped_ranges")),
            R"([{"start_version":4,"end_version":5,"start_seq":)" + std::to_string(seqs[4]) +
                R"(,"end_seq":)" + std::to_string(seqs[5]) + "}]");
}

// An earlier drop left a gap: the active lineage reads 0, 1, 4, 5 and the
// current version is 1. The backends differ in drop_from_version only.
TEST_P(DesignRoutesTest, BranchDropValuesAcrossAGapByBackendRule) {
  struct Case {
    BranchDropRule rule;
    std::int64_t drop_from_version;
  };
  // Both rules are tried on either store, whatever its own rule is. With 0, 1, 4, 5 active and 1
  // current, kListedAboveCurrent starts at the first listed version above 1, which is 4, and
  // kCurrentToTip at 1 + 1 = 2, a version no longer listed.
  for (Case c : {Case{BranchDropRule::kListedAboveCurrent, 4}, Case{BranchDropRule::kCurrentToTip, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    // Both rules run on the same store, so each gets a workflow of its own and starts from an
    // empty stream.
    std::string wf = "gap" + std::to_string(static_cast<int>(c.rule));
    rules = design_store_rules(GetParam());
    rules.branch_drop = c.rule;
    // call() is tied to wf1, so this builds its own path. It asks for services() on each use and
    // so picks up the rule set above.
    auto on = [&](std::string_view tail, std::string_view body) {
      DesignPath path = workflow_design_route("/api/workflow/design/" + wf + "/" + std::string(tail)).value();
      return workflow_design_answer(services(), principal, path, body, [](std::string_view) { return true; });
    };
    auto node = [&](std::string_view id) {
      return on("nodes", R"({"designer_id":"alice","label":"L","node_id":")" + std::string(id) + R"("})");
    };
    const std::string actor = R"({"designer_id":"alice"})";
    // a, b and c take versions 1 to 3, and two undos go back to 1. Then d drops 2 and 3 and
    // becomes 4, and e becomes 5. The next two undos go from 5 to 4 and from 4 straight to 1,
    // because 2 and 3 have left the lineage.
    node("a");
    node("b");
    node("c");
    on("undo", actor);
    on("undo", actor);
    ASSERT_EQ(integer(node("d").body, "version"), 4);  // drops 2..3
    const std::int64_t seq5 = integer(node("e").body, "seq");
    on("undo", actor);
    ASSERT_EQ(integer(on("undo", actor).body, "current_version"), 1);
    std::vector<RawEntityEvent> before_change = stream(wf);
    const JsonValue versions = *on("history", "").body.find("versions");
    // Makes sure the gap is there before the rule is tried. The text would also match version 20,
    // but the numbers here stop at 5.
    ASSERT_EQ(compact_json(versions).find(R"("version":2)"), std::string::npos);
    // Index 2 is version 4, since the list reads 0, 1, 4, 5.
    const std::int64_t seq4 = integer(versions.as_array()[2], "seq");

    DesignAnswer answer = node("f");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(integer(answer.body, "version"), 6);
    // The old length is the index of the first record the change added, which must be the drop.
    RawEntityEvent drop = stream(wf)[before_change.size()];
    ASSERT_EQ(drop.op, "BRANCH_DROPPED");
    JsonValue values = payload(drop);
    EXPECT_EQ(integer(values, "drop_from_version"), c.drop_from_version);
    EXPECT_EQ(integer(values, "drop_to_version"), 5);
    // The seqs do not depend on the rule: the range starts at version 4's record even where its
    // version is given as 2.
    EXPECT_EQ(integer(values, "drop_from_seq"), seq4);
    EXPECT_EQ(integer(values, "drop_to_seq"), seq5);
  }
}

TEST_P(DesignRoutesTest, RefusedChangesWriteNothing) {
  ASSERT_EQ(add_node("a").status, 200);
  const std::size_t before = stream().size();
  struct Case {
    std::string tail;
    std::string body;
    DesignAnswer expected;
  };
  // Refusals made inside the change's transaction carry "transaction aborted: " and the inner
  // error as text under an outer code: 404 for an unknown id, 409 for a missing src, dst or label.
  // Those made before it, for the body or the designer, have their own code and plain message.
  const Case cases[] = {
      {"nodes/zz", R"({"designer_id":"alice"})",
       design_error(404, "MARNIVOLE_DESIGN_ENTITY_NOT_FOUND",
                    R"(transaction aborted: {"code":"MARNIVOLE_NODE_NOT_FOUND","message":"Unknown node_id: zz"})")},
      {"edges/e9", R"({"designer_id":"alice"})",
       design_error(404, "MARNIVOLE_DESIGN_ENTITY_NOT_FOUND",
                    R"(transaction aborted: {"code":"MARNIVOLE_EDGE_NOT_FOUND","message":"Unknown edge_id: e9"})")},
      {"edges", R"({"designer_id":"alice","dst":"a"})",
       design_error(409, "MARNIVOLE_WORKFLOW_DESIGN_CONFLICT",
                    R"(transaction aborted: {"code":"MARNIVOLE_INVALID_REQUEST","message":"src and dst are required"})")},
      {"nodes", R"({"designer_id":"alice","label":" \t"})",
       design_error(409, "MARNIVOLE_WORKFLOW_DESIGN_CONFLICT",
                    R"(transaction aborted: {"code":"MARNIVOLE_INVALID_REQUEST","message":"label is required"})")},
      {"nodes/a", "", design_error(422, "MARNIVOLE_INVALID_REQUEST", "")},
      {"undo", R"({"designer_id":42})", design_error(422, "MARNIVOLE_INVALID_REQUEST", "designer_id is required")},
      {"redo", R"({"designer_id":" \u2003 "})",
       design_error(422, "MARNIVOLE_INVALID_REQUEST", "designer_id is required")},
      {"nodes", R"([{"designer_id":"alice"}])",
       design_error(422, "MARNIVOLE_INVALID_REQUEST", "designer_id is required")},
      {"edges/e1", R"({"designer_id":"bob"})",
       design_error(403, "MARNIVOLE_DESIGNER_SUBJECT_MISMATCH", "designer_id must match authenticated subject")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail + " " + c.body);
    DesignAnswer answer = call(c.tail, c.body);
    EXPECT_EQ(answer.status, c.expected.status);
    EXPECT_EQ(design_error_code(answer), design_error_code(c.expected));
    // The JSON reader's own text for the empty body.
    if (!c.body.empty()) {
      EXPECT_EQ(shown(answer), shown(c.expected));
    }
  }
  // Counted after all the rows, so a record left by any refused change would show. The single
  // delta is that of node a.
  EXPECT_EQ(stream().size(), before);
  EXPECT_EQ(rows("workflow_design_version_deltas"), 1);
}

TEST_P(DesignRoutesTest, CapabilityChecksComeFirstAndHistoryChecksTwice) {
  // This caller may inspect but not write.
  allowed = [](std::string_view capability, std::size_t) { return capability == "workflow.design.inspect"; };
  // The body is not JSON, yet the answer is 403 and not 422, because the capability is checked
  // first.
  EXPECT_EQ(shown(call("nodes/a", "not json")),
            shown_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                         "Workflow design action requires workflow.design.write capability"));
  EXPECT_EQ(shown(call("undo")), shown_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                                       "Workflow design action requires workflow.design.write capability"));
  EXPECT_EQ(checks.size(), 2u);

  checks.clear();
  EXPECT_EQ(call("graph").status, 200);
  EXPECT_EQ(checks.size(), 1u);
  checks.clear();
  EXPECT_EQ(call("history").status, 200);
  EXPECT_EQ(checks, (std::vector<std::string>{"workflow.design.inspect", "workflow.design.inspect"}));

  // Refused at the second check only.
  allowed = [](std::string_view, std::size_t nth) { return nth == 1; };
  // `allowed` goes by the number of checks on record. Without the clearing, the next call would
  // start at the third check and be refused by the first step instead of the second.
  checks.clear();
  // The wording tells which check refused: "Inspecting workflow design" belongs to the second one,
  // in history_answer.
  EXPECT_EQ(shown(call("history")),
            shown_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                         "Inspecting workflow design requires workflow.design.inspect capability"));
  allowed = [](std::string_view, std::size_t) { return false; };
  EXPECT_EQ(shown(call("graph")), shown_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                                        "Workflow design action requires workflow.design.inspect capability"));
}

TEST_P(DesignRoutesTest, AnonymousCallerMayNameAnyDesigner) {
  // With no subject the designer is not compared. Under the fixture's usual principal, alice, the
  // name Bob would be refused with 403.
  principal = json("{}");
  DesignAnswer answer = add_node("a", "Bob");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(compact_json(*answer.body.find("designer_id")), R"("Bob")");
}

// Every route answers 500 while the stream is one the fold refuses; the
// store read comes before the body.
TEST_P(DesignRoutesTest, RefusedStreamAndFailedReadAnswer500) {
  // The record moves to version 7, which was never committed, so the fold of this stream fails.
  ASSERT_TRUE(store().run(store_op::RawAppend{"wf_design:wf1", "r1", "design_control", "wf1", "REDO_APPLIED",
                                            R"({"to_version":7})"}));
  const std::string invalid = shown_error(500, "MARNIVOLE_WORKFLOW_DESIGN_HISTORY_INVALID",
                                            "Workflow design history missing committed version=7");
  EXPECT_EQ(shown(call("graph")), invalid);
  EXPECT_EQ(shown(call("history")), invalid);
  EXPECT_EQ(shown(add_node("a")), invalid);
  EXPECT_EQ(shown(undo()), invalid);
  // The refused changes added nothing: only the record put in above is there.
  EXPECT_EQ(stream().size(), 1u);

  // From here the read itself fails, so the code changes from the history error to the store error
  // although the status stays 500.
  backend->drop_event_table();
  for (std::string_view tail : {"graph", "history", "nodes"}) {
    DesignAnswer failed = call(tail, "not json");
    EXPECT_EQ(failed.status, 500) << tail;
    EXPECT_EQ(design_error_code(failed), "MARNIVOLE_STORE_ERROR") << tail;
  }
}

TEST_P(DesignRoutesTest, HistoryReadRewritesTheProjectionAndGraphReadWritesNothing) {
  ASSERT_EQ(add_node("a").status, 200);
  const store_op::GetNamedProjection get{.namespace_name = "workflow_design", .key = "wf1"};
  // Adding the node has already written the projection, so it is cleared first. Otherwise the last
  // check would pass even if the history read wrote nothing.
  ASSERT_TRUE(store().run(store_op::ClearNamedProjection{.namespace_name = "workflow_design", .key = "wf1"}));
  ASSERT_EQ(call("graph").status, 200);
  EXPECT_FALSE(store().run(get)->has_value());
  DesignAnswer read = call("history");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(shown(read), shown(DesignAnswer{.status = 200, .body = JsonValue(history())}));
  EXPECT_TRUE(store().run(get)->has_value());
}

// A stored payload that is not JSON reads as null: a control record with one
// reaches the timeline with only the members the fold sets.
TEST_P(DesignRoutesTest, PayloadTextThatIsNotJsonReadsAsNull) {
  ASSERT_TRUE(store().run(store_op::RawAppend{"wf_design:wf1", "x1", "design_control", "wf1", "NOTE", "{not json"}));
  DesignAnswer read = call("history");
  ASSERT_EQ(read.status, 200);
  // designer_id and ts_ms appear although the payload gives neither: the fold fills in an empty
  // text and 0.
  EXPECT_EQ(compact_json(*read.body.find("timeline")), R"([{"seq":1,"op":"NOTE","designer_id":"","ts_ms":0}])");
  // A record like this one does not keep later changes from being made.
  EXPECT_EQ(add_node("a").status, 200);
}

// A change decided from a stream that another change has since extended
// reads the stream again inside its transaction and takes the next version.
TEST_P(DesignRoutesTest, StaleChangeCatchesUpInsideItsTransaction) {
  // Does what change_answer does up to the call of run_design_change, so that another change can
  // be put in between the read and the write.
  auto prepared = [&](std::string id) {
    std::vector<EntityEventEnvelope> events = read_design_events(store(), "wf1").value();
    JsonObject pre = workflow_design_history_value("wf1", events, "ready").value();
    return DesignChangeRequest{
        .workflow_id = "wf1",
        .route = testing::route(DesignTarget::kNodes),
        .input = json(R"({"designer_id":"alice","label":"L","node_id":")" + id + R"("})"),
        .designer_id = "alice",
        .events = std::move(events),
        .history = std::move(pre),
        .ts_ms = 5,
    };
  };
  // Holds an empty stream and the history of version 0, while the add_node that follows commits
  // version 1.
  DesignChangeRequest stale = prepared("b");
  ASSERT_EQ(add_node("a").status, 200);
  DesignAnswer answer = run_design_change(store(), rules, std::move(stale), uuids);
  ASSERT_EQ(answer.status, 200) << compact_json(answer.body);
  EXPECT_EQ(integer(answer.body, "version"), 2);
  JsonValue commit = payload(stream().back());
  // The commit follows version 1, which was not in the events the request was built from.
  EXPECT_EQ(integer(commit, "prev_version"), 1);
  EXPECT_EQ(call("graph").body.find("nodes")->as_array().size(), 2u);  // applied on top of a

  // A stream that turned unreadable meanwhile aborts the change: 409.
  DesignChangeRequest doomed = prepared("c");
  // Version 9 was never committed, so the stream stops folding after doomed has read it in good
  // order.
  ASSERT_TRUE(store().run(store_op::RawAppend{"wf_design:wf1", "r9", "design_control", "wf1", "REDO_APPLIED",
                                            R"({"to_version":9})"}));
  // When the route meets such a stream before the change starts, it answers 500. Found inside the
  // transaction, the same error aborts the change and is answered as a conflict.
  EXPECT_EQ(shown(run_design_change(store(), rules, std::move(doomed), uuids)),
            shown_error(409, "MARNIVOLE_WORKFLOW_DESIGN_CONFLICT",
                         "transaction aborted: Workflow design history missing committed version=9"));
}

// Eight writers (eight connections on PostgreSQL), started together, change
// one design: consecutive versions, one commit record each, and a stream
// that folds. Without the mend (and on PostgreSQL without the design lock)
// changes take the same version.
TEST_P(DesignRoutesTest, ConcurrentChangesOfOneDesignTakeDistinctVersions) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::mutex lock;
  std::vector<std::int64_t> versions;
  std::vector<std::thread> threads;
  std::barrier start(kThreads);
  // One services object serves all the threads, which only read it; its clock is atomic and its id
  // source takes a lock.
  const DesignRouteServices shared = services();
  const DesignPath path = workflow_design_route("/api/workflow/design/wf1/nodes").value();
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The rest is taken by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Only a thread's first change waits, so the eight set off together and then run freely
        // against each other.
        if (i == 0) start.arrive_and_wait();
        const std::string body = R"({"designer_id":"alice","label":"L","node_id":"t)" + std::to_string(t) + "-" +
                                 std::to_string(i) + R"("})";
        // Goes to the route directly, because call() adds to checks without a lock.
        DesignAnswer answer = workflow_design_answer(shared, principal, path, body, [](std::string_view) { return true; });
        std::lock_guard<std::mutex> hold(lock);
        // A refusal is stored as its negated status, so a -409 would become the least element and
        // fail the check for 1 below.
        versions.push_back(answer.status == 200 ? integer(answer.body, "version") : -answer.status);
      }
    });
  }
  // After the joins no thread writes any more, so versions can be read without the lock.
  for (std::thread& thread : threads) thread.join();
  std::set<std::int64_t> distinct(versions.begin(), versions.end());
  // 8 * 4 = 32 distinct numbers with 1 as the least and 32 as the greatest leave no gap and no
  // refusal.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
  std::vector<std::string> written = ops();
  EXPECT_EQ(std::count(written.begin(), written.end(), "MUTATION_COMMITTED"), kThreads * kEach);
  JsonObject after = history();
  EXPECT_EQ(integer(JsonValue(after), "current_version"), kThreads * kEach);
  // Each node id is used once, so 32 nodes mean that no change lost another's.
  EXPECT_EQ(call("graph").body.find("nodes")->as_array().size(), static_cast<std::size_t>(kThreads * kEach));
}

// The dispatcher's form: the request's principal and body, a JSON answer.
TEST_P(DesignRoutesTest, EffectAnswersTheRouteAsJson) {
  // The principal comes from the request here, so bob may name himself although the fixture's
  // principal is alice.
  ApiEffectRequest request{.method = "POST",
                           .path = "/api/workflow/design/wf1/nodes?x=1",
                           .body = R"({"designer_id":"bob","label":"A"})",
                           .principal = json(R"({"sub":"bob"})")};
  const DesignPath path = workflow_design_route(request.path).value();
  auto allow = [](std::string_view) { return true; };
  ApiEffectResponse added = workflow_design_effect(services(), request, path, allow);
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.content_type, "application/json");
  // The body gives no node_id, so one is generated, and the comparison stops where it starts.
  EXPECT_EQ(added.body.substr(0, 60), R"({"workflow_id":"wf1","namespace":"wf_design:wf1","node_id":")");

  request.body = "";
  // The empty body would be a 422, but the refused capability is answered first.
  ApiEffectResponse refused = workflow_design_effect(services(), request, path, [](std::string_view) { return false; });
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN",)"
                          R"("message":"Workflow design action requires workflow.design.write capability"})");
}

// Runs every test of the suite once per store, with backend_test_name supplying the test name's
// suffix.
INSTANTIATE_TEST_SUITE_P(Stores, DesignRoutesTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace design_routes_test
}  // namespace marnivole
