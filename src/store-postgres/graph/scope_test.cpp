/*
 * Checks scope stamping, scope ownership and the vector text as pure functions, without a
 * database. The first two tests are tables of cases: JSON text is parsed into an object, run
 * through the function, and compared with the expected text or answer. Stamping results and
 * refusals are folded into one string, so both kinds of outcome share a table.
 */
#include "store-postgres/graph/scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace graph_scope_test {

// The parse result is dereferenced unchecked, so the text must be valid JSON holding an object.
JsonObject object_of(std::string_view text) { return parse_json(text)->as_object(); }

// Leaving an argument out gives an absent field, while passing "" gives a present but empty one;
// the cases below rely on that difference.
GraphScope scope(std::string ns, std::optional<std::string> workspace = {}, std::optional<std::string> space = {}) {
  return GraphScope{std::move(ns), std::move(workspace), std::move(space)};
}

// Compact JSON shows the member order as well as the values, so a key that moved would fail the
// comparison.
std::string stamped_text(const GraphScope& s, std::string_view metadata) {
  auto stamped = graph_metadata(s, object_of(metadata));
  return stamped ? compact_json(JsonValue(*stamped)) : "error: " + stamped.error().display();
}

TEST(GraphScope, Stamping) {
  struct Case {
    GraphScope scope;
    std::string metadata;
    std::string stamped;
  };
  // The part of the displayed error shared by the conflict cases; each case adds the quoted key
  // that is refused.
  const std::string conflict = "error: PostgreSQL operation failed: graph metadata scope ";
  // Where graph_space and namespace both conflict, the error names namespace although graph_space
  // comes first in the object: pair order decides. For scope n with workspace w, the missing
  // namespace is no conflict, so workspace_id is the key named.
  const std::vector<Case> cases = {
      {scope("n", {}, "g"), "{}", R"({"namespace":"n","graph_space":"g"})"},
      {scope("n", "w", "g"), "{}", R"({"namespace":"n","workspace_id":"w","graph_space":"g"})"},
      // An empty workspace id is a value like any other.
      {scope("n", ""), "{}", R"({"namespace":"n","workspace_id":""})"},
      // Present keys keep their place, new ones are appended.
      {scope("n", {}, "g"), R"({"b":1,"namespace":"n","a":2})", R"({"b":1,"namespace":"n","a":2,"graph_space":"g"})"},
      // A key the scope does not name is neither compared nor removed.
      {scope("n"), R"({"workspace_id":7})", R"({"workspace_id":7,"namespace":"n"})"},
      {scope("n"), R"({"namespace":"other"})", conflict + "\"namespace\" conflicts with request scope"},
      {scope("n"), R"({"namespace":1})", conflict + "\"namespace\" conflicts with request scope"},
      {scope("n"), R"({"namespace":null})", conflict + "\"namespace\" conflicts with request scope"},
      {scope("n", {}, "g"), R"({"graph_space":"x","namespace":"x"})",
       conflict + "\"namespace\" conflicts with request scope"},
      {scope("n", "w"), R"({"workspace_id":"v"})", conflict + "\"workspace_id\" conflicts with request scope"},
      {scope(""), "{}", "error: namespace must not be empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(stamped_text(c.scope, c.metadata), c.stamped) << c.metadata;
}

TEST(GraphScope, OwnershipAndTheLegacyDefaultScope) {
  struct Case {
    GraphScope scope;
    std::string stored;
    bool owned;
  };
  // The default scope owns "{}" but loses it once a workspace or graph space is added, and
  // "Default" fails because the comparison is case-sensitive.
  const std::vector<Case> cases = {
      {scope("n"), R"({"namespace":"n","workspace_id":"w"})", true},  // any workspace of n
      {scope("n", "w"), R"({"namespace":"n"})", false},
      {scope("n", ""), R"({"namespace":"n","workspace_id":""})", true},
      {scope("n", ""), R"({"namespace":"n","workspace_id":"w"})", false},
      {scope("n"), R"({"namespace":1})", false},
      {scope("default"), "{}", true},
      {scope("default"), R"({"namespace":"default"})", true},
      {scope("default"), R"({"namespace":"other"})", false},
      {scope("default"), R"({"workspace_id":"w"})", false},  // no scope at all owns it
      {scope("n"), R"({"workspace_id":"w"})", false},
      {scope("default", "w"), "{}", false},
      {scope("default", {}, "g"), "{}", false},
      {scope("Default"), "{}", false},
      {scope("n"), "{}", false},
  };
  for (const Case& c : cases) {
    auto owned = graph_scope_matches_or_legacy_default(c.scope, object_of(c.stored));
    // Stops the test before the dereference below if the check returned an error.
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, c.owned) << c.scope.namespace_name << " " << c.stored;
  }
  // An empty namespace is an error here, not the answer false.
  EXPECT_EQ(graph_scope_matches_or_legacy_default(scope(""), JsonObject()).error().display(),
            "namespace must not be empty");
}

TEST(GraphScope, VectorLiteral) {
  EXPECT_EQ(vector_literal(std::vector<float>{1.0f, -0.5f, 0.25f}), "[1,-0.5,0.25]");
  EXPECT_EQ(vector_literal(std::vector<float>{}), "[]");
  // Negative zero keeps its sign, 0.1f prints without the extra digits of its binary value, and
  // 1e-7f is written out in positional form.
  EXPECT_EQ(vector_literal(std::vector<float>{-0.0f, 0.1f, 1e-7f}), "[-0,0.1,0.0000001]");
}

}  // namespace graph_scope_test
}  // namespace marnivole
