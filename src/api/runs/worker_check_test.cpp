/*
 * Runs both worker checks over tables of JSON principals. Each row states whether the caller
 * passes, and a refusal must also match in status and exact body. The checks are called directly,
 * with no server or store behind them.
 */
#include "api/runs/worker_check.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"

namespace marnivole {
namespace worker_check_test {

// The refused rows pin the accepted shapes: a string only under "role", an array only under
// "roles". The last two show that an empty object and a JSON null are refused like any principal
// without the role.
TEST(WorkerCheck, TheRoleComesFromRoleOrRolesInAsciiLowerCase) {
  struct Case {
    const char* principal;
    bool worker;
  };
  const Case cases[] = {
      {R"({"sub":"w1","role":"worker"})", true},
      {R"({"sub":"w1","role":"WORKER"})", true},
      {R"({"sub":"w1","roles":["ro","Worker"]})", true},
      {R"({"sub":"anonymous","role":"ro","roles":["worker"],"ns":"workflow"})", true},
      {R"({"sub":"w1","role":"ro","roles":["ro"]})", false},
      {R"({"sub":"w1","roles":"worker"})", false},      // a string is no list here
      {R"({"sub":"w1","roles":[" worker"]})", false},   // not trimmed
      {R"({"sub":"w1","role":["worker"]})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    // The parse result is unwrapped without a test, so each row's principal must be valid JSON.
    auto refusal = require_worker_role(parse_json(c.principal).value());
    // No refusal means the caller passed, hence the negation. EXPECT rather than ASSERT lets later
    // rows run after a mismatch, and the streamed principal tells which row failed.
    EXPECT_EQ(!refusal.has_value(), c.worker) << c.principal;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body, R"({"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"worker role required"})");
    }
  }
}

// Two rows share one principal and the claimant "anyone" and differ only in the header flag, so
// the flag alone decides between pass and refusal. The rows without a usable subject show the
// fallback name at work: "worker-1" is refused while "Anonymous" passes.
TEST(WorkerCheck, TheClaimantMustBeTheSubjectUnlessTheRolesHeaderSpeaks) {
  struct Case {
    const char* principal;
    bool from_roles_header;
    const char* claimed_by;
    bool passes;
  };
  const Case cases[] = {
      {R"({"sub":"worker-1"})", false, "worker-1", true},
      {R"({"sub":" Worker-1 "})", false, "\u00a0WORKER-1\t", true},  // both trimmed and lower-cased
      {R"({"sub":"worker-1"})", false, "worker-2", false},
      {R"({"user_id":"w9"})", false, "w9", true},
      {R"({"sub":"worker-1"})", false, "", false},
      // The trusted roles header names no one: the claimant is taken as sent.
      {R"({"sub":"anonymous","role":"ro","roles":["worker"],"ns":"workflow"})", true, "anyone", true},
      // A token that names no one, or names "anonymous", is no licence to
      // act in another worker's name.
      {R"({"sub":"anonymous","role":"ro","roles":["worker"],"ns":"workflow"})", false, "anyone", false},
      {R"({"roles":["worker"]})", false, "worker-1", false},
      {R"({"sub":" ","roles":["worker"]})", false, "worker-1", false},
      {R"({"sub":7,"roles":["worker"]})", false, "worker-1", false},
      {R"({"roles":["worker"]})", false, "Anonymous", true},
  };
  for (const Case& c : cases) {
    // The check reads only the principal and the header flag; method, path and body just fill the
    // request.
    ApiEffectRequest request{.method = "POST", .path = "/internal/runtime/claim", .body = "{}",
                             .principal = parse_json(c.principal).value(),
                             .principal_from_roles_header = c.from_roles_header};
    auto refusal = require_own_claimant(request, c.claimed_by);
    EXPECT_EQ(!refusal.has_value(), c.passes) << c.principal << " " << c.claimed_by;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      // Compared as a whole string, so a change to the wording or the member order of the error
      // must be made here too.
      EXPECT_EQ(refusal->body,
                R"({"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"claimed_by must name the authenticated worker"})");
    }
  }
}

}  // namespace worker_check_test
}  // namespace marnivole
