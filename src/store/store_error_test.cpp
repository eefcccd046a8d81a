#include "store/store_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace marnivole {
namespace {

struct DisplayCase {
  StoreError error;
  StoreErrorKind kind;
  std::string text;
};

TEST(StoreError, DisplayTextsOfEveryVariant) {
  const std::vector<DisplayCase> cases = {
      {StoreError::EmptyNamespace(), StoreErrorKind::EmptyNamespace, "namespace must not be empty"},
      {StoreError::EmptyGraphRecordId(), StoreErrorKind::EmptyGraphRecordId, "graph record id must not be empty"},
      {StoreError::VectorDimensionMismatch(3, 2), StoreErrorKind::VectorDimensionMismatch,
       "vector dimension mismatch: expected 3, got 2"},
      {StoreError::VectorDimensionMismatch(std::numeric_limits<std::uint64_t>::max(), 0),
       StoreErrorKind::VectorDimensionMismatch, "vector dimension mismatch: expected 18446744073709551615, got 0"},
      {StoreError::NonFiniteVector(), StoreErrorKind::NonFiniteVector, "vector contains a non-finite value"},
      {StoreError::ZeroVectorCosine(), StoreErrorKind::ZeroVectorCosine,
       "cosine distance is undefined for a zero vector"},
      {StoreError::CursorOutOfRange(9, 4), StoreErrorKind::CursorOutOfRange,
       "replay cursor 9 exceeds latest event sequence 4"},
      {StoreError::CursorRegresses(7, -1), StoreErrorKind::CursorRegresses,
       "replay cursor cannot regress from 7 to -1"},
      {StoreError::CursorRegresses(std::numeric_limits<std::int64_t>::min(), 0), StoreErrorKind::CursorRegresses,
       "replay cursor cannot regress from -9223372036854775808 to 0"},
      {StoreError::RestoredSequenceInvalid("n", 0), StoreErrorKind::RestoredSequenceInvalid,
       "restored event sequence for namespace \"n\" must be positive and strictly increasing; got 0"},
      {StoreError::RestoredSequenceInvalid("a\"b\\c", -3), StoreErrorKind::RestoredSequenceInvalid,
       "restored event sequence for namespace \"a\\\"b\\\\c\" must be positive and strictly increasing; got -3"},
      {StoreError::RestoredEventIdDuplicated("e1", "ns"), StoreErrorKind::RestoredEventIdDuplicated,
       "restored event id \"e1\" is duplicated in namespace \"ns\""},
      {StoreError::EventIdNamespaceCollision("e1", "a", "b"), StoreErrorKind::EventIdNamespaceCollision,
       "event id \"e1\" belongs to namespace \"a\", not \"b\""},
      {StoreError::RestoredProjectionKeyDuplicated("k\n", "ns"), StoreErrorKind::RestoredProjectionKeyDuplicated,
       "restored named projection key \"k\\n\" is duplicated in namespace \"ns\""},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Namespace), StoreErrorKind::InvalidRecoveryIdentifier,
       "namespace must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Consumer), StoreErrorKind::InvalidRecoveryIdentifier,
       "consumer must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionNamespace),
       StoreErrorKind::InvalidRecoveryIdentifier, "projection namespace must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionKey),
       StoreErrorKind::InvalidRecoveryIdentifier, "projection key must not be empty or contain a NUL byte"},
      {StoreError::InvalidRecoveryBatchLimit(), StoreErrorKind::InvalidRecoveryBatchLimit,
       "recovery batch limit must be positive"},
      {StoreError::InvalidEntityEventPayload("a \"raw\" detail"), StoreErrorKind::InvalidEntityEventPayload,
       "invalid entity event payload: a \"raw\" detail"},
      {StoreError::UnsupportedEntityEventOperation("Upsert"), StoreErrorKind::UnsupportedEntityEventOperation,
       "unsupported entity event operation \"Upsert\""},
      {StoreError::Backend("sqlite", "disk I/O error"), StoreErrorKind::Backend,
       "sqlite store failure: disk I/O error"},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(StoreError, VariantIndicesFollowTheFixedOrder) {
  EXPECT_EQ(StoreError::EmptyNamespace().index(), 0);
  EXPECT_EQ(StoreError::ZeroVectorCosine().index(), 4);
  EXPECT_EQ(StoreError::RestoredSequenceInvalid("n", 1).index(), 7);
  EXPECT_EQ(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::Consumer).index(), 11);
  EXPECT_EQ(StoreError::Backend("postgres", "x").index(), 15);
  EXPECT_EQ(kStoreErrorKindCount, 16);
}

TEST(StoreError, QuotedPayloadsEscapeControlAndKeepPrintableText) {
  EXPECT_EQ(StoreError::UnsupportedEntityEventOperation("t\tr\r0").display(),
            std::string("unsupported entity event operation \"t\\tr\\r0\""));
  EXPECT_EQ(StoreError::UnsupportedEntityEventOperation(std::string("a\0b", 3)).display(),
            "unsupported entity event operation \"a\\0b\"");
  EXPECT_EQ(StoreError::RestoredEventIdDuplicated("it's é", "n").display(),
            "restored event id \"it's é\" is duplicated in namespace \"n\"");
}

TEST(StoreError, PayloadAccessorsAndEquality) {
  StoreError error = StoreError::CursorOutOfRange(-5, 3);
  EXPECT_EQ(error.signed_first(), -5);
  EXPECT_EQ(error.signed_second(), 3);
  EXPECT_EQ(error, StoreError::CursorOutOfRange(-5, 3));
  EXPECT_NE(error, StoreError::CursorRegresses(-5, 3));
  EXPECT_EQ(StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier::ProjectionKey).identifier(),
            RecoveryIdentifier::ProjectionKey);
}

}  // namespace
}  // namespace marnivole
