/*
 * Checks the JSON reading and writing of a status, its display names and the terminal rule. The
 * parameterised suite feeds one text per row to check_row, covering accepted spellings and the
 * errors for rejected ones. The last test walks four parallel arrays over the whole enum.
 */
#include "runtime/run_status.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_record_testing.h"

namespace marnivole {
namespace run_status_test {

using testing::at;
using testing::JsonPathRow;

// Shared tail of the unknown variant messages below. It spells the names in enum order, so adding
// or reordering a status changes this text too.
const std::string kUnknown = "expected one of `running`, `suspended`, `completed`, `failed`, `cancelled`";

class RunStatusReading : public ::testing::TestWithParam<JsonPathRow> {};

TEST_P(RunStatusReading, OnEveryPath) { testing::check_row<RecordedRunStatus>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    RunStatusRecord, RunStatusReading,
    ::testing::Values(
        JsonPathRow{R"("cancelled")", R"(="cancelled")"},
        JsonPathRow{R"("\u0063ancelled")", R"(="cancelled")"},
        JsonPathRow{R"({"running": null})", R"(="running")"},
        JsonPathRow{R"({"failed":{}})", at("invalid type: map, expected unit", 10), "", R"(="failed")"},
        JsonPathRow{R"({"running":1})", at("invalid type: integer `1`, expected unit", 12)},
        JsonPathRow{R"("canceled")", at("unknown variant `canceled`, " + kUnknown, 10)},
        JsonPathRow{R"("Cancelled")", at("unknown variant `Cancelled`, " + kUnknown, 11)},
        JsonPathRow{R"(" cancelled")", at("unknown variant ` cancelled`, " + kUnknown, 12)},
        JsonPathRow{R"("Running")", at("unknown variant `Running`, " + kUnknown, 9)},
        JsonPathRow{R"({"Failed":null})", at("unknown variant `Failed`, " + kUnknown, 9)},
        // The key is matched before the colon is looked for.
        JsonPathRow{R"({"bogus"})", at("unknown variant `bogus`, " + kUnknown, 8), "-"},
        JsonPathRow{"{}", at("expected value", 2), "invalid value: map, expected map with a single key"},
        JsonPathRow{R"({"running":null,"failed":null})", at("expected value", 15),
                    "invalid value: map, expected map with a single key"},
        JsonPathRow{"null", at("expected value", 1), "invalid type: null, expected string or map"},
        JsonPathRow{"5", at("expected value", 1), "invalid type: integer `5`, expected string or map"},
        JsonPathRow{"false", at("expected value", 1), "invalid type: boolean `false`, expected string or map"},
        JsonPathRow{R"(["running"])", at("expected value", 1), "invalid type: sequence, expected string or map"}));

// The arrays line up by index: status 3 has "failed", "Failed" and terminal true. A new status
// needs an entry in each, since the loop runs to kRecordedRunStatusCount and would read past the
// end of a short array.
TEST(RunStatusRecord, WritesItsStringAndReadsItBack) {
  const RecordedRunStatus all[] = {RecordedRunStatus::kRunning, RecordedRunStatus::kSuspended,
                                   RecordedRunStatus::kCompleted, RecordedRunStatus::kFailed,
                                   RecordedRunStatus::kCancelled};
  const char* texts[] = {R"("running")", R"("suspended")", R"("completed")", R"("failed")", R"("cancelled")"};
  const char* displays[] = {"Running", "Suspended", "Completed", "Failed", "Cancelled"};
  const bool terminal[] = {false, false, true, true, true};
  for (int i = 0; i < kRecordedRunStatusCount; ++i) {
    EXPECT_EQ(record_to_text(all[i]), texts[i]);
    EXPECT_EQ(record_to_value(all[i]), JsonValue(run_status_json(all[i])));
    EXPECT_EQ(record_from_text<RecordedRunStatus>(texts[i]).value(), all[i]);
    EXPECT_EQ(run_status_display_name(all[i]), displays[i]);
    EXPECT_EQ(is_terminal_status(all[i]), terminal[i]);
  }
}

}  // namespace run_status_test
}  // namespace marnivole
