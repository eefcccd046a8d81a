/*
 * Checks the visualization pages from their stored texts to the finished HTTP answers. The first
 * two tests look at the stored texts alone: that they equal the files on disk and hold the
 * expected template expressions. The others mostly go through page_effect, where an empty optional
 * means the request was declined. Query values travel inside the path, so a request needs nothing
 * but a method and a path.
 */
#include "api/viz/visualization_shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "api/viz/page_template.h"
#include "api/viz/visualization_templates.h"

namespace marnivole {
namespace visualization_shell_test {

// Counts matches that don't overlap, since each search resumes behind the last match: "{{" stands
// twice in "{{{{", not three times. The part must not be empty, or the search would not advance.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::optional<ApiEffectResponse> page_effect(std::string_view method, std::string_view path) {
  ApiEffectRequest request;
  request.method = method;
  request.path = path;
  return visualization_shell_effect(request);
}

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that can't
// be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(VisualizationShellTest, EmbeddedTextsAreTheFiles) {
  const std::string dir = MARNIVOLE_VIZ_TEMPLATE_DIR;
  EXPECT_EQ(kCytoscapePageTemplate, read_file(dir + "/cytoscape.html"));
  EXPECT_EQ(kD3PageTemplate, read_file(dir + "/d3.html"));
  EXPECT_EQ(kGoPage, read_file(dir + "/go.html"));
  // A floor on the size, because an empty stored page would equal a file that could not be read.
  EXPECT_GT(kGoPage.size(), 1000u);
}

// How often each of the eleven expressions stands in each stored page.
TEST(VisualizationShellTest, ExpressionCounts) {
  // Entry k belongs to kTemplateExpressions[k], so both rows must follow that order. This row adds
  // up to 2 + 2 + 1 + 1 = 6, the number of "{{" expected below.
  const std::array<std::size_t, 11> cytoscape = {2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::array<std::size_t, 11> d3 = {2, 3, 1, 0, 1, 1, 1, 1, 1, 1, 1};
  for (std::size_t k = 0; k < kTemplateExpressions.size(); ++k) {
    EXPECT_EQ(count(kCytoscapePageTemplate, kTemplateExpressions[k]), cytoscape[k]) << kTemplateExpressions[k];
    EXPECT_EQ(count(kD3PageTemplate, kTemplateExpressions[k]), d3[k]) << kTemplateExpressions[k];
  }
  // Nothing else that looks like an expression.
  EXPECT_EQ(count(kCytoscapePageTemplate, "{{"), 6u);
  EXPECT_EQ(count(kD3PageTemplate, "{{"), 12u);
  EXPECT_EQ(count(kD3PageTemplate, "{%"), 2u);
}

TEST(VisualizationShellTest, ClaimsOnlyGetOfThePagePaths) {
  for (std::string_view path : {"/viz/cytoscape", "/viz/d3", "/viz/go", "/viz/d3?", "/viz/go?x=1"}) {
    const auto effect = page_effect("GET", path);
    ASSERT_TRUE(effect) << path;
    EXPECT_EQ(effect->status, 200) << path;
    EXPECT_EQ(effect->content_type, "text/html; charset=utf-8");
  }
  // Method and path are matched exactly, including case. A trailing slash makes another path, and
  // "#x" is not cut off the way a query is.
  const std::pair<std::string_view, std::string_view> declined[] = {
      {"POST", "/viz/d3"}, {"get", "/viz/d3"},         {"HEAD", "/viz/go"},     {"GET", "/viz/D3"},
      {"GET", "/viz/d3.bundle"}, {"GET", "/viz/d3/"}, {"GET", "/viz"},         {"GET", "/api/viz/d3.json"},
      {"GET", "viz/d3"},   {"GET", "/viz/go#x"},        {"GET", "/viz/cytoscape/?"},
  };
  for (const auto& [method, path] : declined) EXPECT_FALSE(page_effect(method, path)) << method << path;

  // A page the dispatcher matched: the same answer.
  EXPECT_EQ(visualization_page_answer("/viz/d3", "/viz/d3?doc_id=a").body, page_effect("GET", "/viz/d3?doc_id=a")->body);
}

TEST(VisualizationShellTest, FilledPages) {
  const auto d3 = page_effect("GET", "/viz/d3?doc_id=a&unrelated=1");
  ASSERT_TRUE(d3);
  EXPECT_NE(d3->body.find("data-doc-id=\"a\""), std::string::npos);
  EXPECT_NE(d3->body.find("data-mode=\"reify\""), std::string::npos);
  EXPECT_NE(d3->body.find("INSERTION_METHOD = null;"), std::string::npos);
  EXPECT_FALSE(has_template_drift(d3->body));
  EXPECT_EQ(d3->body.find("bundle</b>"), std::string::npos);

  // %22 is not decoded, while a raw quote is escaped for the place it lands in: m"n becomes
  // m&quot;n in the HTML and m\"n in the script string. An empty mode falls back to reify, as a
  // missing one does.
  const auto quoted = page_effect("GET", "/viz/d3?doc_id=x%22y\"z&insertion_method=m\"n&mode=");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->body.find("data-doc-id=\"x%22y&quot;z\""), std::string::npos);
  EXPECT_NE(quoted->body.find(">m&quot;n</code>"), std::string::npos);
  EXPECT_NE(quoted->body.find("INSERTION_METHOD = \"m\\\"n\";"), std::string::npos);
  EXPECT_NE(quoted->body.find("data-query-mode=\"reify\" data-mode=\"reify\""), std::string::npos);
  EXPECT_NE(quoted->body.find("<code id=\"bar-mode\">reify</code>"), std::string::npos);

  const auto cytoscape = page_effect("GET", "/viz/cytoscape?insertion_method=document_parser_v1");
  ASSERT_TRUE(cytoscape);
  EXPECT_NE(cytoscape->body.find("= \"document_parser_v1\";"), std::string::npos);
  EXPECT_FALSE(has_template_drift(cytoscape->body));
}

TEST(VisualizationShellTest, Drift) {
  // Each request is paired with the route its error must name, which is the path without the
  // query. Template marks that arrive in a query value count as drift too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/viz/cytoscape?doc_id=a{{b", "/viz/cytoscape"},
      {"/viz/d3?mode={%", "/viz/d3"},
      {"/viz/d3?insertion_method={{ mode }}&doc_id=x", "/viz/d3"},
  };
  for (const auto& [path, route] : cases) {
    const auto effect = page_effect("GET", path);
    ASSERT_TRUE(effect) << path;
    EXPECT_EQ(effect->status, 500);
    EXPECT_EQ(effect->content_type, "application/json");
    EXPECT_EQ(effect->body, std::string(R"({"code":"MARNIVOLE_TEMPLATE_DRIFT","message":"Unhandled visualization template expression in )") +
                                std::string(route) + "\"}");
  }
  // The GoJS page is sent as stored, whatever the query.
  const auto go = page_effect("GET", "/viz/go?doc_id={{");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 200);
  EXPECT_EQ(go->body, kGoPage);
}

}  // namespace visualization_shell_test
}  // namespace marnivole
