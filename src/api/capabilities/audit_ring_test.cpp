/*
 * Pins down the two bounds on audit memory: audit_text and audit_names cut what one record may
 * hold, and AuditRing drops old records by count and by bytes. The eviction tests measure a record
 * with audit_record_bytes and derive their figures from it, so they do not depend on the size of
 * the struct on a platform. The last test ties both together by checking that a full ring of
 * ordinary records stays within the configured byte budgets.
 */
#include "api/capabilities/audit_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/capabilities/audit_text.h"
#include "api/capabilities/capability_state.h"

namespace marnivole {
namespace audit_ring_test {

TEST(AuditTextTest, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"v1", "v1"},
      {std::string(kAuditTextBytes, 'v'), std::string(kAuditTextBytes, 'v')},
      {std::string(kAuditTextBytes + 1, 'v'), std::string(kAuditTextBytes, 'v') + "...[cut 1 bytes]"},
      {std::string(1'000'000, 'v'), std::string(kAuditTextBytes, 'v') + "...[cut 995904 bytes]"},
      // A character across the bound is left out whole.
      {std::string(kAuditTextBytes - 1, 'v') + euro + "x", std::string(kAuditTextBytes - 1, 'v') + "...[cut 4 bytes]"},
      {std::string(kAuditTextBytes - 3, 'v') + euro + "x", std::string(kAuditTextBytes - 3, 'v') + euro + "...[cut 1 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit_text(c.text), c.expected) << c.text.size();
    // The marker adds 15 bytes plus the digits of the count, so 32 spare bytes leave room for 17
    // digits.
    EXPECT_LE(audit_text(c.text).size(), kAuditTextBytes + 32);
  }
}

TEST(AuditTextTest, NameListsKeepTheirOrderWithinTheBound) {
  EXPECT_EQ(audit_names(std::vector<std::string>{"b", "a"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(audit_names(std::vector<std::string>{}), std::vector<std::string>{});

  // 4 names of 4 KiB fill the bound; the fifth and sixth are counted.
  const std::vector<std::string> wide(6, std::string(kAuditTextBytes, 'n'));
  // 4 * 4096 is exactly 16384 and the bound is inclusive, so the fourth name still fits.
  std::vector<std::string> expected(4, std::string(kAuditTextBytes, 'n'));
  expected.push_back("...[cut 2 names]");
  EXPECT_EQ(audit_names(wide), expected);

  // Each name is cut first, then counted.
  const std::vector<std::string> huge{std::string(1 << 20, 'x'), "y"};
  // The first name shrinks to 4096 bytes plus a 22-byte marker, so "y" still fits; counted at its
  // full 1 MiB it would have passed the bound by itself.
  const std::vector<std::string> kept = audit_names(huge);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], audit_text(huge[0]));
  EXPECT_EQ(kept[1], "y");

  // Many short names stop at the bound too.
  std::vector<std::string> many;
  for (int i = 0; i < 100'000; ++i) many.push_back("name-" + std::to_string(i));
  const std::vector<std::string> cut = audit_names(many);
  std::size_t total = 0;
  // The last item is the marker, so the loop stops one short of it. Names 0 to 1942 use 60 + 630 +
  // 7200 + 8487 = 16377 bytes, and the next 9-byte name would pass 16384.
  for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
    EXPECT_EQ(cut[i], many[i]);
    total += cut[i].size();
  }
  EXPECT_LE(total, kAuditNamesBytes);
  EXPECT_EQ(cut.back(), "...[cut " + std::to_string(many.size() - (cut.size() - 1)) + " names]");
}

SyscallAuditRecord syscall_record(std::int64_t ts, std::size_t version_bytes) {
  return SyscallAuditRecord{.ts_ms = ts, .version = std::string(version_bytes, 'v'), .op = "op", .status = "ok"};
}

TEST(AuditRingTest, OldestRecordsLeaveFirstWhenTheBytesRunOut) {
  const std::size_t record = audit_record_bytes(syscall_record(0, 1000));
  // The count bound of 100 is out of reach here, so evictions come from the bytes alone.
  AuditRing<SyscallAuditRecord> ring(100, 3 * record);
  for (int i = 0; i < 5; ++i) ring.push_back(syscall_record(i, 1000));
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.front().ts_ms, 2);
  EXPECT_EQ(ring.bytes(), 3 * record);

  // A larger record pushes out as many as it needs; small ones fill in again.
  ring.push_back(syscall_record(5, 2000));
  // With r the size of a record with a 1000-byte version, records 3, 4 and 5 would take about 3r +
  // 1000, so 2 and 3 both leave.
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.front().ts_ms, 4);
  EXPECT_LE(ring.bytes(), ring.byte_budget());

  // One record above the whole budget is still kept, alone, as the newest.
  ring.push_back(syscall_record(6, 10 * record));
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.back().ts_ms, 6);
  ring.push_back(syscall_record(7, 10));
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.back().ts_ms, 7);
  // The byte total must drop by the size of each evicted record, or it would drift from what the
  // ring holds.
  EXPECT_EQ(ring.bytes(), audit_record_bytes(ring.back()));
}

TEST(AuditRingTest, TheCountBoundStillHoldsForSmallRecords) {
  AuditRing<SyscallAuditRecord> ring(3, 1 << 20);
  for (int i = 0; i < 5; ++i) ring.push_back(syscall_record(i, 2));
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.front().ts_ms, 2);
  EXPECT_EQ(ring.bytes(), 3 * audit_record_bytes(syscall_record(0, 2)));
}

TEST(AuditRingTest, AFullRingOfOrdinaryRecordsFitsTheBudgets) {
  // A principal holding every catalogue name: its records must not make the
  // ring drop below its count bound.
  CapabilityAuditRecord ordinary{.ts_ms = 1, .subject = "someone@example.org", .action = "workflow.run.write",
                                 .required = {"workflow.run.write"}};
  // Fifteen names as in the catalogue, each 21 or 22 bytes long, close to its longest name of 23.
  for (int i = 0; i < 15; ++i) {
    ordinary.granted.push_back("workflow.capability-" + std::to_string(i));
    ordinary.parent_capabilities.push_back("workflow.capability-" + std::to_string(i));
  }
  // Fails when the capacity is raised, or a budget lowered, so far that bytes would evict before
  // the count does.
  EXPECT_LE(kAuditRingCapacity * audit_record_bytes(ordinary), kCapabilityAuditRingBytes);
  EXPECT_LE(kAuditRingCapacity * audit_record_bytes(SyscallAuditRecord{.version = "v1", .op = "request_approval",
                                                                       .status = "blocked"}),
            kSyscallAuditRingBytes);
}

}  // namespace audit_ring_test
}  // namespace marnivole
