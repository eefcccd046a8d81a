/*
 * Checks how RuntimeFrontier is read from JSON, written back, normalized and queried. Two tables
 * of parameterized cases carry most of the work: one hands its rows to check_row, the other sends
 * each input through record_from_text, normalize and record_to_text in turn. In both, an expected
 * text that starts with "=" holds compact JSON and stands for success. Negative counters and
 * repeated tokens get past the reader and reach normalize, which judges them. The remaining tests
 * build or read small frontiers to pin down the golden text, has_unfinished_work, contains_pending
 * and copying.
 */
#include "runtime/frontier.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_record_testing.h"

namespace marnivole {
namespace frontier_test {

using testing::at;
using testing::JsonPathRow;

// Expected text of a frontier with no content. All five keys are written even when empty, in this
// fixed order, so {} and [] must both come back as the same bytes. The leading "=" is the success
// mark and not part of the JSON; normalized() puts the same mark before its result, which lets
// both tables share this constant.
const std::string kEmptyWritten =
    R"(={"pending":[],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})";

// Holds no state of its own; it ties JsonPathRow to the parameterized test, so that each row is
// run and reported as a separate case.
class FrontierReading : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(FrontierReading, OnEveryPath) { testing::check_row<RuntimeFrontier>(GetParam()); }

// An array fills the fields in written order and may stop early: three elements give pending,
// suspended and join_node_ids, and the two join maps and counters left over stay empty. A sixth
// element is refused. The numbers given to at() fit positions counted from 1 up to the last
// character taken: {"pending": is 11 characters long, so the null after it ends at 15. An element
// of the wrong kind is refused before it is entered, so for {"pending":[{"a":1}]} the position is
// 12, the opening bracket.
INSTANTIATE_TEST_SUITE_P(
    FrontierRecord, FrontierReading,
    ::testing::Values(
        JsonPathRow{"{}", kEmptyWritten},
        JsonPathRow{"[]", kEmptyWritten},
        JsonPathRow{R"([[["a",0,"t",null]],[],["j"]])",
                    R"(={"pending":[["a",0,"t",null]],"suspended":[],"join_node_ids":["j"],"join_outstanding":[],"join_waiters":{}})"},
        // Reading checks types only; content passes unchanged.
        JsonPathRow{R"({"join_outstanding":[1,-2],"pending":[["",-1,"t","p"],["",-1,"t","p"]],"join_waiters":{"x":[]}})",
                    R"(={"pending":[["",-1,"t","p"],["",-1,"t","p"]],"suspended":[],"join_node_ids":[],"join_outstanding":[1,-2],"join_waiters":{"x":[]}})"},
        // Waiter keys in byte order; a repeated waiter key keeps its later list.
        JsonPathRow{R"({"join_waiters":{"b":[],"a":[[1,"x",null]],"a":[[2,"y","p"]]}})",
                    R"(={"pending":[],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{"a":[[2,"y","p"]],"b":[]}})"},
        // A present key holds its list or map.
        JsonPathRow{R"({"pending":null})", at("invalid type: null, expected a sequence", 15)},
        JsonPathRow{R"({"join_waiters":null})", at("invalid type: null, expected a map", 20)},
        JsonPathRow{R"({"join_waiters":{"j":null}})", at("invalid type: null, expected a sequence", 25)},
        JsonPathRow{R"({"join_outstanding":[1.5]})", at("invalid type: floating point `1.5`, expected i64", 24)},
        JsonPathRow{R"({"join_node_ids":[1]})", at("invalid type: integer `1`, expected a string", 19)},
        JsonPathRow{R"({"pending":[["a",9223372036854775808,"t",null]]})",
                    at("invalid value: integer `9223372036854775808`, expected i64", 36)},
        // Tokens and waiters are fixed lists.
        JsonPathRow{R"({"pending":[["a",0,"t"]]})", at("invalid length 3, expected a tuple of size 4", 23)},
        JsonPathRow{R"({"join_waiters":{"j":[[1,"w"]]}})", at("invalid length 2, expected a tuple of size 3", 29)},
        JsonPathRow{R"({"pending":[{"a":1}]})", at("invalid type: map, expected a tuple of size 4", 12)},
        JsonPathRow{R"({"suspended":["t"]})", at("invalid type: string \"t\", expected a tuple of size 4", 17)},
        JsonPathRow{R"({"pending":[["a",0,"t",null,1]]})", at("trailing characters", 29),
                    "invalid length 5, expected fewer elements in array",
                    "invalid length 5, expected 4 elements in sequence"},
        JsonPathRow{R"({"pending":[["a",0,"t",null],]})", at("trailing comma", 30), "-"},
        // The frontier's own keys.
        JsonPathRow{R"({"pending":[],"pending":[]})", at("duplicate field `pending`", 23), kEmptyWritten,
                    "duplicate field `pending`"},
        JsonPathRow{R"({"tokens":[]})",
                    at("unknown field `tokens`, expected one of `pending`, `suspended`, `join_node_ids`, "
                       "`join_outstanding`, `join_waiters`",
                       9)},
        JsonPathRow{R"([[],[],[],[],{},1])", at("trailing characters", 17),
                    "invalid length 6, expected fewer elements in array",
                    "invalid length 6, expected 5 elements in sequence"},
        JsonPathRow{"null", at("invalid type: null, expected struct RuntimeFrontier", 4)},
        JsonPathRow{R"("f")", at("invalid type: string \"f\", expected struct RuntimeFrontier", 3)}));

// Fixes the compact text byte for byte. The direct writer and the route through a JSON value must
// both produce it, and reading it back must give an equal frontier, so a change to key order,
// tuple order or the handling of null fails here.
TEST(FrontierRecord, GoldenCompactText) {
  RuntimeFrontier frontier;
  // The braces follow the order node id, mask, token id, parent token id. An absent parent is
  // written as null and keeps its place, because a token is read as a tuple of exactly four.
  frontier.pending.push_back({"a", 0, "t1", std::nullopt});
  frontier.join_node_ids = {"j"};
  frontier.join_outstanding = {1};
  // A waiter carries no node id, since the map key already names its join: {1, "t0", nullopt} is
  // written as [1,"t0",null], three places against a token's four.
  frontier.join_waiters["j"] = {{1, "t0", std::nullopt}};
  const std::string golden =
      R"({"pending":[["a",0,"t1",null]],"suspended":[],"join_node_ids":["j"],"join_outstanding":[1],"join_waiters":{"j":[[1,"t0",null]]}})";
  EXPECT_EQ(record_to_text(frontier), golden);
  EXPECT_EQ(compact_json(record_to_value(frontier)), golden);
  EXPECT_EQ(record_from_text<RuntimeFrontier>(golden).value(), frontier);
}

// ---------------------------------------------------------------------------
// normalize

struct NormalizeCase {
  std::string input;     // frontier JSON
  std::string expected;  // "=<normalized compact text>" or the error's display text
};

// Folds three outcomes into one string that a table can compare: "unreadable: " with the reader's
// error, the message of normalize, or "=" with the written result. No expected text in the table
// starts with "unreadable: ", so a slip in a row's JSON shows up as a mismatch and cannot pass for
// a validation error.
std::string normalized(std::string_view input) {
  auto frontier = record_from_text<RuntimeFrontier>(input);
  if (!frontier) return "unreadable: " + frontier.error().to_string();
  auto result = RuntimeFrontier::normalize(*frontier);
  if (!result) return result.error().display();
  return "=" + record_to_text(*result);
}

class FrontierNormalize : public ::testing::TestWithParam<NormalizeCase> {};

// Success rows show what normalize changes. Every join node gets a waiter list, an empty one if
// none was given, and tokens and waiters are sorted by value. For tokens the order is node id,
// mask, token id, then parent: ["a",0,"t0","q"] comes before ["a",0,"t2",null]. join_node_ids and
// join_outstanding keep their order, because counter i belongs to join i and sorting one list
// would pair j2 with the counter of j1.
TEST_P(FrontierNormalize, ValidatesAndOrders) {
  const NormalizeCase& c = GetParam();
  EXPECT_EQ(normalized(c.input), c.expected) << c.input;
  // normalize accepts its own output unchanged.
  if (c.expected.starts_with("=")) {
    // Dropping the "=" leaves plain JSON that can be fed in again. Equality shows that sorting and
    // filling in waiter lists settle after one pass, so a stored result can be normalized again
    // without changing.
    EXPECT_EQ(normalized(c.expected.substr(1)), c.expected) << c.input;
  }
}

// Several rows hold more than one fault to pin which is reported first. In ["a","a",""] the repeat
// at index 1 wins over the empty id at index 2, and also over the missing counters. With join ids
// b, a the list of b is walked first, so its empty token id wins over the negative mask under a.
// Repeats are treated differently by kind: two equal waiters [1,"w",null] both survive, whereas a
// token id may occur once across pending and suspended together.
INSTANTIATE_TEST_SUITE_P(
    FrontierRecord, FrontierNormalize,
    ::testing::Values(
        NormalizeCase{"{}", kEmptyWritten},
        NormalizeCase{R"({"join_node_ids":["j1"],"join_outstanding":[0]})",
                      R"(={"pending":[],"suspended":[],"join_node_ids":["j1"],"join_outstanding":[0],"join_waiters":{"j1":[]}})"},
        NormalizeCase{R"({"join_node_ids":["j2","j1"],"join_outstanding":[3,4]})",
                      R"(={"pending":[],"suspended":[],"join_node_ids":["j2","j1"],"join_outstanding":[3,4],"join_waiters":{"j1":[],"j2":[]}})"},
        // Step 1: a repetition before a later empty id; quoted ids.
        NormalizeCase{R"({"join_node_ids":["a","a",""]})",
                      R"(recorded runtime frontier join_node_ids is invalid: duplicate join node "a")"},
        NormalizeCase{R"({"join_node_ids":["a\"\n","a\"\n"],"join_outstanding":[0,0]})",
                      R"(recorded runtime frontier join_node_ids is invalid: duplicate join node "a\"\n")"},
        NormalizeCase{R"({"join_node_ids":["", ""]})", "recorded runtime frontier.join_node_ids must not be empty"},
        NormalizeCase{R"({"join_node_ids":[" "],"join_outstanding":[0]})",
                      R"(={"pending":[],"suspended":[],"join_node_ids":[" "],"join_outstanding":[0],"join_waiters":{" ":[]}})"},
        // Steps 2 and 3.
        NormalizeCase{R"({"join_outstanding":[0]})",
                      "recorded runtime frontier join_outstanding is invalid: length must equal join_node_ids length"},
        NormalizeCase{R"({"join_node_ids":["j"],"join_outstanding":[-1]})",
                      "recorded runtime frontier join_outstanding is invalid: values must be non-negative"},
        // Step 4: keys in byte order; an empty list under an unknown key fails too.
        NormalizeCase{R"({"join_waiters":{"x":[]}})",
                      R"(recorded runtime frontier join_waiters is invalid: unknown join node "x")"},
        NormalizeCase{R"({"join_node_ids":["b"],"join_outstanding":[0],"join_waiters":{"z":[[-1,"",null]],"c":[]}})",
                      R"(recorded runtime frontier join_waiters is invalid: unknown join node "c")"},
        // Step 5: waiter lists in join-node order, not key order.
        NormalizeCase{R"({"join_node_ids":["b","a"],"join_outstanding":[0,0],"join_waiters":{"a":[[-1,"w",null]],"b":[[0,"",null]]}})",
                      "recorded runtime frontier.join_waiters.token_id must not be empty"},
        NormalizeCase{R"({"join_node_ids":["a"],"join_outstanding":[0],"join_waiters":{"a":[[-1,"w",null]]}})",
                      "recorded runtime frontier join_waiters is invalid: mask must be non-negative"},
        NormalizeCase{R"({"join_node_ids":["a"],"join_outstanding":[0],"join_waiters":{"a":[[0,"w",""]]}})",
                      "recorded runtime frontier join_waiters is invalid: parent_token_id must not be empty"},
        NormalizeCase{R"({"join_node_ids":["j"],"join_outstanding":[1],"join_waiters":{"j":[[2,"w",null],[1,"w","p"],[1,"w",null],[1,"w",null]]}})",
                      R"(={"pending":[],"suspended":[],"join_node_ids":["j"],"join_outstanding":[1],"join_waiters":{"j":[[1,"w",null],[1,"w",null],[1,"w","p"],[2,"w",null]]}})"},
        // Step 6.
        NormalizeCase{R"({"pending":[["",0,"t",null]]})", "recorded runtime frontier.token.node_id must not be empty"},
        NormalizeCase{R"({"suspended":[["a",0,"",null]]})", "recorded runtime frontier.token.token_id must not be empty"},
        NormalizeCase{R"({"pending":[["a",-1,"t",null]]})",
                      "recorded runtime frontier pending/suspended is invalid: mask must be non-negative"},
        NormalizeCase{R"({"pending":[["a",0,"t",""]]})",
                      "recorded runtime frontier pending/suspended is invalid: parent_token_id must not be empty"},
        NormalizeCase{R"({"pending":[["a",0,"t",null],["b",1,"t","p"]]})",
                      R"(recorded runtime frontier pending/suspended is invalid: token "t" appears more than once)"},
        NormalizeCase{R"({"suspended":[["a",0,"t",null],["b",1,"t","p"]]})",
                      R"(recorded runtime frontier pending/suspended is invalid: token "t" appears more than once)"},
        NormalizeCase{R"({"pending":[["a",0,"t",null]],"suspended":[["a",0,"t",null]]})",
                      R"(recorded runtime frontier pending/suspended is invalid: token "t" appears more than once)"},
        // Step 7: canonical order, masks numerically, absent parent first.
        NormalizeCase{R"({"pending":[["b",0,"t1",null],["a",10,"t2",null],["a",9,"t4","p"],["a",9,"t3",null]]})",
                      R"(={"pending":[["a",9,"t3",null],["a",9,"t4","p"],["a",10,"t2",null],["b",0,"t1",null]],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})"},
        NormalizeCase{R"({"suspended":[["ab",0,"t1",null],["a",0,"t2",null],["B",0,"t3",null],["a",0,"t0","q"]]})",
                      R"(={"pending":[],"suspended":[["B",0,"t3",null],["a",0,"t0","q"],["a",0,"t2",null],["ab",0,"t1",null]],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})"},
        // Masks are checked for sign only; waiters may share token ids with
        // tokens and with each other.
        NormalizeCase{R"({"pending":[["a",1024,"t",null]],"join_node_ids":["j","k"],"join_outstanding":[1,1],"join_waiters":{"j":[[1,"t",null]],"k":[[0,"t",null]]}})",
                      R"(={"pending":[["a",1024,"t",null]],"suspended":[],"join_node_ids":["j","k"],"join_outstanding":[1,1],"join_waiters":{"j":[[1,"t",null]],"k":[[0,"t",null]]}})"}));

