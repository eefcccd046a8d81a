/*
 * Pins down how StoreError values behave: the text each one displays, the position of its
 * alternatives in the payload variant, the escaping of quoted strings, typed access and equality.
 * The table test sends each row through index() and display(), while the other tests compare
 * against literals written in place. The expected texts are exact, so a changed word or quote in a
 * message must be changed here too. The tests share no state and can run in any order.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace marnivole {
namespace store_error_test {

// One table row. The error member is converted from the alternative named in the row, and index
// comes from index_of for that same alternative, so a mismatch means the conversion ended up
// holding a different one.
struct DisplayCase {
  StoreError error;
  int index;
  std::string text;
};

TEST(StoreError, DisplayTextsOfEveryVariant) {
  // Several rows sit at the edge of their integer type: the largest uint64 must print as
  // 18446744073709551615, where a signed conversion would give -1. Names and ids are quoted and
  // escaped, so the five characters a"b\c come out as a\"b\\c between quotes. The payload detail
  // and the backend message are appended raw, and the quotes in "a "raw" detail" stay unescaped. A
  // new alternative needs its row added by hand.
  const std::vector<DisplayCase> cases = {
      {StoreError::EmptyNamespace(), StoreError::index_of<StoreError::EmptyNamespace>, "namespace must not be empty"},
      {StoreError::EmptyGraphRecordId(), StoreError::index_of<StoreError::EmptyGraphRecordId>, "graph record id must not be empty"},
      {StoreError::VectorDimensionMismatch(3, 2), StoreError::index_of<StoreError::VectorDimensionMismatch>,
       "vector dimension mismatch: expected 3, got 2"},
      {StoreError::VectorDimensionMismatch(std::numeric_limits<std::uint64_t>::max(), 0),
       StoreError::index_of<StoreError::VectorDimensionMismatch>, "vector dimension mismatch: expected 18446744073709551615, got 0"},
      {StoreError::NonFiniteVector(), StoreError::index_of<StoreError::NonFiniteVector>, "vector contains a non-finite value"},
      {StoreError::ZeroVectorCosine(), StoreError::index_of<StoreError::ZeroVectorCosine>,
       "cosine distance is undefined for a zero vector"},
      {StoreError::CursorOutOfRange(9, 4), StoreError::index_of<StoreError::CursorOutOfRange>,
       "replay cursor 9 exceeds latest event sequence 4"},
      {StoreError::CursorRegresses(7, -1), StoreError::index_of<StoreError::CursorRegresses>,
       "replay cursor cannot regress from 7 to -1"},
      {StoreError::CursorRegresses(std::numeric_limits<std::int64_t>::min(), 0), StoreError::index_of<StoreError::CursorRegresses>,
       "replay cursor cannot regress from -9223372036854775808 to 0"},
      {StoreError::RestoredSequenceInvalid("n", 0), StoreError::index_of<StoreError::RestoredSequenceInvalid>,
       "restored event sequence for namespace \"n\" must be positive and strictly increasing; got 0"},
      {StoreError::RestoredSequenceInvalid("a\"b\\c", -3), StoreError::index_of<StoreError::RestoredSequenceInvalid>,
       "restored event sequence for namespace \"a\\\"b\\\\c\" must be positive and strictly increasing; got -3"},
      {StoreError::RestoredEventIdDuplicated("e1", "ns"), StoreError::index_of<StoreError::RestoredEventIdDuplicated>,
       "restored event id \"e1\" is duplicated in namespace \"ns\""},
      {StoreError::EventIdNamespaceCollision("e1", "a", "b"), StoreError::index_of<StoreError::EventIdNamespaceCollision>,
       "event id \"e1\" belongs to namespace \"a\", not \"b\""},
      {StoreError::RestoredProjectionKeyDuplicated("k\n", "ns"), StoreError::index_of<StoreError::RestoredProjectionKeyDuplicated>,
       "restored named projection key \"k\\n\" is duplicated in namespace \"ns\""},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Namespace), StoreError::index_of<StoreError::InvalidRecoveryIdentifier>,
       "namespace must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Consumer), StoreError::index_of<StoreError::InvalidRecoveryIdentifier>,
       "consumer must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionNamespace),
       StoreError::index_of<StoreError::InvalidRecoveryIdentifier>, "projection namespace must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionKey),
       StoreError::index_of<StoreError::InvalidRecoveryIdentifier>, "projection key must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryBatchLimit(), StoreError::index_of<StoreError::InvalidRecoveryBatchLimit>,
       "recovery batch limit must be positive"},
      {StoreError::InvalidEntityEventPayload("a \"raw\" detail"), StoreError::index_of<StoreError::InvalidEntityEventPayload>,
       "invalid entity event payload: a \"raw\" detail"},
      {StoreError::UnsupportedEntityEventOperation("Upsert"), StoreError::index_of<StoreError::UnsupportedEntityEventOperation>,
       "unsupported entity event operation \"Upsert\""},
      {StoreError::Backend("sqlite", "disk I/O error"), StoreError::index_of<StoreError::Backend>,
       "sqlite store failure: disk I/O error"},
  };
  for (const DisplayCase& c : cases) {
    // The text is streamed in because two differing integers alone would not tell which row
    // failed.
    EXPECT_EQ(c.error.index(), c.index) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// Uses literal numbers because index_of follows any reordering, so the table test would still
// pass. An alternative inserted at position 2, for example, moves ZeroVectorCosine from 4 to 5 and
// fails here.
TEST(StoreError, VariantIndicesFollowTheFixedOrder) {
  EXPECT_EQ(StoreError::index_of<StoreError::EmptyNamespace>, 0);
  EXPECT_EQ(StoreError::index_of<StoreError::ZeroVectorCosine>, 4);
  EXPECT_EQ(StoreError::index_of<StoreError::RestoredSequenceInvalid>, 7);
  EXPECT_EQ(StoreError::index_of<StoreError::InvalidRecoveryIdentifier>, 11);
  EXPECT_EQ(StoreError::index_of<StoreError::Backend>, 15);
  // Catches an alternative added after Backend, which would leave the five indices above
  // unchanged.
  EXPECT_EQ(std::variant_size_v<StoreError::Payload>, 16u);
}

TEST(StoreError, QuotedPayloadsEscapeControlAndKeepPrintableText) {
  // The final 0 is a plain digit after the carriage return, so it must appear unchanged after the
  // escape.
  EXPECT_EQ(StoreError(StoreError::UnsupportedEntityEventOperation("t\tr\r0")).display(),
            std::string("unsupported entity event operation \"t\\tr\\r0\""));
  // The length 3 is required: built from the bare literal, the string would end at the NUL and
  // hold only "a".
  EXPECT_EQ(StoreError(StoreError::UnsupportedEntityEventOperation(std::string("a\0b", 3))).display(),
            "unsupported entity event operation \"a\\0b\"");
  // The apostrophe and the non-ASCII letter must pass through unescaped.
  EXPECT_EQ(StoreError(StoreError::RestoredEventIdDuplicated("it's é", "n")).display(),
            "restored event id \"it's é\" is duplicated in namespace \"n\"");
}

TEST(StoreError, PayloadAccessorsAndEquality) {
  StoreError error = StoreError::CursorOutOfRange(-5, 3);
  // An ASSERT, since the next lines dereference get(), which answers null when another alternative
  // is held.
  ASSERT_TRUE(error.is<StoreError::CursorOutOfRange>());
  EXPECT_EQ(error.get<StoreError::CursorOutOfRange>()->requested, -5);
  EXPECT_EQ(error.get<StoreError::CursorOutOfRange>()->latest, 3);
  EXPECT_EQ(error.get<StoreError::CursorRegresses>(), nullptr);
  EXPECT_EQ(error, StoreError::CursorOutOfRange(-5, 3));
  // Same two numbers under another alternative: equality must compare the alternative as well as
  // the fields.
  EXPECT_NE(error, StoreError::CursorRegresses(-5, 3));
  EXPECT_NE(error, StoreError::CursorOutOfRange(-5, 4));
  // The StoreError is a temporary that lives until the comparison is done, so the pointer from
  // get() must not be kept beyond this statement.
  EXPECT_EQ(StoreError(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionKey))
                .get<StoreError::InvalidRecoveryIdentifier>()
                ->identifier,
            RecoveryIdentifier::ProjectionKey);
}

}  // namespace store_error_test
}  // namespace marnivole
