#include "api/runs/worker_check.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"

namespace marnivole {
namespace {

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
    auto refusal = require_worker_role(parse_json(c.principal).value());
    EXPECT_EQ(!refusal.has_value(), c.worker) << c.principal;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body, R"({"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"worker role required"})");
    }
  }
}

TEST(WorkerCheck, TheClaimantMustBeTheSubjectUnlessThereIsNone) {
  struct Case {
    const char* principal;
    const char* claimed_by;
    bool passes;
  };
  const Case cases[] = {
      {R"({"sub":"worker-1"})", "worker-1", true},
      {R"({"sub":" Worker-1 "})", "\u00a0WORKER-1\t", true},  // both trimmed and lower-cased
      {R"({"sub":"worker-1"})", "worker-2", false},
      {R"({"user_id":"w9"})", "w9", true},
      {R"({"sub":"anonymous","roles":["worker"]})", "anyone", true},  // header mode: no identity
      {R"({"sub":"worker-1"})", "", false},
  };
  for (const Case& c : cases) {
    auto refusal = require_own_claimant(parse_json(c.principal).value(), c.claimed_by);
    EXPECT_EQ(!refusal.has_value(), c.passes) << c.principal << " " << c.claimed_by;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body,
                R"({"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"claimed_by must name the authenticated worker"})");
    }
  }
}

}  // namespace
}  // namespace marnivole
