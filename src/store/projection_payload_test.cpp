#include "store/projection_payload.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"

namespace marnivole {
namespace projection_payload_test {

JsonObject object_of(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value());
  return value->as_object();
}

TEST(ProjectionPayloadTest, Goldens) {
  struct Case {
    const char* input;
    const char* stored;
  };
  const Case cases[] = {
      // Top-level keys by byte order, the key U+00E9 after "z"; nested order kept.
      {R"({"b":1,"\u00e9":2,"a":{"z":1,"y":2},"z":[3,{"q":1,"p":2}]})",
       R"({"a":{"z":1,"y":2},"b":1,"z":[3,{"q":1,"p":2}],"\u00e9":2})"},
      // Astral characters as a lowercase surrogate pair; DEL and "/" raw.
      {"{\"s\":\"\xF0\x9F\x98\x80\x7F/\"}", "{\"s\":\"\\ud83d\\ude00\x7F/\"}"},
      // Control characters: short escapes where JSON has them, else \u00xx.
      {R"({"c":"\u001f\n\b\f\r\t\u0000"})", R"({"c":"\u001f\n\b\f\r\t\u0000"})"},
      // Quotes and backslashes; no blanks anywhere.
      {R"({ "k" : [ "\"" , "\\" , true , null , -5 ] })", R"({"k":["\"","\\",true,null,-5]})"},
      // Floats in the compact text.
      {R"({"f":1.5,"g":1e16,"h":1.0,"i":-0.0,"j":1e-7})", R"({"f":1.5,"g":1e16,"h":1.0,"i":-0.0,"j":1e-7})"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projection_payload_json(object_of(c.input)), c.stored) << c.input;
  }
}

TEST(ProjectionPayloadTest, ReadsBackToTheSameValue) {
  const JsonObject payload = object_of(R"({"é":"ü€😀","n":{"b":[1.25,"x"],"a":null}})");
  auto back = parse_json(projection_payload_json(payload));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_object().find("n")->as_object(), payload.find("n")->as_object());
  EXPECT_EQ(*back->as_object().find("é"), *payload.find("é"));
}

}  // namespace projection_payload_test
}  // namespace marnivole
