/*
 * Checks the form reader against a table of raw queries with their expected pairs, and the JSON
 * body reader by the media types it accepts and the status of each rejection. json_request builds
 * the requests for the latter, leaving out the header or the body where its argument is nullopt.
 */
#include "api/server/form_query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/server/json_body.h"

namespace marnivole {
namespace form_query_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormQuery, Pairs) {
  struct Case {
    const char* query;
    Pairs pairs;
  };
  // The ill-formed cases pin how many U+FFFD come out. The truncated "%E2%82" gives one, since
  // both bytes begin a valid sequence; "%C0%AF" gives two and the surrogate "%ED%A0%80" three, one
  // per byte, since no valid sequence starts with C0 or with ED A0. A U+FFFD already in the input
  // passes unchanged.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%61=%2B%20%2b", {{"a", "+ +"}}},
      {"a=%0D%0A", {{"a", "\r\n"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%zz%41", {{"a", "%zzA"}}},
      {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
      {"a=%E2%82", {{"a", "\xEF\xBF\xBD"}}},
      {"a=%C0%AF", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"a=%ED%A0%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"a=%EF%BF%BDx", {{"a", "\xEF\xBF\xBDx"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(form_pairs(c.query), c.pairs) << c.query;
}

TEST(FormQuery, Fields) {
  // "other" may come twice because it is not listed; "id=" gives an empty string, which differs
  // from the nullopt of an absent name.
  auto read = read_form_fields("event=e&other=1&other=2&id=", {"event", "id"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)[0], "e");
  EXPECT_EQ((*read)[1], "");
  auto absent = read_form_fields("x=1", {"event", "id"});
  EXPECT_EQ((*absent)[0], std::nullopt);
  EXPECT_EQ(read_form_fields("id=1&event=a&id=2", {"event", "id"}).error(),
            "Failed to deserialize query string: duplicate field `id`");
  // Names compare after decoding.
  EXPECT_EQ(read_form_fields("event=a&%65vent=b", {"event", "id"}).error(),
            "Failed to deserialize query string: duplicate field `event`");
  EXPECT_EQ(target_query("/api/events?event=a?b"), "event=a?b");
  EXPECT_EQ(target_query("/api/events"), "");
}

HttpRequest json_request(std::optional<std::string> content_type, std::optional<std::string> body) {
  HttpRequest request;
  if (content_type) request.headers.add("Content-Type", *content_type);
  request.body = std::move(body);
  return request;
}

TEST(JsonBody, MediaTypes) {
  for (const char* accepted : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                               " application/json ;x=1", "application/vnd.api+json", "text/x+json"}) {
    EXPECT_TRUE(is_json_content_type(accepted)) << accepted;
  }
  // A "+json" suffix counts only after a type and a non-empty subtype, so "application/+json" and
  // "+json" are both refused.
  for (const char* refused : {"", "text/plain", "application/jsonx", "application/+json", "json", "application/",
                              "/json", "application/json-seq", "+json"}) {
    EXPECT_FALSE(is_json_content_type(refused)) << refused;
  }
}

TEST(JsonBody, RejectionsInOrder) {
  // Reduces a read to one status: 200 stands for a body that parsed, anything else is the
  // rejection's own.
  auto answer = [](std::optional<std::string> type, std::optional<std::string> body) {
    auto read = json_body(json_request(std::move(type), std::move(body)));
    return read ? 200 : read.error().status;
  };
  EXPECT_EQ(answer(std::nullopt, "{}"), 415);
  EXPECT_EQ(answer("text/plain", std::nullopt), 415);  // the media type before the size
  // A missing body is answered 413 but an empty one 400, so nullopt and "" must stay distinct on
  // the way here.
  EXPECT_EQ(answer("application/json", std::nullopt), 413);
  EXPECT_EQ(answer("application/json", ""), 400);
  EXPECT_EQ(answer("application/json", "{"), 400);
  // A second value after the first is refused, while whitespace around a single value is accepted.
  EXPECT_EQ(answer("application/json", "{} {}"), 400);
  EXPECT_EQ(answer("application/json", " {\"a\":1} "), 200);
  auto refused = json_body(json_request("text/plain", "{}"));
  EXPECT_EQ(refused.error().content_type, "text/plain; charset=utf-8");
  auto bad = json_body(json_request("application/json", "{"));
  EXPECT_EQ(bad.error().body, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1");
}

}  // namespace form_query_test
}  // namespace marnivole
