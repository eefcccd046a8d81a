/*
 * Checks capability decisions from the inside out: first the base set read from a principal, then
 * the effective set after approvals and revocations, then audit_capability with the record it
 * appends. Tables of JSON principals drive most cases, and records are compared as whole compact
 * JSON, so field order and spelling count as well. Decisions get a fixed time through the overload
 * that takes ts_ms, which makes that exact comparison possible.
 */
#include "api/capabilities/capability_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/capabilities/capability_catalog.h"
#include "api/capabilities/capability_sets.h"
#include "json/json_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace capability_decision_test {

using testing::json;
using Names = std::vector<std::string>;

// Turns the set into a vector so that it compares with literal lists; the set iterates in sorted
// order, so expected lists are written sorted.
Names names(const CapabilitySet& set) { return Names(set.begin(), set.end()); }

Names all_catalogue_names() {
  CapabilitySet set;
  for (const CapabilityEntry& entry : kCapabilityCatalog) set.emplace(entry.name);
  return names(set);
}

// Written out in sorted order rather than built from kReadCapabilities, so that a change to the
// names in that array fails here.
const Names kReadNames = {"project_view", "read_graph", "read_security_scope", "workflow.design.inspect",
                          "workflow.run.read"};

TEST(CapabilitySetsTest, BaseCapabilities) {
  const struct {
    std::string_view principal;
    Names base;
  } cases[] = {
      // A list of the principal's own, whatever the role.
      {R"({"role":"rw","capabilities":null})", {}},
      {R"({"role":"rw","capabilities":7})", {}},
      {R"({"capabilities":{"read_graph":true}})", {}},
      {R"({"capabilities":"READ_GRAPH, ,project_view"})", {"project_view", "read_graph"}},
      {R"({"capabilities":"b,a,b"})", {"a", "b"}},
      {R"({"caps":["*"]})", {}},
      {R"({"caps":["*","x"]})", {"x"}},
      {R"({"caps":" * , y"})", {"y"}},
      {R"({"caps":["  Tool ",3,"",null]})", {"tool"}},
      // "capabilities" wins over "caps" by presence.
      {R"({"capabilities":[],"caps":"read_graph"})", {}},
      {R"({"capabilities":null,"caps":"read_graph"})", {}},
      {R"({"caps":"read_graph","role":"rw"})", {"read_graph"}},
      // Not a catalogue name: carried as is.
      {R"({"caps":"anything.at.all"})", {"anything.at.all"}},
      // No list: by role.
      {R"({"role":"ro"})", kReadNames},
      {R"({})", kReadNames},
      {R"({"role":"admin"})", kReadNames},
      {R"({"role":"RW"})", all_catalogue_names()},
      {R"({"role":"rw"})", all_catalogue_names()},
      {R"("not an object")", kReadNames},
  };
  for (const auto& c : cases) EXPECT_EQ(names(base_capabilities(json(c.principal))), c.base) << c.principal;
  // Guards the expected list itself: a name repeated in the catalogue would collapse in the set
  // and leave fewer than 15.
  EXPECT_EQ(all_catalogue_names().size(), 15u);
}

TEST(CapabilitySetsTest, EffectiveCapabilities) {
  CapabilityState state;
  // Keys are (subject, action). Subject "s" has two entries, with "r" sorting before them and "s2"
  // after, so a scan that starts too early or ends too late picks up "never" or "other".
  state.approvals[{"s", "deploy"}] = {"service.manage"};
  state.approvals[{"s", "zz"}] = {"extra"};
  state.approvals[{"s2", "deploy"}] = {"other"};
  state.approvals[{"r", "a"}] = {"never"};
  state.revoked["s"] = {"read_graph", "extra"};
  state.revoked["t"] = {"service.manage"};

  const struct {
    std::string_view principal;
    Names effective;
  } cases[] = {
      // Approvals for every action of the subject, minus its revocations.
      {R"({"sub":" S ","caps":"read_graph,project_view"})", {"project_view", "service.manage"}},
      // Another subject's entries do not leak (prefix "s" of "s2" included).
      {R"({"sub":"s2","caps":[]})", {"other"}},
      {R"({"sub":"t","caps":"service.manage,x"})", {"x"}},
      {R"({"caps":"x"})", {"x"}},
  };
  // First case traced: the subject " S " becomes "s"; read_graph and project_view plus
  // service.manage and extra, minus the revoked read_graph and extra, leaves project_view and
  // service.manage.
  for (const auto& c : cases) {
    EXPECT_EQ(names(effective_capabilities(json(c.principal), state)), c.effective) << c.principal;
  }

  // A revocation beats an approval made afterwards.
  state.approvals[{"s", "later"}] = {"read_graph"};
  // Without a list or a role the base set already has read_graph, and the new approval adds it
  // again; the revocation has to beat both sources.
  EXPECT_FALSE(effective_capabilities(json(R"({"sub":"s"})"), state).contains("read_graph"));
}

