/*
 * Table tests that parse small JSON texts and check what the principal readers make of them,
 * fallbacks included. Each row pairs a principal with the answer wanted, and the principal's text
 * is streamed into the failure message so that a failing row names itself.
 */
#include "api/auth/principal_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_testing.h"

namespace marnivole {
namespace principal_readers_test {

using testing::json;

TEST(PrincipalReadersTest, Role) {
  // The "roles" row shows that the list is not consulted for this answer: a principal holding rw
  // only there still reads as ro.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"role":"rw"})", "rw"},       {R"({"role":"RW"})", "rw"},   {R"({"role":"Ro"})", "ro"},
      {R"({"role":" rw"})", "ro"},      {R"({"role":"admin"})", "ro"}, {R"({"role":1})", "ro"},
      {R"({"roles":["rw"]})", "ro"},    {"{}", "ro"},                  {R"(["rw"])", "ro"},
      {R"("rw")", "ro"},
  };
  for (const auto& [principal, role] : cases) EXPECT_EQ(principal_role(json(principal)), role) << principal;
}

TEST(PrincipalReadersTest, Strings) {
  using Strings = std::vector<std::string>;
  // In "A,b,," the split yields A, b and two empty pieces; the empty ones are dropped, which
  // leaves a and b.
  const std::pair<std::string_view, Strings> cases[] = {
      {R"({"caps":"A,b,,"})", {"a", "b"}},
      {R"({"caps":["A",1,"  ","b c "]})", {"a", "b c"}},
      {R"({"caps":" x , X ,x"})", {"x", "x", "x"}},
      {R"({"caps":["a,b"]})", {"a,b"}},  // array elements are not split
      {R"({"caps":"\u3000A\u3000"})", {"a"}},
      {R"({"caps":null})", {}},
      {R"({"caps":{"a":1}})", {}},
      {R"({"caps":7})", {}},
      {"{}", {}},
      {"[]", {}},
  };
  for (const auto& [principal, strings] : cases) {
    EXPECT_EQ(principal_strings(json(principal), "caps"), strings) << principal;
  }
}

TEST(PrincipalReadersTest, Subject) {
  // With sub 5 the key is passed over as a non-string, so user_id is read and trimmed to bob.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"sub":"Alice"})", "alice"},
      {R"({"sub":"  ","user_id":"Bob"})", "anonymous"},  // a blank sub is taken
      {R"({"sub":5,"user_id":"  Bob  "})", "bob"},
      {R"({"user_id":null,"agent_id":"Agent-7"})", "agent-7"},
      {R"({"agent_id":"\u00a0x\u2003"})", "x"},
      {R"({"sub":["a"]})", "anonymous"},
      {"{}", "anonymous"},
      {"null", "anonymous"},
  };
  for (const auto& [principal, subject] : cases) EXPECT_EQ(principal_subject(json(principal)), subject) << principal;
}

}  // namespace principal_readers_test
}  // namespace marnivole
