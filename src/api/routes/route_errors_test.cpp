/*
 * Pins the status, the exact JSON body and the refused-text mark of the error answers. The first
 * test covers the choice between 404 and 409, the second the mark that follows an error's kind,
 * the third the wording for each kind of unstorable text. Errors are built by hand, so no database
 * is needed.
 */
#include "api/routes/route_errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace marnivole {
namespace route_errors_test {

TEST(RouteErrors, ServiceNotFoundIsFoundInTheDisplayText) {
  const DatabaseError aborted(DatabaseBackend::kPostgres,
                              DatabaseError::TransactionAborted{"MARNIVOLE_SERVICE_NOT_FOUND: no row for x"});
  // The slash in the id checks that the id reaches the message as given, neither cut nor escaped.
  ApiEffectResponse answer = service_error_effect(aborted, "s/1", "MARNIVOLE_SERVICE_MUTATION_CONFLICT");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_SERVICE_NOT_FOUND","message":"Unknown service_id: s/1"})");

  // This error's text does not contain the not-found code, so the same function falls through to
  // the caller's conflict code.
  const DatabaseError engine(DatabaseBackend::kSqlite, DatabaseError::Engine{"disk I/O error"});
  answer = service_error_effect(engine, "s1", "MARNIVOLE_SERVICE_MUTATION_CONFLICT");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body,
            R"({"code":"MARNIVOLE_SERVICE_MUTATION_CONFLICT","message":"SQLite operation failed: disk I/O error"})");
  answer = store_error_effect(engine);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_STORE_ERROR","message":"SQLite operation failed: disk I/O error"})");
  // conflict_effect does not look for the not-found code: the error that gave 404 above gives 409
  // here, with its display text kept whole.
  answer = conflict_effect("MARNIVOLE_RUNTIME_CLAIM_CONFLICT", aborted);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_RUNTIME_CLAIM_CONFLICT","message":"transaction aborted: )"
                         R"(MARNIVOLE_SERVICE_NOT_FOUND: no row for x"})");
  answer = invalid_request_effect("missing field `x` at line 1 column 2");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"missing field `x` at line 1 column 2"})");
}

TEST(RouteErrors, TheStoresRefusalOfARequestTextIsMarkedWithItsKind) {
  const DatabaseError nul(DatabaseBackend::kPostgres, DatabaseError::NulTextParameter{2});
  // Worded so that it displays exactly like the NUL refusal above. Both share kMessage, and only
  // the kind of error can tell them apart.
  const DatabaseError engine(DatabaseBackend::kPostgres, DatabaseError::Engine{"text parameter $2 contains a NUL byte"});
  constexpr std::string_view kMessage = "PostgreSQL operation failed: text parameter $2 contains a NUL byte";
  const struct {
    std::string_view name;
    ApiEffectResponse answer;
    std::uint16_t status;
    std::string_view code;
    UnstorableText marked;
  } cases[] = {
      {"store error", store_error_effect(nul), 500, "MARNIVOLE_STORE_ERROR", UnstorableText::kNul},
      {"conflict", conflict_effect("MARNIVOLE_RUNTIME_CLAIM_CONFLICT", nul), 409, "MARNIVOLE_RUNTIME_CLAIM_CONFLICT",
       UnstorableText::kNul},
      {"service conflict", service_error_effect(nul, "s1", "MARNIVOLE_SERVICE_TRIGGER_CONFLICT"), 409,
       "MARNIVOLE_SERVICE_TRIGGER_CONFLICT", UnstorableText::kNul},
      {"any status", database_error_effect(404, "X", nul), 404, "X", UnstorableText::kNul},
      {"the same words as an engine failure", store_error_effect(engine), 500, "MARNIVOLE_STORE_ERROR",
       UnstorableText::kNone},
  };
  // The body is the same for both errors apart from the code, so the mark is what separates the
  // last row from the first. The streamed name tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name;
    EXPECT_EQ(c.answer.body, R"({"code":")" + std::string(c.code) + R"(","message":")" + std::string(kMessage) + R"("})")
        << c.name;
    EXPECT_EQ(c.answer.refused_text, c.marked) << c.name;
  }
  // The other kinds: the mark follows unstorable_text.
  EXPECT_EQ(store_error_effect(DatabaseError(DatabaseBackend::kPostgres, DatabaseError::InvalidTextParameter{1}))
                .refused_text,
            UnstorableText::kNotUtf8);
  // A limit error carries a message instead of a parameter number, and is still marked as too
  // long.
  EXPECT_EQ(conflict_effect("X", DatabaseError(DatabaseBackend::kPostgres, DatabaseError::LimitExceeded{"m"}))
                .refused_text,
            UnstorableText::kTooLong);
}

// The words of a request text the PostgreSQL store cannot hold, by kind.
TEST(RouteErrors, AnUnstorableTextIsTheClientsErrorNamingTheField) {
  // The size of 3 in the first two rows must not show up in their messages; the last two rows
  // differ in whether a limit is given.
  const struct {
    ApiEffectResponse answer;
    std::string_view message;
  } cases[] = {
      {unstorable_text_effect(UnstorableText::kNul, "args.workflow_id", 3),
       "args.workflow_id must not contain U+0000 (a PostgreSQL text cannot hold it)"},
      {unstorable_text_effect(UnstorableText::kNotUtf8, "run_id", 3),
       "run_id must be UTF-8 (a PostgreSQL text cannot hold other bytes)"},
      {unstorable_text_effect(UnstorableText::kTooLong, "node_id", 3000),
       "node_id is too long for the PostgreSQL store (3000 bytes)"},
      {unstorable_text_effect(UnstorableText::kTooLong, "run_id", 1025, 1024),
       "run_id is too long for the PostgreSQL store (1025 bytes, at most 1024)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 422) << c.message;
    // Comparing with invalid_request_effect checks the code and the wording together, without
    // spelling out the JSON again.
    EXPECT_EQ(c.answer.body, invalid_request_effect(c.message).body);
    // These answers are built from a kind the caller already knows, not from a store error, so
    // they carry no mark.
    EXPECT_EQ(c.answer.refused_text, UnstorableText::kNone) << c.message;
  }
}

}  // namespace route_errors_test
}  // namespace marnivole
