/*
 * Tests the path from query string to filled page, first in pieces and then as a whole. The early
 * tests fix how query values are read and how each escaping treats them. The later ones fill
 * templates, either one built from the whole expression table or short texts, and check both the
 * page and whether it drifts. Expected pages are written out in full, so a change to a replacement
 * or to the table order shows up here.
 */
#include "api/viz/page_template.h"

#include <gtest/gtest.h>

#include <string>

namespace marnivole {
namespace page_template_test {

// A template holding every expression once, between markers.
std::string all_expressions() {
  std::string text;
  for (std::size_t k = 0; k < kTemplateExpressions.size(); ++k) {
    // Markers count from 1 while k counts from 0, so "|1:" stands before kTemplateExpressions[0].
    text += "|" + std::to_string(k + 1) + ":";
    text += kTemplateExpressions[k];
  }
  return text + "|";
}

TEST(PageTemplateTest, QueryValues) {
  // In the third row the empty "mode=" and "doc_id=" are passed over, giving "graph" and "b". A
  // name without "=" counts as absent, and in "doc_id=a=b" only the first "=" separates, leaving
  // "a=b".
  const struct {
    std::string_view path;
    std::string_view doc_id, mode;
    std::optional<std::string_view> method;
  } cases[] = {
      {"/viz/d3", "", "reify", std::nullopt},
      {"/viz/d3?doc_id=a&other=1", "a", "reify", std::nullopt},
      {"/viz/d3?mode=&doc_id=&doc_id=b&mode=graph", "b", "graph", std::nullopt},
      {"/viz/d3?doc_id=a%20b+c&insertion_method=", "a%20b+c", "reify", std::nullopt},
      {"/viz/d3?insertion_method=x&insertion_method=y", "", "reify", "x"},
      {"/viz/d3?doc_id", "", "reify", std::nullopt},
      {"/viz/d3?doc_id=a=b", "a=b", "reify", std::nullopt},
  };
  for (const auto& c : cases) {
    const PageQuery query = page_query(c.path);
    EXPECT_EQ(query.doc_id, c.doc_id) << c.path;
    EXPECT_EQ(query.mode, c.mode) << c.path;
    // Compares optionals, so an absent method differs from an empty one: "insertion_method=" must
    // give none.
    EXPECT_EQ(query.insertion_method, c.method) << c.path;
  }
}

TEST(PageTemplateTest, HtmlEscapeReplacesTheAmpersandFirst) {
  EXPECT_EQ(html_escape("1 < 2 > 0 & \"a\" 'b'"), "1 &lt; 2 &gt; 0 &amp; &quot;a&quot; &#39;b&#39;");
  // Text that already looks like an entity is escaped again, so the browser shows "&lt;"
  // literally.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(html_escape("\xC3\xA9"), "\xC3\xA9");
}

TEST(PageTemplateTest, ScriptJsonString) {
  // The row with three E2 80 sequences ends in A7, which shares its first two bytes with the line
  // separators. It must pass unchanged, proving that the third byte is checked.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"document_parser_v1", R"("document_parser_v1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"</script><script>x()</script>", R"("\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")"},
      {"<!--", R"("\u003c!--")"},
      {"a&b", R"("a\u0026b")"},
      {"line\nfeed\t\x01", R"("line\nfeed\t\u0001")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\""},
      {"caf\xc3\xa9 {{", "\"caf\xc3\xa9 {{\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(script_json_string(text), literal) << text;
}

TEST(PageTemplateTest, Replacements) {
  const std::string stored = all_expressions();
  // Each row shows the same value in its HTML slots (1 to 3) and its script slots (4 and 5), where
  // the escaping differs. Slots 6 to 11 do not depend on the query.
  const struct {
    PageQuery query;
    std::string_view page;
  } cases[] = {
      {{"", "reify", std::nullopt}, "|1:|2:reify|3:|4:null|5:null|6:|7:null|8:null|9:null|10:false|11:null|"},
      {{"a\"b", "g'r", "x\"y"},
       "|1:a&quot;b|2:g&#39;r|3:x&quot;y|4:\"x\\\"y\"|5:\"x\\\"y\"|6:|7:null|8:null|9:null|10:false|11:null|"},
      // A backslash only matters inside a script literal: HTML text keeps it.
      {{"a\\", "m", "b\\"}, "|1:a\\|2:m|3:b\\|4:\"b\\\\\"|5:\"b\\\\\"|6:|7:null|8:null|9:null|10:false|11:null|"},
      {{"</script>", "<b>&amp;", "</script>"},
       "|1:&lt;/script&gt;|2:&lt;b&gt;&amp;amp;|3:&lt;/script&gt;|4:\"\\u003c/script\\u003e\"|"
       "5:\"\\u003c/script\\u003e\"|6:|7:null|8:null|9:null|10:false|11:null|"},
      {{"", "reify", "\xe2\x80\xa8"},
       "|1:|2:reify|3:\xe2\x80\xa8|4:\"\\u2028\"|5:\"\\u2028\"|6:|7:null|8:null|9:null|10:false|11:null|"},
  };
  for (const auto& c : cases) {
    const std::string page = fill_page_template(stored, c.query);
    EXPECT_EQ(page, c.page);
    EXPECT_FALSE(has_template_drift(page)) << page;
  }
}

// Inserted text is never scanned again: a value holding an expression text
// (or "{{", "{%") stays as it is and the page drifts.
TEST(PageTemplateTest, InsertedTextIsNotScannedAgain) {
  for (std::string_view expression : kTemplateExpressions) {
    const std::string value(expression);
    // Slots 0, 1 and 2 put the value in doc_id, mode and insertion_method. The last is empty at
    // first, so emplace() creates the string that is then assigned.
    for (int slot = 0; slot < 3; ++slot) {
      PageQuery query{"", "reify", std::nullopt};
      (slot == 0 ? query.doc_id : slot == 1 ? query.mode : query.insertion_method.emplace()) = value;
      const std::string page = fill_page_template("<p>{{ doc_id or '' }}{{ mode }}{{ insertion_method or '' }}</p>", query);
      // The first two characters of a table entry are "{{" or "{%". Neither escaping changes
      // braces or the percent sign, so they reach the page intact.
      EXPECT_NE(page.find(value.substr(0, 2)), std::string::npos) << page;
      EXPECT_TRUE(has_template_drift(page)) << page;
    }
  }
  // "M" must not appear in the result: it would mean that the inserted "{{ mode }}" had been
  // filled in turn.
  PageQuery query{"{{ mode }}", "M", "{{ mode }}"};
  EXPECT_EQ(fill_page_template("{{ doc_id or '' }}/{{ (insertion_method or none) | tojson }}", query),
            "{{ mode }}/\"{{ mode }}\"");
  query = {"{%", "reify", std::nullopt};
  EXPECT_TRUE(has_template_drift(fill_page_template("{{ doc_id or '' }}", query)));
}

TEST(PageTemplateTest, TemplateText) {
  const PageQuery query{"d", "m", std::nullopt};
  // Matching is byte for byte, so "{{mode}}" without spaces and "{{ doc_id }}" without its "or ''"
  // part stay as they are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"{", "{"},
      {"{{ mode }}{{ mode }}", "mm"},
      {"{{{ mode }}}", "{m}"},
      {"{{ mode }", "{{ mode }"},
      {"{{mode}}", "{{mode}}"},
      {"{{ doc_id }}", "{{ doc_id }}"},
      {"x{% if is_bundle %}&nbsp;|&nbsp;<b>bundle</b>=<code>true</code>{% endif %}y", "xy"},
  };
  for (const auto& [stored, page] : cases) EXPECT_EQ(fill_page_template(stored, query), page) << stored;
  for (std::string_view drift : {"{{ mode }", "{{mode}}", "{{ doc_id }}", "a{%b", "{{"}) {
    EXPECT_TRUE(has_template_drift(fill_page_template(drift, query))) << drift;
  }
  // Only the two adjacent opening characters count: closing marks, a lone brace and "{ {" do not.
  for (std::string_view plain : {"{ {", "%}", "}}", "{", "{ % "}) EXPECT_FALSE(has_template_drift(plain)) << plain;
}

}  // namespace page_template_test
}  // namespace marnivole
