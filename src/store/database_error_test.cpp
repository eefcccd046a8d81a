/*
 * Checks DatabaseError as a plain value, with no database behind it. Errors are built directly
 * from a backend and a payload, then examined through their display text, the answer of
 * unstorable_text, and equality. The tests share only the aliases and backend constants below, so
 * they can run in any order.
 */
#include "store/database_error.h"

#include <gtest/gtest.h>

#include <string>

namespace marnivole {
namespace database_error_test {

using E = DatabaseError;
constexpr DatabaseBackend kSqlite = DatabaseBackend::kSqlite;
constexpr DatabaseBackend kPostgres = DatabaseBackend::kPostgres;

// Each payload is rendered once per backend, because the difference is not one common prefix.
// Engine text gets a backend-specific lead, a negative sequence reads the same on both, and an
// empty transition id gets an extra lead on SQLite only.
TEST(DatabaseError, BackendChoosesTheWording) {
  struct Case {
    E::Payload payload;
    std::string sqlite;
    std::string postgres;
  };
  // The conflict row uses the id e"1 to pin quoting: the quote inside the id must come out with a
  // backslash before it.
  const Case cases[] = {
      {E::Engine{"disk full"}, "SQLite operation failed: disk full", "PostgreSQL operation failed: disk full"},
      {E::EventNamespaceConflict{"e\"1", "a", "b"}, "event_id \"e\\\"1\" already belongs to namespace \"a\", not \"b\"",
       "event_id \"e\\\"1\" already belongs to namespace \"a\", not \"b\""},
      {E::NegativeSequence{-3}, "sequence value must not be negative: -3", "sequence value must not be negative: -3"},
      {E::RecordedRuntime{RecordedRuntimeError::EmptyTransitionId()},
       "invalid recorded runtime transition: recorded runtime transition id must not be empty",
       "recorded runtime transition id must not be empty"},
      {E::RecordedRuntimeConflict{"t1"}, "recorded runtime transition conflict: t1", "recorded runtime conflict: t1"},
      {E::Store{StoreError::CursorRegresses{.stored = 3, .requested = 2}}, "replay cursor cannot regress from 3 to 2",
       "replay cursor cannot regress from 3 to 2"},
      {E::NulTextParameter{12}, "SQLite operation failed: text parameter $12 contains a NUL byte",
       "PostgreSQL operation failed: text parameter $12 contains a NUL byte"},
      {E::InvalidTextParameter{2}, "SQLite operation failed: text parameter $2 is not valid UTF-8",
       "PostgreSQL operation failed: text parameter $2 is not valid UTF-8"},
      {E::LimitExceeded{"ERROR: index row requires 9000 bytes (SQLSTATE 54000)"},
       "SQLite operation failed: ERROR: index row requires 9000 bytes (SQLSTATE 54000)",
       "PostgreSQL operation failed: ERROR: index row requires 9000 bytes (SQLSTATE 54000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(E(kSqlite, c.payload).display(), c.sqlite);
    EXPECT_EQ(E(kPostgres, c.payload).display(), c.postgres);
  }
}

TEST(DatabaseError, OnlyTheRefusalsOfATextNameAnUnstorableText) {
  EXPECT_EQ(unstorable_text(E(kPostgres, E::NulTextParameter{1})), UnstorableText::kNul);
  EXPECT_EQ(unstorable_text(E(kPostgres, E::InvalidTextParameter{1})), UnstorableText::kNotUtf8);
  EXPECT_EQ(unstorable_text(E(kPostgres, E::LimitExceeded{"x"})), UnstorableText::kTooLong);
  // The kind decides, not the words.
  EXPECT_EQ(unstorable_text(E(kPostgres, E::Engine{"text parameter $1 contains a NUL byte"})), UnstorableText::kNone);
  // An aborted transaction is also no refusal of a text, so it maps to kNone just as the Engine
  // error above does.
  EXPECT_EQ(unstorable_text(E(kSqlite, E::TransactionAborted{"x"})), UnstorableText::kNone);
}

// Each EXPECT_NE changes one part only, first the backend and then the payload's text, so an
// equality that skipped either part would fail here.
TEST(DatabaseError, EqualityComparesBackendAndPayload) {
  const E error(kSqlite, E::TransactionAborted{"x"});
  EXPECT_EQ(error, E(kSqlite, E::TransactionAborted{"x"}));
  EXPECT_NE(error, E(kPostgres, E::TransactionAborted{"x"}));
  EXPECT_NE(error, E(kSqlite, E::TransactionAborted{"y"}));
  EXPECT_TRUE(error.is<E::TransactionAborted>());
  // index_of must give the same number that the stored payload reports, so the two can be compared
  // in place of is().
  EXPECT_EQ(error.index(), E::index_of<E::TransactionAborted>);
}

}  // namespace database_error_test
}  // namespace marnivole
