// Document graph validation: the body reader, the rules in their order with
// their messages, pointer conversion, the keys of the answer.
#include "api/design/document_graph_validation.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"
#include "workflow/design/design_testing.h"

namespace marnivole {
namespace document_graph_validation_test {

using testing::json;
using testing::json_object;

// A span that passes the span rules, with 0 < 5 for its offsets. Its doc_id `d` differs from the
// `doc` that message() hands over and entities holding it still pass, so the two are not compared.
constexpr std::string_view kSpan =
    R"({"collection_page_url":"doc://d","document_page_url":"doc://d#c","doc_id":"d","insertion_method":"m",)"
    R"("start_char":0,"end_char":5})";

// `entity` with one member replaced (or removed when `value` is empty).
JsonObject with_member(JsonObject entity, std::string_view key, std::string_view value) {
  // An empty `value` can stand for removal because it is not JSON text; an empty JSON string is
  // passed as two quote characters, as the relation case does.
  if (!value.empty()) {
    entity.insert_or_assign(std::string(key), json(value));
    return entity;
  }
  JsonObject kept;
  for (const JsonMember& member : entity) {
    if (member.key != key) kept.insert_or_assign(member.key, member.value);
  }
  return kept;
}

// A node and an edge that pass, with one member replaced or removed.
JsonObject node_with(std::string_view key, std::string_view value) {
  // The mention is the bare span without a `spans` member, and the rules then read the mention
  // itself as the span. Cases that leave `mentions` alone go through that form.
  return with_member(json_object(R"({"id":"n","label":"L","summary":"S","type":"entity","mentions":[)" +
                                 std::string(kSpan) + "]}"),
                     key, value);
}

// The starting edge uses the loosest forms the edge rules accept, such as an empty `target_ids`
// and a null `source_edge_ids`.
JsonObject edge_with(std::string_view key, std::string_view value) {
  return with_member(json_object(R"({"id":"e","label":"L","summary":"S","type":"relationship","mentions":[)" +
                                 std::string(kSpan) + R"(],"relation":"r","source_ids":["a"],"target_ids":[],)"
                                 R"("source_edge_ids":null,"target_edge_ids":["e"]})"),
                     key, value);
}

// Takes the entity by value because validate_graph_entity needs a mutable object and may add
// `mentions` to it; that change stays in this copy. A passing entity answers nullopt, turned into
// `pass` so that passes and failures fit one table.
std::string message(JsonObject entity, bool is_edge = false) {
  return validate_graph_entity(entity, "doc", "document_parser_v1", is_edge).value_or("pass");
}

// Apart from the empty object, each case changes one member of a passing entity, so the expected
// text names the rule under test. `{}` breaks several rules and answers for the label, the first
// in order.
TEST(DocumentGraphValidation, EntityRulesInOrder) {
  struct Case {
    JsonObject entity;
    bool is_edge;
    std::string expected;
  };
  // The `is_edge` flag turns on the edge rules, not the `type` member, so an edge without
  // `source_ids` passes when checked as a node. An empty relation passes because just its JSON
  // type is checked. `{"note":1}` has no span field and counts as having no spans, whereas
  // `{"doc_id":"d"}` is read as a span and fails on its missing collection_page_url.
  const Case cases[] = {
      {node_with("id", ""), false, "pass"},
      {json_object("{}"), false, "label must be a string"},
      {node_with("label", "7"), false, "label must be a string"},
      {node_with("summary", ""), false, "summary must be a string"},
      {node_with("type", R"("Entity")"), false, "type must be entity, relationship, or reference_pointer"},
      {node_with("type", ""), false, "type must be entity, relationship, or reference_pointer"},
      {node_with("type", R"("reference_pointer")"), false, "pass"},
      {node_with("mentions", "[]"), false, "at least one mention is required"},
      {node_with("mentions", ""), false, "at least one mention is required"},
      {node_with("mentions", "null"), false, "at least one mention is required"},
      {node_with("mentions", R"([{"spans":[]}])"), false, "grounding spans must be a non-empty array"},
      {node_with("mentions", R"(["text"])"), false, "grounding spans must be a non-empty array"},
      {node_with("mentions", R"([{"note":1}])"), false, "grounding spans must be a non-empty array"},
      {node_with("mentions", R"([{"spans":[)" + std::string(kSpan) + R"(,7]}])"), false,
       "mention span must be an object"},
      // A mention with `spans` is not itself a span, whatever else it holds.
      {node_with("mentions", R"([{"spans":[)" + std::string(kSpan) + R"(],"doc_id":5}])"), false, "pass"},
      {node_with("mentions", R"([{"doc_id":"d"}])"), false, "mention span collection_page_url must be a string"},
      // Edges add their own rules after the node rules.
      {edge_with("source_ids", ""), false, "pass"},
      {edge_with("relation", ""), true, "relation must be a string"},
      {edge_with("relation", R"("")"), true, "pass"},
      {edge_with("source_ids", R"(["a",1])"), true, "source_ids must be an array of strings"},
      {edge_with("target_ids", "null"), true, "target_ids must be an array of strings"},
      {edge_with("source_edge_ids", ""), true, "source_edge_ids must be null or an array of strings"},
      {edge_with("target_edge_ids", R"("e")"), true, "target_edge_ids must be null or an array of strings"},
      {edge_with("label", ""), true, "label must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::compact(c.entity));
    EXPECT_EQ(message(c.entity, c.is_edge), c.expected);
  }
}

// A span that breaks two rules answers for the earlier one: `{"document_page_url":1}` is refused
// for the absent collection_page_url, and the text fields come before the offsets.
TEST(DocumentGraphValidation, SpanRules) {
  const std::string head =
      R"({"collection_page_url":"c","document_page_url":"p","doc_id":"x","insertion_method":"m",)";
  struct Case {
    std::string span;
    std::string expected;
  };
  // An end_char of -1 is accepted after a start of 5, while -2 and an equal end fail. Integers are
  // judged by how they are written and by range: 1.0 and 1e2 are refused, 9223372036854775808 is
  // one above the signed 64-bit maximum and so no integer, and -9223372036854775808 just fits and
  // fails on the sign rule instead.
  const Case cases[] = {
      {head + R"("start_char":0,"end_char":1})", "pass"},
      {head + R"("start_char":5,"end_char":5})", "mention span end_char must be > start_char"},
      {head + R"("start_char":5,"end_char":-1})", "pass"},
      {head + R"("start_char":5,"end_char":-2})", "mention span end_char must be > start_char"},
      {head + R"("start_char":-1,"end_char":4})", "mention span start_char must be >= 0"},
      {head + R"("start_char":1.0,"end_char":4})", "mention span start_char must be an integer"},
      {head + R"("start_char":1e2,"end_char":400})", "mention span start_char must be an integer"},
      {head + R"("start_char":9223372036854775808,"end_char":-1})", "mention span start_char must be an integer"},
      {head + R"("start_char":-9223372036854775808,"end_char":-1})", "mention span start_char must be >= 0"},
      {head + R"("start_char":0,"end_char":"9"})", "mention span end_char must be an integer"},
      {head + R"("start_char":0})", "mention span end_char must be an integer"},
      {R"({"collection_page_url":"c","document_page_url":"p","insertion_method":"m","start_char":0,"end_char":1})",
       "mention span doc_id must be a string"},
      {R"({"collection_page_url":"c","document_page_url":"p","doc_id":"x","insertion_method":null})",
       "mention span insertion_method must be a string"},
      {R"({"document_page_url":1})", "mention span collection_page_url must be a string"},
      {"[]", "mention span must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    EXPECT_EQ(validate_graph_span(json(c.span)).value_or("pass"), c.expected);
  }
}

// Converted pointers go through the ordinary span rules afterwards, so a failure can come from the
// conversion (`pointer ...`) or from the span check (`mention span ...`).
TEST(DocumentGraphValidation, PointersBecomeMentionsOnlyWithoutMentions) {
  JsonObject node = node_with("mentions", "");
  node.insert_or_assign("metadata", json(R"({"pointers":[{"source_cluster_id":"c7","start_char":3,"end_char":-1,)"
                                         R"("verbatim_text":"h\u00e9llo"}]})"));
  ASSERT_EQ(validate_graph_entity(node, "doc-1", "manual", false), std::nullopt);
  EXPECT_EQ(compact_json(*node.find("mentions")),
            R"([{"doc_id":"doc-1","collection_page_url":"doc://doc-1","document_page_url":"doc://doc-1#c7",)"
            R"("insertion_method":"manual","start_char":3,"end_char":1000000000,"excerpt":"h)" "\u00e9" R"(llo"}])");

  // The excerpt holds the first 400 characters, not bytes.
  std::string long_text;
  // The letter takes two bytes in UTF-8, so the text has 401 characters in 802 bytes. The expected
  // excerpt is 800 bytes; a cut at 400 bytes would keep just 200 characters.
  for (int i = 0; i < 401; ++i) long_text += "\u00e9";
  JsonObject long_node = node_with("mentions", "");
  JsonObject pointer = json_object(R"({"source_cluster_id":"c","start_char":0,"end_char":1})");
  pointer.insert_or_assign("verbatim_text", JsonValue(long_text));
  JsonArray pointers;
  pointers.emplace_back(std::move(pointer));
  JsonObject metadata;
  metadata.insert_or_assign("pointers", JsonValue(std::move(pointers)));
  long_node.insert_or_assign("metadata", JsonValue(std::move(metadata)));
  ASSERT_EQ(validate_graph_entity(long_node, "d", "m", false), std::nullopt);
  EXPECT_EQ(long_node.find("mentions")->as_array()[0].find("excerpt")->as_string(), long_text.substr(0, 800));

  struct Case {
    std::string mentions;  // empty: no key
    std::string pointers;
    std::string expected;
  };
  // A start of -3 is an integer, so the conversion takes it and the span rule refuses it. A
  // pointer that is no object fails like one without a source_cluster_id, and a non-text
  // `verbatim_text` is no failure. With `mentions` null the key is present, so the good pointer
  // beside it is not converted.
  const Case cases[] = {
      {"", R"([{"source_cluster_id":"c","start_char":-3,"end_char":4}])", "mention span start_char must be >= 0"},
      {"", R"([{"start_char":0,"end_char":4}])", "pointer source_cluster_id must be a string"},
      {"", R"([{"source_cluster_id":"c","start_char":0,"end_char":4},5])",
       "pointer source_cluster_id must be a string"},
      {"", R"([{"source_cluster_id":"c","start_char":"0","end_char":4}])", "pointer start_char must be an integer"},
      {"", R"([{"source_cluster_id":"c","start_char":0,"end_char":4.5}])", "pointer end_char must be an integer"},
      {"", R"([{"source_cluster_id":"c","start_char":0,"end_char":4,"verbatim_text":7}])", "pass"},
      {"", "[]", "at least one mention is required"},
      {"null", R"([{"source_cluster_id":"c","start_char":0,"end_char":4}])", "at least one mention is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions + " " + c.pointers);
    JsonObject entity = node_with("mentions", c.mentions);
    entity.insert_or_assign("metadata", json(R"({"pointers":)" + c.pointers + "}"));
    EXPECT_EQ(message(entity), c.expected);
  }
  // A failing pointer leaves the entity as it was.
  JsonObject failing = node_with("mentions", "");
  failing.insert_or_assign("metadata", json(R"({"pointers":[{"source_cluster_id":"c","start_char":0,"end_char":4},)"
                                            R"({"source_cluster_id":1}]})"));
  const std::string before = testing::compact(failing);
  EXPECT_EQ(message(failing), "pointer source_cluster_id must be a string");
  EXPECT_EQ(testing::compact(failing), before);
}

ApiEffectResponse validate(std::string body) {
  return document_graph_validation_answer(ApiEffectRequest{.method = "POST",
                                                           .path = "/api/document.validate_graph?x=1",
                                                           .body = std::move(body),
                                                           .principal = JsonValue()});
}

TEST(DocumentGraphValidation, AnswerKeysAndErrorTexts) {
  const std::string good = testing::compact(node_with("id", R"("good")"));
  // `{"id":7,"label":"x"}` gets the key `unknown` and a summary message, then the closing `{}`
  // gets `unknown` too and leaves its label message there. The three failing `dup` nodes go from
  // summary to label to mentions while the entry keeps its place after `A`. The passing `good`
  // node must not appear, and an edge without an id is `unknown-edge` even when it has a label.
  ApiEffectResponse answer = validate(R"({"doc_id":"d","nodes":[{"id":"node-a"},{"id":7,"label":"x"},)"
                                      R"({"label":"A"},{"id":"dup","label":"L"},)" +
                                      good + R"(,{"id":"dup"},{"id":"dup","label":"L","summary":"S","type":"entity",)"
                                      R"("mentions":[]},{}],"edges":[{"label":"L"},{"id":"e1"}],"extra":[1]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  // The error is stored as a JSON string that itself holds JSON text, so its quotes appear escaped
  // in the body.
  const std::string label = R"("[{\"type\":\"value_error\",\"msg\":\"label must be a string\"}]")";
  EXPECT_EQ(answer.body,
            R"({"ok":false,"node_errors":{"node-a":)" + label + R"(,"unknown":)" + label + R"(,"A":)" +
                R"("[{\"type\":\"value_error\",\"msg\":\"summary must be a string\"}]","dup":)"
                R"("[{\"type\":\"value_error\",\"msg\":\"at least one mention is required\"}]"},)"
                R"("edge_errors":{"unknown-edge":)" +
                R"("[{\"type\":\"value_error\",\"msg\":\"summary must be a string\"}]","e1":)" + label + "}}");
  EXPECT_EQ(graph_validation_error("label must be a string"),
            R"([{"type":"value_error","msg":"label must be a string"}])");

  // Without edges and insertion_method; the array form with trailing defaults.
  EXPECT_EQ(validate(R"({"doc_id":"d","nodes":[]})").body, R"({"ok":true,"node_errors":{},"edge_errors":{}})");
  EXPECT_EQ(validate(R"(["d","m",[)" + good + "]]").body, R"({"ok":true,"node_errors":{},"edge_errors":{}})");
}

TEST(DocumentGraphValidation, UnreadableBodiesAnswer422) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The column is where reading stopped: a missing field shows at the closing brace (character 14
  // of the first body), a repeated key at its closing quote, column 32. `["d"]` reports length 2,
  // not 1, because the absent insertion_method takes its default and `nodes` is the first field
  // that has none.
  const Case cases[] = {
      {R"({"doc_id":"d"})", "missing field `nodes` at line 1 column 14"},
      {R"({"nodes":[]})", "missing field `doc_id` at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"doc_id":"d","nodes":[]} x)", "trailing characters at line 1 column 27"},
      {R"({"doc_id":"d","nodes":[],"nodes":[]})", "duplicate field `nodes` at line 1 column 32"},
      {R"({"doc_id":"d","nodes":[1]})", "invalid type: integer `1`, expected a map at line 1 column 24"},
      {"[]", "invalid length 0, expected struct DocumentGraphProposalInput with 4 elements at line 1 column 2"},
      {R"(["d"])", "invalid length 2, expected struct DocumentGraphProposalInput with 4 elements at line 1 column 5"},
      {R"(["d","m"])",
       "invalid length 2, expected struct DocumentGraphProposalInput with 4 elements at line 1 column 9"},
      {"7", "invalid type: integer `7`, expected struct DocumentGraphProposalInput at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiEffectResponse answer = validate(c.body);
    EXPECT_EQ(answer.status, 422);
    // The message is pasted into JSON text without escaping, which works as long as the messages
    // above hold no quote or backslash. Reading and rewriting the text gives the compact form to
    // compare with.
    EXPECT_EQ(answer.body, compact_json(json(R"({"code":"MARNIVOLE_INVALID_REQUEST","message":")" + c.message +
                                             R"("})")));
  }
}

}  // namespace document_graph_validation_test
}  // namespace marnivole
