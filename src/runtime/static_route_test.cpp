/*
 * Feeds JSON texts for a single route and for a list of routes to the record codec and compares
 * the outcome with tables. An expectation that starts with "=" is the JSON written back after a
 * successful read; the others are error messages. Rows with several expectations cover inputs on
 * which the reading paths differ. Two direct tests then check the default multiplicity and a round
 * trip of a route through text and through a JSON value.
 */
#include "runtime/static_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_record_testing.h"

namespace marnivole {
namespace static_route_test {

using testing::at;
using testing::check_row;
using testing::JsonPathRow;

// Shared by the rows that give just the required members, as an object in either key order or as
// the array ["","a","b"]. The output must be identical, with its keys in the description's order.
const std::string kDefaultsWritten =
    R"(={"edge_id":"","source_node_id":"a","target_node_id":"b","aliases":[],"join_mask":0,"predicate":null,)"
    R"("multiplicity":"one","is_default":false,"priority":100,"source_fanout":true})";

// The names follow the order of the record description, so adding or moving a member there changes
// this text. An unknown key is refused at its closing quote, before its value is read: {"x":null}
// fails at 4.
const std::string kUnknown =
    "expected one of `edge_id`, `source_node_id`, `target_node_id`, `aliases`, `join_mask`, `predicate`, "
    "`multiplicity`, `is_default`, `priority`, `source_fanout`";

// Repeated keys are where the expectations part. Read from text, the second "source_node_id" fails
// at 38, the end of the repeated key. The second expectation keeps the last value, "b", and the
// third reports the duplicate without a position. With "priority" given twice and nothing else,
// the second expectation complains of the missing "source_node_id" instead.
class StaticRouteReading : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(StaticRouteReading, OnEveryPath) { check_row<RuntimeStaticRoute>(GetParam()); }

// Array lengths in errors name the first required position that is missing. Position 0, edge_id,
// has a default, so both [] and ["e1"] report length 1, while ["e1","a"] reports 2. Missing keys
// of an object are noticed at its closing brace, as at 22 for {"source_node_id":"a"}. The integers
// accept the whole i64 range: one above the maximum is an invalid value, while 2.0 and -0 are
// invalid types because they count as floating point.
INSTANTIATE_TEST_SUITE_P(
    StaticRouteRecord, StaticRouteReading,
    ::testing::Values(
        // Defaults fill absent keys and short arrays; null is a value only
        // for `predicate`.
        JsonPathRow{R"({"source_node_id":"a","target_node_id":"b"})", kDefaultsWritten},
        JsonPathRow{R"({"target_node_id":"b","predicate":null,"source_node_id":"a"})", kDefaultsWritten},
        JsonPathRow{R"(["","a","b"])", kDefaultsWritten},
        JsonPathRow{R"(["e1","a","b",["x",""],-9223372036854775808,"p","Many",true,-1,false])",
                    R"(={"edge_id":"e1","source_node_id":"a","target_node_id":"b","aliases":["x",""],)"
                    R"("join_mask":-9223372036854775808,"predicate":"p","multiplicity":"Many","is_default":true,)"
                    R"("priority":-1,"source_fanout":false})"},
        JsonPathRow{R"(["e","a","b",[],9223372036854775807,null])",
                    R"(={"edge_id":"e","source_node_id":"a","target_node_id":"b","aliases":[],)"
                    R"("join_mask":9223372036854775807,"predicate":null,"multiplicity":"one","is_default":false,)"
                    R"("priority":100,"source_fanout":true})"},
        // Short arrays count the first missing required position.
        JsonPathRow{"[]", at("invalid length 1, expected struct RuntimeStaticRoute with 10 elements", 2)},
        JsonPathRow{R"(["e1"])", at("invalid length 1, expected struct RuntimeStaticRoute with 10 elements", 6)},
        JsonPathRow{R"(["e1","a"])", at("invalid length 2, expected struct RuntimeStaticRoute with 10 elements", 10)},
        JsonPathRow{R"(["e","a","b",[],0,null,"one",false,100,true,1])", at("trailing characters", 45),
                    "invalid length 11, expected fewer elements in array",
                    "invalid length 11, expected 10 elements in sequence"},
        // Missing keys in table order, at the closing brace.
        JsonPathRow{"{}", at("missing field `source_node_id`", 2)},
        JsonPathRow{R"({"source_node_id":"a"})", at("missing field `target_node_id`", 22)},
        JsonPathRow{R"({"Edge_id":""})", at("unknown field `Edge_id`, " + kUnknown, 10)},
        JsonPathRow{R"({"x":null})", at("unknown field `x`, " + kUnknown, 4)},
        // Repeats: whatever the values.
        JsonPathRow{R"({"source_node_id":"a","source_node_id":"b","target_node_id":"c"})",
                    at("duplicate field `source_node_id`", 38),
                    R"(={"edge_id":"","source_node_id":"b","target_node_id":"c","aliases":[],"join_mask":0,)"
                    R"("predicate":null,"multiplicity":"one","is_default":false,"priority":100,"source_fanout":true})",
                    "duplicate field `source_node_id`"},
        JsonPathRow{R"({"priority":1,"priority":1})", at("duplicate field `priority`", 24),
                    "missing field `source_node_id`", "duplicate field `priority`"},
        JsonPathRow{R"({"predicate":null,"predicate":null})", at("duplicate field `predicate`", 29),
                    "missing field `source_node_id`", "duplicate field `predicate`"},
        // Types.
        JsonPathRow{R"({"edge_id":null})", at("invalid type: null, expected a string", 15)},
        JsonPathRow{R"({"aliases":null})", at("invalid type: null, expected a sequence", 15)},
        JsonPathRow{R"({"aliases":[1]})", at("invalid type: integer `1`, expected a string", 13)},
        JsonPathRow{R"({"multiplicity":null})", at("invalid type: null, expected a string", 20)},
        JsonPathRow{R"({"priority":null})", at("invalid type: null, expected i64", 16)},
        JsonPathRow{R"({"source_fanout":null})", at("invalid type: null, expected a boolean", 21)},
        JsonPathRow{R"({"is_default":"true"})", at("invalid type: string \"true\", expected a boolean", 20)},
        JsonPathRow{R"({"join_mask":2.0})", at("invalid type: floating point `2.0`, expected i64", 16)},
        JsonPathRow{R"({"priority":1.0})", at("invalid type: floating point `1.0`, expected i64", 15)},
        JsonPathRow{R"({"join_mask":-0})", at("invalid type: floating point `-0.0`, expected i64", 15)},
        JsonPathRow{R"({"join_mask":9223372036854775808})",
                    at("invalid value: integer `9223372036854775808`, expected i64", 32)},
        JsonPathRow{R"({"predicate":{}})", at("invalid type: map, expected a string", 13)},
        JsonPathRow{R"(["e1","a","b","x"])", at("invalid type: string \"x\", expected a sequence", 17)},
        JsonPathRow{R"("r")", at("invalid type: string \"r\", expected struct RuntimeStaticRoute", 3)},
        JsonPathRow{"true", at("invalid type: boolean `true`, expected struct RuntimeStaticRoute", 4)}));

class RouteListReading : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(RouteListReading, OnEveryPath) { check_row<std::vector<RuntimeStaticRoute>>(GetParam()); }

// In the failing list the first route is good and the second, ["","a"], lacks its target, so the
// error has length 2 and position 22, where that route's bracket closes. The good third route does
// not rescue the list. A bare route object is not taken as a list of one; it is refused at 0,
// before its keys are read.
INSTANTIATE_TEST_SUITE_P(
    StaticRouteRecord, RouteListReading,
    ::testing::Values(
        JsonPathRow{"[]", "=[]"},
        // Forms may be mixed within one list.
        JsonPathRow{R"([{"target_node_id":"d","source_node_id":"c"},["e","a","b",["x"]]])",
                    R"(=[{"edge_id":"","source_node_id":"c","target_node_id":"d","aliases":[],"join_mask":0,)"
                    R"("predicate":null,"multiplicity":"one","is_default":false,"priority":100,"source_fanout":true},)"
                    R"({"edge_id":"e","source_node_id":"a","target_node_id":"b","aliases":["x"],"join_mask":0,)"
                    R"("predicate":null,"multiplicity":"one","is_default":false,"priority":100,"source_fanout":true}])"},
        // The list fails as a whole at its first bad route.
        JsonPathRow{R"([["","a","b"],["","a"],["","c","d"]])",
                    at("invalid length 2, expected struct RuntimeStaticRoute with 10 elements", 22)},
        JsonPathRow{"null", at("invalid type: null, expected a sequence", 4)},
        JsonPathRow{R"({"source_node_id":"a","target_node_id":"b"})", at("invalid type: map, expected a sequence", 0)}));

// A route built in code gets its multiplicity from the member initializer and not from the codec,
// so both the function and a default-built route are checked.
TEST(StaticRouteRecord, DefaultMultiplicityIsOne) {
  EXPECT_EQ(default_route_multiplicity(), "one");
  EXPECT_EQ(RuntimeStaticRoute{}.multiplicity, "one");
}

// All ten members get values that differ from their defaults, so one that was lost in writing
// would come back as its default and fail the comparison. The strings include a non-ASCII letter,
// a newline and a quote to exercise escaping.
TEST(StaticRouteRecord, BothWritersReadBackEqual) {
  RuntimeStaticRoute route;
  route.edge_id = "e\u00e9";
  route.source_node_id = "a|b";
  route.target_node_id = "c\n";
  // The repeated alias and the empty one must survive in order; the list is not treated as a set.
  route.aliases = {"x", "x", ""};
  route.join_mask = -5;
  route.predicate = "p\"";
  route.multiplicity = "many";
  route.is_default = true;
  // The smallest i64 has no direct literal, because 9223372036854775808 does not fit a signed
  // 64-bit type before the minus is applied.
  route.priority = -9223372036854775807 - 1;
  route.source_fanout = false;
  const std::string text = record_to_text(route);
  // The direct text writer and the path through a JSON value must agree byte for byte.
  EXPECT_EQ(compact_json(record_to_value(route)), text);
  EXPECT_EQ(record_from_text<RuntimeStaticRoute>(text).value(), route);
  EXPECT_EQ(record_from_value<RuntimeStaticRoute>(record_to_value(route)).value(), route);
  EXPECT_EQ(record_to_text(std::vector<RuntimeStaticRoute>{}), "[]");
}

}  // namespace static_route_test
}  // namespace marnivole