struct DecisionCase {
  std::string_view principal;
  std::string_view action;
  std::vector<std::string_view> required;
  bool allowed;
  std::string_view record;  // the audit record's JSON, ts_ms 5
};

TEST(CapabilityDecisionTest, RecordsEveryDecision) {
  const DecisionCase cases[] = {
      {R"({"sub":"Ann","caps":"a,b"})", "deploy", {"b", "a"}, true,
       R"({"ts_ms":5,"subject":"ann","action":"deploy","required":["b","a"],"granted":["a","b"],)"
       R"("outcome":"allow","reason":"","parent_capabilities":["a","b"]})"},
      {R"({"caps":"a"})", "Any Text", {}, true,
       R"({"ts_ms":5,"subject":"anonymous","action":"Any Text","required":[],"granted":["a"],)"
       R"("outcome":"allow","reason":"","parent_capabilities":["a"]})"},
      // Missing names in required order, a repeat kept; granted = all held.
      {R"({"caps":"c,a"})", "x", {"z", "a", "y", "z"}, false,
       R"({"ts_ms":5,"subject":"anonymous","action":"x","required":["z","a","y","z"],"granted":["a","c"],)"
       R"("outcome":"deny","reason":"missing=z,y,z","parent_capabilities":["a","c"]})"},
      {R"({"role":"rw","capabilities":null})", "service.manage", {"service.manage"}, false,
       R"({"ts_ms":5,"subject":"anonymous","action":"service.manage","required":["service.manage"],)"
       R"("granted":[],"outcome":"deny","reason":"missing=service.manage","parent_capabilities":[]})"},
  };
  // One state serves all the cases, so the log must grow by exactly one record per decision,
  // denied ones included.
  CapabilityState state;
  std::size_t expected_size = 0;
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(audit_capability(json(c.principal), state, c.action, c.required, 5), c.allowed) << c.principal;
    // Stops the test on a mismatch, since back() below needs a record.
    ASSERT_EQ(state.audit_log.size(), ++expected_size);
    EXPECT_EQ(compact_json(capability_audit_json(state.audit_log.back())), c.record);
  }
}

TEST(CapabilityDecisionTest, ApprovalsAndRevocationsShowInTheRecord) {
  CapabilityState state;
  state.approvals[{"s", "deploy"}] = {"service.manage"};
  state.revoked["s"] = {"read_graph"};
  const JsonValue principal = json(R"({"sub":"s","caps":"read_graph,project_view"})");
  const std::string_view manage[] = {"service.manage"};
  const std::string_view read[] = {"read_graph"};
  // The approval's action is not compared.
  EXPECT_TRUE(audit_capability(principal, state, "something.else", manage, 1));
  // The denied name still stands in parent_capabilities, because that is the base set before
  // revocations, while granted shows the set after them.
  EXPECT_FALSE(audit_capability(principal, state, "read", read, 2));
  EXPECT_EQ(compact_json(capability_audit_json(state.audit_log.back())),
            R"({"ts_ms":2,"subject":"s","action":"read","required":["read_graph"],)"
            R"("granted":["project_view","service.manage"],"outcome":"deny","reason":"missing=read_graph",)"
            R"("parent_capabilities":["project_view","read_graph"]})");
}

}  // namespace capability_decision_test
}  // namespace marnivole