// Work is unfinished when a token is pending or suspended, a join counter is not 0, or a waiter
// list has an entry. Join nodes alone do not count: two joins with counters 0 and empty lists give
// false. The true rows each supply a single one of these reasons, so each has to suffice by
// itself. The row with -1 shows that the counter is compared with 0 for inequality, not for being
// greater.
TEST(FrontierRecord, UnfinishedWork) {
  // Reads without normalizing, which is what lets the counter of -1 reach has_unfinished_work;
  // normalize would refuse that frontier.
  auto frontier = [](std::string_view text) { return record_from_text<RuntimeFrontier>(text).value(); };
  struct Case {
    std::string input;
    bool expected;
  };
  const Case cases[] = {
      {"{}", false},
      {R"({"join_node_ids":["a","b"],"join_outstanding":[0,0],"join_waiters":{"a":[],"b":[]}})", false},
      {R"({"pending":[["a",0,"t",null]]})", true},
      {R"({"suspended":[["a",0,"t",null]]})", true},
      {R"({"join_node_ids":["j"],"join_outstanding":[1]})", true},
      {R"({"join_node_ids":["j"],"join_outstanding":[-1]})", true},
      {R"({"join_node_ids":["j"],"join_outstanding":[0],"join_waiters":{"j":[[0,"w",null]]}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(frontier(c.input).has_unfinished_work(), c.expected) << c.input;
}

// A match needs node id, token id and parent to agree within one token. An absent parent matches
// only an absent parent: "t" asked for with parent "p" fails, and so does "u" asked for with none.
TEST(FrontierRecord, ContainsPending) {
  const std::vector<RuntimeFrontierToken> tokens = {{"n", 0, "t", std::nullopt}, {"m", 3, "u", "p"}};
  EXPECT_TRUE(RuntimeFrontier::contains_pending(tokens, "n", "t", std::nullopt));
  EXPECT_TRUE(RuntimeFrontier::contains_pending(tokens, "m", "u", "p"));  // the mask plays no part
  EXPECT_FALSE(RuntimeFrontier::contains_pending(tokens, "n", "t", "p"));
  EXPECT_FALSE(RuntimeFrontier::contains_pending(tokens, "m", "u", std::nullopt));
  // Both ids occur in the list, "m" in the second token and "t" in the first, but no single token
  // has the two together.
  EXPECT_FALSE(RuntimeFrontier::contains_pending(tokens, "m", "t", std::nullopt));
  EXPECT_FALSE(RuntimeFrontier::contains_pending(tokens, "n", "u", std::nullopt));
  EXPECT_FALSE(RuntimeFrontier::contains_pending({}, "n", "t", std::nullopt));
}

// Changes a token field and a waiter list in the copy, one in each kind of container, and expects
// the original to keep what was read.
TEST(FrontierRecord, CopiesAreIndependent) {
  // The input has waiters under "j" without a join node "j". normalize would refuse that, but
  // reading and copying do not depend on it.
  RuntimeFrontier original = record_from_text<RuntimeFrontier>(
                                 R"({"pending":[["a",0,"t",null]],"join_waiters":{"j":[[1,"w",null]]}})")
                                 .value();
  RuntimeFrontier copy = original;
  copy.pending[0].node_id = "b";
  copy.join_waiters["j"].clear();
  EXPECT_EQ(original.pending[0].node_id, "a");
  EXPECT_EQ(original.join_waiters["j"].size(), 1u);
}

}  // namespace frontier_test
}  // namespace marnivole
