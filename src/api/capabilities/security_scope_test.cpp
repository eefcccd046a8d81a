/*
 * Checks security_scope_value against whole expected texts, one principal for each rule or
 * fallback. Both sides are compact JSON, so a changed key order or an added key fails a case just
 * as a wrong value does.
 */
#include "api/capabilities/security_scope.h"

#include <gtest/gtest.h>

#include <string_view>

#include "json/json_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace security_scope_test {

// The cases run from an empty principal, where every fallback applies, to one that names its
// namespaces outright. Two deserve care when the rules change. "Beta,alpha" expects "alpha"
// although "B" is a smaller byte than "a", so it passes only if the names are lower-cased before
// the smallest is chosen. In the case with tenant 7, the number is passed over both as a scope
// candidate and as a path part, which leaves "Zone" to give "zone" and the path empty.
TEST(SecurityScopeTest, Goldens) {
  // A new case needs all seven keys in its expected text, in the order the function inserts them,
  // with empty strings for absent parts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})",
       R"({"storage_namespace":"docs","execution_namespace":"docs","security_scope":"docs",)"
       R"("security_scope_path":"","tenant":"","workspace":"","project":""})"},
      // The anonymous principal's namespace.
      {R"({"sub":"anonymous","role":"ro","ns":"workflow"})",
       R"({"storage_namespace":"workflow","execution_namespace":"workflow","security_scope":"workflow",)"
       R"("security_scope_path":"","tenant":"","workspace":"","project":""})"},
      // Sorted by bytes: alpha first.
      {R"({"ns":"Beta,alpha"})",
       R"({"storage_namespace":"alpha","execution_namespace":"alpha","security_scope":"alpha",)"
       R"("security_scope_path":"","tenant":"","workspace":"","project":""})"},
      {R"({"ns":["  ",7]})",
       R"({"storage_namespace":"docs","execution_namespace":"docs","security_scope":"docs",)"
       R"("security_scope_path":"","tenant":"","workspace":"","project":""})"},
      // The tenant wins over the path.
      {R"({"tenant":"North","workspace":"Ops"})",
       R"({"storage_namespace":"docs","execution_namespace":"docs","security_scope":"north",)"
       R"("security_scope_path":"north/ops","tenant":"north","workspace":"ops","project":""})"},
      // "*" is skipped; an empty tenant is no candidate; the path then.
      {R"({"security_scope":"*","tenant":"","workspace":"W","project":"P","scope":""})",
       R"({"storage_namespace":"docs","execution_namespace":"docs","security_scope":"w/p",)"
       R"("security_scope_path":"w/p","tenant":"","workspace":"w","project":"p"})"},
      {R"({"security_scope":"*","scope":"Zone","tenant":7})",
       R"({"storage_namespace":"docs","execution_namespace":"docs","security_scope":"zone",)"
       R"("security_scope_path":"","tenant":"","workspace":"","project":""})"},
      // Namespaces given outright: lower-cased, not trimmed; empty ones fall back.
      {R"({"ns":"b,a","storage_ns":" Store ","execution_ns":"","security_scope":"S"})",
       R"({"storage_namespace":" store ","execution_namespace":"a","security_scope":"s",)"
       R"("security_scope_path":"","tenant":"","workspace":"","project":""})"},
  };
  for (const auto& [principal, scope] : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the principal's text is printed to tell
    // which case failed.
    EXPECT_EQ(compact_json(security_scope_value(testing::json(principal))), scope) << principal;
  }
}

}  // namespace security_scope_test
}  // namespace marnivole
