#include "store-postgres/core/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/recorded_runtime_error.h"

namespace marnivole {
namespace postgres_error_test {

struct DisplayCase {
  DatabaseError error;
  std::string text;
};

TEST(PostgresError, DisplayTextsOfTheVariants) {
  const std::vector<DisplayCase> cases = {
      {postgres_error(DatabaseError::InvalidIdentifier{"my\"schema"}),
       "invalid PostgreSQL schema identifier \"my\\\"schema\""},
      {postgres_error(DatabaseError::InvalidIdentifier{"a\nb"}), "invalid PostgreSQL schema identifier \"a\\nb\""},
      {postgres_error(DatabaseError::EmptyNamespace{}), "namespace must not be empty"},
      {postgres_error(DatabaseError::EventNamespaceConflict{"e1", "holder", "asked"}),
       "event_id \"e1\" already belongs to namespace \"holder\", not \"asked\""},
      {postgres_error(DatabaseError::InvalidPayload{"expected value at line 1 column 1"}),
       "event payload is not valid JSON: expected value at line 1 column 1"},
      {postgres_error(DatabaseError::TransactionAborted{"x"}), "transaction aborted: x"},
      {postgres_error(DatabaseError::RecordedRuntimeConflict{"run r moved"}), "recorded runtime conflict: run r moved"},
      {backend_error("sequence value must be non-negative"),
       "PostgreSQL operation failed: sequence value must be non-negative"},
      {postgres_error(DatabaseError::Store{StoreError::EmptyNamespace()}), "namespace must not be empty"},
      {postgres_error(DatabaseError::Store{StoreError::CursorRegresses(0, -1)}),
       "replay cursor cannot regress from 0 to -1"},
  };
  for (const DisplayCase& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(PostgresError, RecordedRuntimeShowsTheWrappedMessageAlone) {
  const RecordedRuntimeError wrapped = RecordedRuntimeError::EmptyTransitionId();
  const DatabaseError error = postgres_error(DatabaseError::RecordedRuntime{wrapped});
  EXPECT_EQ(error.display(), wrapped.display());
  EXPECT_EQ(error.backend(), DatabaseBackend::kPostgres);
}

TEST(PostgresError, DescriptionsAreOneLineOfOurOwn) {
  PgFailure server;
  server.kind = PgFailure::Kind::kServer;
  server.severity = "ERROR";
  server.sqlstate = "23505";
  server.message = "duplicate key value violates unique constraint \"k\"";
  server.detail = "Key (id)=(1) already exists.";
  EXPECT_EQ(describe(server), "ERROR: duplicate key value violates unique constraint \"k\" (SQLSTATE 23505)");
  EXPECT_EQ(backend(server).display(),
            "PostgreSQL operation failed: ERROR: duplicate key value violates unique constraint \"k\" (SQLSTATE "
            "23505)");
  EXPECT_EQ(debug_rendering(server),
            "DbError { severity: \"ERROR\", sqlstate: \"23505\", message: \"duplicate key value violates unique "
            "constraint \\\"k\\\"\", detail: \"Key (id)=(1) already exists.\", hint: None }");

  const PgFailure lost = PgFailure::connection("server closed the connection unexpectedly");
  EXPECT_EQ(describe(lost), "server closed the connection unexpectedly");
  EXPECT_EQ(debug_rendering(lost),
            "ClientError { kind: \"connection\", message: \"server closed the connection unexpectedly\" }");
  EXPECT_TRUE(backend(lost).is<DatabaseError::Engine>());

  // The refusal of a NUL text keeps its kind through the funnel; its texts
  // are a client failure's.
  const PgFailure nul = PgFailure::nul_text(3);
  EXPECT_EQ(describe(nul), "text parameter $3 contains a NUL byte");
  EXPECT_EQ(debug_rendering(nul), "ClientError { kind: \"client\", message: \"text parameter $3 contains a NUL byte\" }");
  EXPECT_EQ(backend(nul), postgres_error(DatabaseError::NulTextParameter{3}));
  EXPECT_EQ(backend(nul).display(), "PostgreSQL operation failed: text parameter $3 contains a NUL byte");
  // The same words from elsewhere are an engine failure.
  EXPECT_TRUE(backend(PgFailure::client(describe(nul))).is<DatabaseError::Engine>());
  const PgFailure invalid = PgFailure::invalid_text(2);
  EXPECT_EQ(backend(invalid), postgres_error(DatabaseError::InvalidTextParameter{2}));
  EXPECT_EQ(backend(invalid).display(), "PostgreSQL operation failed: text parameter $2 is not valid UTF-8");

  // A value past a limit of the database keeps its kind and its text; only
  // that SQLSTATE does.
  PgFailure limit = server;
  limit.sqlstate = "54000";
  limit.message = "index row size 3032 exceeds btree version 4 maximum 2704 for index \"k\"";
  EXPECT_EQ(backend(limit), postgres_error(DatabaseError::LimitExceeded{describe(limit)}));
  EXPECT_EQ(backend(limit).display(), backend_error(describe(limit)).display());
  limit.sqlstate = "54001";
  EXPECT_TRUE(backend(limit).is<DatabaseError::Engine>());
}

// Whose fault a server error is comes from its SQLSTATE alone: the data's
// for a data exception, a program limit and the constraints the data alone
// breaks; the database's for the rest, and for every failure without one.
TEST(PostgresError, TheSqlstateTellsARefusalOfTheDataFromAFailure) {
  const struct {
    const char* sqlstate;
    bool data;
  } cases[] = {
      {"22P05", true},   // unsupported Unicode escape sequence (jsonb)
      {"22021", true},   // invalid byte sequence for the encoding
      {"22001", true},   // value too long
      {"54000", true},   // index row size exceeds the maximum (LimitExceeded)
      {"54001", true},   // stack depth limit exceeded (a deeply nested value)
      {"23502", true},  {"23514", true}, {"23503", true}, {"23001", true},
      {"23505", false},  // unique: another writer's row
      {"23P01", false}, {"40001", false}, {"40P01", false}, {"53100", false}, {"57P01", false},
      {"08006", false}, {"42P01", false}, {"25P02", false}, {"XX000", false}, {"2", false},
  };
  for (const auto& c : cases) {
    PgFailure server;
    server.kind = PgFailure::Kind::kServer;
    server.severity = "ERROR";
    server.sqlstate = c.sqlstate;
    server.message = "the same words every time";
    EXPECT_EQ(refuses_data(backend(server)), c.data) << c.sqlstate;
  }
  // Without a SQLSTATE nothing is the data's, whatever the words; a text
  // refused before sending is.
  EXPECT_FALSE(refuses_data(backend(PgFailure::connection("ERROR: value too long (SQLSTATE 22001)"))));
  EXPECT_FALSE(refuses_data(backend(PgFailure::client("index row size 3016 exceeds btree maximum 2704"))));
  EXPECT_TRUE(refuses_data(backend(PgFailure::nul_text(1))));
  EXPECT_TRUE(refuses_data(backend(PgFailure::invalid_text(1))));
}

TEST(PostgresError, OneLineJoinsLinesWithASemicolon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
       "\tbefore or while processing the request.\n",
       "server closed the connection unexpectedly; This probably means the server terminated abnormally; before or "
       "while processing the request."},
      // Two hosts' failures, each with its hint.
      {"connection to server at \"a\", port 1 failed: Connection refused\n\tIs the server running on that host?\n"
       "connection to server at \"b\", port 2 failed: timeout expired\n",
       "connection to server at \"a\", port 1 failed: Connection refused; Is the server running on that host?; "
       "connection to server at \"b\", port 2 failed: timeout expired"},
      {"  a\r\nb  ", "a; b"},
      {"a\rb", "a; b"},
      {"a \n b", "a; b"},
      {"a\n\n \t\n\tb", "a; b"},
      {"a  b", "a  b"},
      {"a\t\tb", "a b"},
      {"a \tb", "a b"},
      {"\n\n", ""},
      {" \t", ""},
      {"", ""},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(one_line(text), folded) << text;
}

TEST(PostgresError, UnixEpochMillis) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_epoch_millis_at(epoch), 0);
  EXPECT_EQ(unix_epoch_millis_at(epoch + std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'999'900'000))),
            1999);
  EXPECT_EQ(unix_epoch_millis_at(epoch + std::chrono::hours(24 * 365 * 50)), 1'576'800'000'000);

  // A clock before 1970 fails the operation; it never aborts.
  const auto before = unix_epoch_millis_at(epoch - std::chrono::microseconds(1));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().display(), "PostgreSQL operation failed: system clock precedes Unix epoch");

  const auto now = unix_epoch_millis();
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, 1'600'000'000'000);
}

}  // namespace postgres_error_test
}  // namespace marnivole
