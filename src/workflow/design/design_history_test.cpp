/*
 * Checks how a recorded stream of design events folds into the history view and the graph view of
 * a workflow. A test builds a stream with StreamBuilder, passes its events to
 * workflow_design_history_value or workflow_design_graph_value, and compares members or whole
 * compact JSON texts. Both views are computed afresh from the events recorded so far, so a later
 * check in a test depends on the steps before it.
 */
#include "workflow/design/design_history.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/design/design_testing.h"

namespace marnivole {
namespace design_history_test {

using testing::compact;
using testing::json;
using testing::StreamBuilder;

// Takes the value at once, so it suits streams that must fold without error; a test of a broken
// stream calls workflow_design_history_value itself to reach error().
JsonObject history_of(const StreamBuilder& stream) {
  return workflow_design_history_value("wf1", stream.events(), "ready").value();
}

// Keeps the list order, so comparing the result also checks the order. The list and each entry's
// "version" must exist, since the lookups are dereferenced unchecked.
std::vector<std::int64_t> lineage_versions(const JsonObject& history, std::string_view key) {
  std::vector<std::int64_t> versions;
  for (const JsonValue& entry : history.find(key)->as_array()) versions.push_back(*entry.find("version")->get_i64());
  return versions;
}

std::int64_t integer(const JsonObject& history, std::string_view key) { return *history.find(key)->get_i64(); }
bool boolean(const JsonObject& history, std::string_view key) { return history.find(key)->as_bool(); }

// Version 0 needs no commit: with no events the history still lists it in both version lists at
// seq 0, and current and tip both stand on it, so neither undo nor redo is possible.
TEST(DesignHistoryTest, EmptyStream) {
  StreamBuilder stream;
  EXPECT_EQ(compact(history_of(stream)),
            R"({"workflow_id":"wf1","namespace":"wf_design:wf1","current_version":0,"active_tip_version":0,)"
            R"("max_version":0,"allocated_max_version":0,"current_seq":0,"can_undo":false,"can_redo":false,)"
            R"("versions":[{"version":0,"seq":0,"created_at_ms":0}],)"
            R"("selected_versions":[{"version":0,"seq":0,"created_at_ms":0,"prev_version":0,"target_seq":0}],)"
            R"("dropped_ranges":[],"latest_seq":0,"timeline":[],"commits":{},"materialization_status":"ready"})");
  EXPECT_EQ(compact(workflow_design_graph_value("wf1", stream.events()).value()),
            R"({"workflow_id":"wf1","current_version":0,"active_tip_version":0,"can_undo":false,"can_redo":false,)"
            R"("materialization_status":"ready","nodes":[],"edges":[]})");
}

// The walk-through: three changes, two undos, a change that drops 2-3.
TEST(DesignHistoryTest, FoldWalkThrough) {
  struct Step {
    std::function<void(StreamBuilder&)> record;
    // `tip` is the end of the active lineage and may lie above `current` after an undo;
    // `allocated` is the highest version committed so far and does not fall when a branch is
    // dropped.
    std::int64_t current, tip, allocated;
    std::vector<std::int64_t> active;
    bool can_undo, can_redo;
  };
  // Undoing from 3 to 2 and then to 1 moves current alone, so the tip stays 3 and redo remains
  // possible. Dropping 2 to 3 takes the tip back to 1 and ends redo, while allocated stays 3. The
  // next commit is version 4 on top of 1, which gives the lineage 0, 1, 4.
  const Step steps[] = {
      {[](StreamBuilder&) {}, 0, 0, 0, {0}, false, false},
      {[](StreamBuilder& s) { s.commit_node(1, 0, "A"); }, 1, 1, 1, {0, 1}, true, false},
      {[](StreamBuilder& s) { s.commit_node(2, 1, "B"); }, 2, 2, 2, {0, 1, 2}, true, false},
      {[](StreamBuilder& s) { s.commit_node(3, 2, "C"); }, 3, 3, 3, {0, 1, 2, 3}, true, false},
      {[](StreamBuilder& s) { s.undo(2); }, 2, 3, 3, {0, 1, 2, 3}, true, true},
      {[](StreamBuilder& s) { s.undo(1); }, 1, 3, 3, {0, 1, 2, 3}, true, true},
      {[](StreamBuilder& s) { s.drop(2, 3, 3, 5); }, 1, 1, 3, {0, 1}, true, false},
      {[](StreamBuilder& s) { s.commit_node(4, 1, "D"); }, 4, 4, 4, {0, 1, 4}, true, false},
  };
  StreamBuilder stream;
  int row = 0;
  for (const Step& step : steps) {
    step.record(stream);
    JsonObject history = history_of(stream);
    EXPECT_EQ(integer(history, "current_version"), step.current) << row;
    EXPECT_EQ(integer(history, "active_tip_version"), step.tip) << row;
    EXPECT_EQ(integer(history, "max_version"), step.tip) << row;
    EXPECT_EQ(integer(history, "allocated_max_version"), step.allocated) << row;
    EXPECT_EQ(lineage_versions(history, "versions"), step.active) << row;
    EXPECT_EQ(boolean(history, "can_undo"), step.can_undo) << row;
    EXPECT_EQ(boolean(history, "can_redo"), step.can_redo) << row;
    ++row;
  }
  JsonObject history = history_of(stream);
  EXPECT_EQ(lineage_versions(history, "selected_versions"), (std::vector<std::int64_t>{0, 1, 4}));
  EXPECT_EQ(compact_json(*history.find("dropped_ranges")),
            R"([{"start_version":2,"end_version":3,"start_seq":3,"end_seq":5}])");
  EXPECT_EQ(compact_json(*history.find("commits")),
            R"({"1":{"version":1,"prev_version":0,"target_seq":1,"created_at_ms":0,"entity_id":null,"action":null},)"
            R"("2":{"version":2,"prev_version":1,"target_seq":3,"created_at_ms":0,"entity_id":null,"action":null},)"
            R"("3":{"version":3,"prev_version":2,"target_seq":5,"created_at_ms":0,"entity_id":null,"action":null},)"
            R"("4":{"version":4,"prev_version":1,"target_seq":10,"created_at_ms":0,"entity_id":null,"action":null}})");
  EXPECT_EQ(compact_json(*history.find("selected_versions")),
            R"([{"version":0,"seq":0,"created_at_ms":0,"prev_version":0,"target_seq":0},)"
            R"({"version":1,"seq":1,"created_at_ms":0,"prev_version":0,"target_seq":1},)"
            R"({"version":4,"seq":10,"created_at_ms":0,"prev_version":1,"target_seq":10}])");
  // A commit_node step takes two sequence numbers, the entity event and then the commit, while
  // undo and drop take one. Versions 1 to 3 use 1 to 6, the undos 7 and 8, the drop 9, and version
  // 4 uses 10 and 11. So current_seq is version 4's target_seq, 10, while latest_seq is its commit
  // event, 11.
  EXPECT_EQ(integer(history, "current_seq"), 10);
  EXPECT_EQ(integer(history, "latest_seq"), 11);
  EXPECT_EQ(history.find("timeline")->as_array().size(), 7u);

  JsonObject graph = workflow_design_graph_value("wf1", stream.events()).value();
  EXPECT_EQ(compact(graph),
            R"({"workflow_id":"wf1","current_version":4,"active_tip_version":4,"can_undo":true,"can_redo":false,)"
            R"("materialization_status":"ready","nodes":[{"id":"A","label":""},{"id":"D","label":""}],"edges":[]})");
}

// Undo down to the base: current is 0 with seq 0 and an empty graph, yet the tip stays 1, which is
// what keeps redo possible.
TEST(DesignHistoryTest, UndoToZeroCanRedo) {
  StreamBuilder stream;
  stream.commit_node(1, 0, "A");
  stream.undo(0);
  JsonObject history = history_of(stream);
  EXPECT_FALSE(boolean(history, "can_undo"));
  EXPECT_TRUE(boolean(history, "can_redo"));
  EXPECT_EQ(integer(history, "current_seq"), 0);
  EXPECT_EQ(compact(workflow_design_graph_value("wf1", stream.events()).value()),
            R"({"workflow_id":"wf1","current_version":0,"active_tip_version":1,"can_undo":false,"can_redo":true,)"
            R"("materialization_status":"ready","nodes":[],"edges":[]})");
}

TEST(DesignHistoryTest, BrokenStreamsFailBothViews) {
  struct Case {
    const char* name;
    std::function<void(StreamBuilder&)> build;
    std::string_view error;
  };
  const Case cases[] = {
      {"redo to a version never committed",
       [](StreamBuilder& s) {
         s.commit_node(1, 0, "A");
         s.redo(9);
       },
       "Workflow design history missing committed version=9"},
      {"a commit on a missing version",
       [](StreamBuilder& s) { s.commit_node(2, 1, "A"); }, "Workflow design history missing committed version=1"},
      {"a loop in the prev_version links",
       [](StreamBuilder& s) {
         // Version 1 names 2 and version 2 names 1, so the walk back from version 2 goes 2, 1, 2
         // and meets 2 again; without loop detection it would not end.
         s.commit_node(1, 2, "A");
         s.commit_node(2, 1, "B");
       },
       "Workflow design lineage loop detected at version=2"},
      {"the active lineage is reported first",
       [](StreamBuilder& s) {
         // The tip 5 leads to the missing 4, and the undo target 7 is missing as well. The
         // expected text names 4, which fixes the order in which the two lineages are checked.
         s.commit_node(5, 4, "A");
         s.undo(7);
       },
       "Workflow design history missing committed version=4"},
  };
  for (const Case& c : cases) {
    StreamBuilder stream;
    c.build(stream);
    EXPECT_EQ(workflow_design_history_value("wf1", stream.events(), "ready").error(), c.error) << c.name;
    EXPECT_EQ(workflow_design_graph_value("wf1", stream.events()).error(), c.error) << c.name;
  }
}

TEST(DesignHistoryTest, BranchDrops) {
  StreamBuilder stream;
  stream.commit_node(1, 0, "A");
  stream.commit_node(2, 1, "B");
  stream.drop(2, 1, 0, 1);                                           // end below start
  stream.control("BRANCH_DROPPED", R"({"drop_from_version":1,"drop_to_version":2,"drop_from_seq":0})");  // no end seq
  stream.control("BRANCH_DROPPED", R"({"drop_from_version":-1,"drop_to_version":2,"drop_from_seq":0,"drop_to_seq":0})");
  stream.control("BRANCH_DROPPED", "7");
  JsonObject history = history_of(stream);
  // None of the four drops counts: the reversed range, the one without an end seq, the negative
  // start and the payload that is no object are passed over, so the tip stays 2. They still appear
  // in the timeline.
  EXPECT_EQ(compact_json(*history.find("dropped_ranges")), "[]");
  EXPECT_EQ(integer(history, "active_tip_version"), 2);
  EXPECT_EQ(history.find("timeline")->as_array().size(), 6u);

  stream.drop(5, 9, 0, 0);  // counts, but does not cover the tip
  history = history_of(stream);
  EXPECT_EQ(compact_json(*history.find("dropped_ranges")),
            R"([{"start_version":5,"end_version":9,"start_seq":0,"end_seq":0}])");
  EXPECT_EQ(integer(history, "active_tip_version"), 2);

  // max_version follows the tip, not the allocated maximum.
  stream.undo(1);
  stream.drop(2, 2, 3, 4);
  history = history_of(stream);
  EXPECT_EQ(integer(history, "active_tip_version"), 1);
  EXPECT_EQ(integer(history, "max_version"), 1);
  EXPECT_EQ(integer(history, "allocated_max_version"), 2);
}

TEST(DesignHistoryTest, CommitRecords) {
  StreamBuilder stream;
  stream.commit_node(1, 0, "A");
  stream.event("node", "B", "ADD", json(R"({"id":"B"})"));
  // A second commit of version 1 replaces the first record. It has no "target_seq", so "seq" 7 is
  // taken in its place.
  stream.control("MUTATION_COMMITTED",
                 R"({"version":1,"prev_version":0,"seq":7,"ts_ms":12,"entity_id":"B","action":"node_upsert"})");
  stream.control("MUTATION_COMMITTED", R"({"version":10,"prev_version":1,"target_seq":3,"entity_id":5,"action":null})");
  // The text "3" and the fraction 1.5 are no i64 integers, so target_seq and created_at_ms read as
  // 0.
  stream.control("MUTATION_COMMITTED", R"({"version":9,"prev_version":1,"target_seq":"3","ts_ms":1.5})");
  stream.control("MUTATION_COMMITTED", R"({"version":2,"prev_version":1,"target_seq":3})");
  JsonObject history = history_of(stream);
  // The records come in numeric order, 1, 2, 9, 10, though they were committed as 1, 10, 9, 2; as
  // text, "10" would come before "2".
  EXPECT_EQ(compact_json(*history.find("commits")),
            R"({"1":{"version":1,"prev_version":0,"target_seq":7,"created_at_ms":12,"entity_id":"B","action":"node_upsert"},)"
            R"("2":{"version":2,"prev_version":1,"target_seq":3,"created_at_ms":0,"entity_id":null,"action":null},)"
            R"("9":{"version":9,"prev_version":1,"target_seq":0,"created_at_ms":0,"entity_id":null,"action":null},)"
            R"("10":{"version":10,"prev_version":1,"target_seq":3,"created_at_ms":0,"entity_id":null,"action":null}})");
  EXPECT_EQ(integer(history, "allocated_max_version"), 10);
  EXPECT_EQ(integer(history, "current_version"), 2);
  EXPECT_EQ(history.find("timeline")->as_array().size(), 5u);

  // A commit whose payload is not an object commits version 0.
  stream.control("MUTATION_COMMITTED", "null");
  history = history_of(stream);
  EXPECT_EQ(compact_json(*history.find("commits")->find("0")),
            R"({"version":0,"prev_version":0,"target_seq":0,"created_at_ms":0,"entity_id":null,"action":null})");
  EXPECT_EQ(integer(history, "current_version"), 0);
  EXPECT_EQ(integer(history, "active_tip_version"), 0);
  EXPECT_EQ(integer(history, "allocated_max_version"), 10);
}

TEST(DesignHistoryTest, UndoTargets) {
  StreamBuilder stream;
  stream.commit_node(1, 0, "A");
  stream.undo(-4);
  JsonObject history = history_of(stream);
  // The target is taken as it stands, even below 0. Undo and redo are then both off although
  // version 1 is committed, and the selected lineage shrinks to version 0.
  EXPECT_EQ(integer(history, "current_version"), -4);
  EXPECT_FALSE(boolean(history, "can_undo"));
  EXPECT_FALSE(boolean(history, "can_redo"));
  EXPECT_EQ(lineage_versions(history, "selected_versions"), (std::vector<std::int64_t>{0}));
  // A target that is no i64 integer moves nothing.
  for (std::string_view payload : {R"({"to_version":1.0})", R"({"to_version":"1"})", R"({"to_version":9223372036854775808})", "{}"}) {
    stream.control("REDO_APPLIED", payload);
    EXPECT_EQ(integer(history_of(stream), "current_version"), -4) << payload;
  }
  stream.redo(1);
  EXPECT_EQ(integer(history_of(stream), "current_version"), 1);
}

TEST(DesignHistoryTest, Timeline) {
  StreamBuilder stream;
  stream.control("UNDO_APPLIED", R"({"seq":99,"op":"x","designer_id":"al"})");
  stream.control("SOMETHING", R"({"ts_ms":5,"note":"é"})");
  stream.control("REDO_APPLIED", "[1]");
  stream.event("node", "A", "ADD", json("{}"));
  JsonObject history = history_of(stream);
  // The event's own seq and op overwrite the payload's, each in its old place, so 99 becomes 1 and
  // "x" becomes UNDO_APPLIED. Missing members are appended, designer_id as empty text and ts_ms as
  // 0; the payload [1] adds nothing.
  EXPECT_EQ(compact_json(*history.find("timeline")),
            R"([{"seq":1,"op":"UNDO_APPLIED","designer_id":"al","ts_ms":0},)"
            R"({"ts_ms":5,"note":"é","seq":2,"op":"SOMETHING","designer_id":""},)"
            R"({"seq":3,"op":"REDO_APPLIED","designer_id":"","ts_ms":0}])");
  EXPECT_EQ(integer(history, "latest_seq"), 4);

  StreamBuilder many;
  for (int i = 0; i < 501; ++i) many.undo(0);
  JsonObject long_history = history_of(many);
  const JsonArray& timeline = long_history.find("timeline")->as_array();
  // 501 entries against a limit of 500: the oldest one falls out, so the list runs from seq 2 to
  // 501. ASSERT stops here on a wrong size, before front() and back() are used.
  ASSERT_EQ(timeline.size(), 500u);
  EXPECT_EQ(*timeline.front().find("seq")->get_i64(), 2);
  EXPECT_EQ(*timeline.back().find("seq")->get_i64(), 501);
}

TEST(DesignHistoryTest, StatusIsTheCallers) {
  StreamBuilder stream;
  EXPECT_EQ(workflow_design_history_value("w", stream.events(), "stale").value().find("materialization_status")->as_string(),
            "stale");
}

}  // namespace design_history_test
}  // namespace marnivole
