/*
 * Checks the projection write with hand-written JSON histories, which pin down the version list
 * and the sequence numbers, and with a history built from an event stream by
 * workflow_design_history_value. Payloads are compared as compact text, so member order is checked
 * along with the values.
 */
#include "workflow/design/design_projection.h"

#include <gtest/gtest.h>

#include "workflow/design/design_history.h"
#include "workflow/design/design_testing.h"

namespace marnivole {
namespace design_projection_test {

using testing::compact;
using testing::json;
using testing::StreamBuilder;

// The third and fourth inputs differ in the type of the selected version. The text "0" selects
// nothing, so both entries without a version are added as version 0; the integer 0 does select, so
// the entry that reads as 0 is left out.
TEST(DesignProjectionTest, VersionList) {
  struct Case {
    std::string_view history;
    std::string_view payload;
  };
  const Case cases[] = {
      // No selection: every version entry in the unselected shape.
      {R"({"versions":[{"version":1,"seq":4,"created_at_ms":10}],"commits":{"1":{"prev_version":0}}})",
       R"({"current_version":null,"active_tip_version":null,"snapshot_schema_version":1,)"
       R"("versions":[{"version":1,"prev_version":0,"target_seq":4,"created_at_ms":10}],"dropped_ranges":null})"},
      // Selected entries first and unchanged; a version selected stands once.
      {R"({"current_version":2,"active_tip_version":3,"dropped_ranges":[],)"
       R"("selected_versions":[{"version":0,"seq":0,"x":true},{"version":2,"seq":5}],)"
       R"("versions":[{"version":0,"seq":0},{"version":2,"seq":5},{"version":3,"seq":7,"created_at_ms":"9"}],)"
       R"("commits":{"3":{"prev_version":2}}})",
       R"({"current_version":2,"active_tip_version":3,"snapshot_schema_version":1,)"
       R"("versions":[{"version":0,"seq":0,"x":true},{"version":2,"seq":5},)"
       R"({"version":3,"prev_version":2,"target_seq":7,"created_at_ms":0}],"dropped_ranges":[]})"},
      // A version that is missing reads 0; a missing commit gives prev_version 0; repeats stay.
      {R"({"selected_versions":[{"version":"0"}],"versions":[{"seq":1},{"seq":2}],"commits":[]})",
       R"({"current_version":null,"active_tip_version":null,"snapshot_schema_version":1,)"
       R"("versions":[{"version":"0"},{"version":0,"prev_version":0,"target_seq":1,"created_at_ms":0},)"
       R"({"version":0,"prev_version":0,"target_seq":2,"created_at_ms":0}],"dropped_ranges":null})"},
      {R"({"selected_versions":[{"version":0}],"versions":[{"seq":1}]})",
       R"({"current_version":null,"active_tip_version":null,"snapshot_schema_version":1,)"
       R"("versions":[{"version":0}],"dropped_ranges":null})"},
      {R"([1,2])",
       R"({"current_version":null,"active_tip_version":null,"snapshot_schema_version":1,"versions":[],"dropped_ranges":null})"},
  };
  for (const Case& c : cases) {
    NamedProjectionWrite write = workflow_design_projection_write(json(c.history));
    EXPECT_EQ(compact(write.payload), c.payload) << c.history;
    EXPECT_EQ(write.projection_schema_version, 1);
    EXPECT_EQ(write.materialization_status, "native_event_only");
  }
}

// A sequence is taken when it is an integer that fits in 64 signed bits: 7.5 and "3" give 0, and
// so does 18446744073709551615, which is 2^64 - 1, while -2 passes through.
TEST(DesignProjectionTest, Sequences) {
  const std::pair<std::string_view, std::pair<std::int64_t, std::int64_t>> cases[] = {
      {R"({"latest_seq":7,"current_seq":3})", {7, 3}},
      {R"({"latest_seq":7.5,"current_seq":"3"})", {0, 0}},
      {R"({})", {0, 0}},
      {R"({"latest_seq":18446744073709551615,"current_seq":-2})", {0, -2}},
  };
  for (const auto& [history, seqs] : cases) {
    NamedProjectionWrite write = workflow_design_projection_write(json(history));
    EXPECT_EQ(write.last_authoritative_seq, seqs.first) << history;
    EXPECT_EQ(write.last_materialized_seq, seqs.second) << history;
  }
}

TEST(DesignProjectionTest, FromAHistory) {
  // Versions 1, 2, 3; undo to 1; a change on 1 dropping 2-3 takes version 4; undo to 1.
  StreamBuilder stream;
  // The expected numbers fit two events for a commit_node and one for an undo or drop: three
  // commits, an undo and a drop use 1 to 8, so version 4 starts at 9 and the last undo is 11.
  stream.commit_node(1, 0, "A", "");
  stream.commit_node(2, 1, "B");
  stream.commit_node(3, 2, "C");
  stream.undo(1);
  stream.drop(2, 3, 3, 5);
  stream.commit_node(4, 1, "D");
  stream.undo(1);
  JsonObject history = workflow_design_history_value("wf1", stream.events(), "ready").value();
  NamedProjectionWrite write = workflow_design_projection_write(history);
  // Versions 0 and 1 are selected and keep their whole entries. Version 4 is not selected after
  // the undo and gets the short form; 2 and 3 appear only in the dropped range.
  EXPECT_EQ(compact(write.payload),
            R"({"current_version":1,"active_tip_version":4,"snapshot_schema_version":1,"versions":[)"
            R"({"version":0,"seq":0,"created_at_ms":0,"prev_version":0,"target_seq":0},)"
            R"({"version":1,"seq":1,"created_at_ms":0,"prev_version":0,"target_seq":1},)"
            R"({"version":4,"prev_version":1,"target_seq":9,"created_at_ms":0}],)"
            R"("dropped_ranges":[{"start_version":2,"end_version":3,"start_seq":3,"end_seq":5}]})");
  // The stream ends at 11, but the design now in force is version 1, whose change has seq 1.
  EXPECT_EQ(write.last_authoritative_seq, 11);
  EXPECT_EQ(write.last_materialized_seq, 1);
}

}  // namespace design_projection_test
}  // namespace marnivole
