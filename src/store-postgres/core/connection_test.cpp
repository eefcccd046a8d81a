/*
 * Runs a PostgreSQL connection wrapper against a real server and checks both the answers it gives
 * and the state it leaves the session in. Statements go out with typed parameters and come back as
 * rows, counts or errors. Deferred statements wait until a later statement or the COMMIT carries
 * them. The fixture opens the connection that its tests use through conn(), and the tests build
 * their own temporary tables on it. After a failure the checks often ask for idle() or run another
 * statement, because an error must not leave the connection unusable.
 */
#include "store-postgres/core/connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/test_support.h"
#include "store-postgres/core/transaction.h"

namespace marnivole {
namespace pg_connection_test {

// GoogleTest builds a new fixture object for each test, so conn_ is set up anew by SetUp and state
// held in the fixture does not pass from one test to the next.
class PgConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = pg_testing::test_dsn();
    // A fatal assertion in SetUp keeps the test body from running. That is what lets conn()
    // dereference the pointer without a check of its own.
    ASSERT_FALSE(dsn.empty());
    conn_ = pg_testing::connect(dsn);
    ASSERT_NE(conn_, nullptr);
  }
  PgConnection& conn() { return *conn_; }
  std::unique_ptr<PgConnection> conn_;
};

TEST_F(PgConnectionTest, TypedParametersRoundTrip) {
  // Mixes characters that careless quoting would damage (quote, backslash, tab) with two-byte and
  // four-byte UTF-8, then adds 300 more bytes so that the value is not merely a short one.
  const std::string text = std::string("quote \" back \\ tab \t é \xf0\x9f\x98\x80 ") + std::string(300, 'x');
  // The integer extremes catch a lost sign or a narrowed width on the way out or back. The last
  // parameter has no value, and the server itself says whether it arrived as NULL.
  auto rows = conn().query_one("SELECT $1::text, $2::bigint, $3::bigint, $4::integer, $5::integer, $6::text IS NULL",
                               {PgParam::text(text), PgParam::int8(std::numeric_limits<std::int64_t>::min()),
                                PgParam::int8(std::numeric_limits<std::int64_t>::max()),
                                PgParam::int4(std::numeric_limits<std::int32_t>::min()), PgParam::int4(-5),
                                PgParam::optional_text(std::nullopt)});
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  const PgRow row = rows->row(0);
  EXPECT_EQ(row.text(0), text);
  EXPECT_EQ(row.int8(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row.int8(2), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.int4(3), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(row.int4(4), -5);
  EXPECT_EQ(row.boolean(5), true);

  // An empty text must stay distinct from NULL: if it were sent as NULL, the comparison would
  // yield NULL instead of true.
  auto empty = conn().query_one("SELECT $1::text = ''", {PgParam::text("")});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->row(0).boolean(0), true);

  // One boolean parameter serves both as a plain column and as a CASE condition, so a single $1
  // has to satisfy both uses. NOT false makes the second column true.
  auto flags = conn().query_one("SELECT $1, NOT $2, CASE WHEN $1 THEN 'y' ELSE 'n' END::text",
                                {PgParam::boolean(true), PgParam::boolean(false)});
  ASSERT_TRUE(flags.has_value()) << flags.error().display();
  EXPECT_EQ(flags->row(0).boolean(0), true);
  EXPECT_EQ(flags->row(0).boolean(1), true);
  EXPECT_EQ(flags->row(0).text(2), "y");
}

// A typed read accepts exactly its own column type. Every mismatch comes back as an error value
// with its own text, and no conversion is tried.
TEST_F(PgConnectionTest, TypedReadsRefuseOtherTypesAndNull) {
  auto rows = conn().query_one("SELECT 1::integer, 'x'::text, NULL::bigint, 2::bigint, 1.5::numeric");
  ASSERT_TRUE(rows.has_value());
  const PgRow row = rows->row(0);
  struct Case {
    DatabaseResult<std::int64_t> got;
    std::string text;
  };
  // The columns are numbered from 0 to 4, so 9 lies past the end. The numeric column is reported
  // by its type OID where integer and text are reported by name.
  const Case cases[] = {
      {row.int8(0), "PostgreSQL operation failed: cannot read column 0 as bigint: the column has type integer"},
      {row.int8(1), "PostgreSQL operation failed: cannot read column 1 as bigint: the column has type text"},
      {row.int8(2), "PostgreSQL operation failed: cannot read column 2 as bigint: the value is NULL"},
      {row.int8(4), "PostgreSQL operation failed: cannot read column 4 as bigint: the column has type OID 1700"},
      {row.int8(9), "PostgreSQL operation failed: cannot read column 9 as bigint: the result has no such column"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.text;
    EXPECT_EQ(c.got.error().display(), c.text);
  }
  // Column 3 is a bigint holding 2. The value would fit an integer, yet int4 refuses it, since the
  // declared type decides and not the size of the value.
  EXPECT_FALSE(row.text(3).has_value());
  EXPECT_FALSE(row.int4(3).has_value());
  // Two layers are checked here: the outer one says that the read worked, the inner one whether
  // there was a value. NULL is therefore a success with an empty inside.
  ASSERT_TRUE(row.optional_int8(2).has_value());
  EXPECT_FALSE(row.optional_int8(2)->has_value());
  EXPECT_EQ(row.optional_int8(3).value(), std::optional<std::int64_t>(2));
  // The optional reads relax only the rule about NULL. An integer column read as text is still
  // refused.
  EXPECT_FALSE(row.optional_text(0).has_value());
}

// query_one demands exactly one row and query_opt allows none or one. A count outside the rule is
// an error from the client even though the server ran the statement without complaint.
TEST_F(PgConnectionTest, RowCountsAreCheckedByHand) {
  auto none = conn().query_one("SELECT 1 WHERE false");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "PostgreSQL operation failed: query returned 0 rows where exactly one was expected");
  auto two = conn().query_one("SELECT generate_series(1, 2)");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().display(), "PostgreSQL operation failed: query returned 2 rows where exactly one was expected");
  auto opt_two = conn().query_opt("SELECT generate_series(1, 2)");
  ASSERT_FALSE(opt_two.has_value());
  EXPECT_EQ(opt_two.error().display(),
            "PostgreSQL operation failed: query returned 2 rows where at most one was expected");
  auto opt_none = conn().query_opt("SELECT 1 WHERE false");
  ASSERT_TRUE(opt_none.has_value());
  // No rows is a success for query_opt, so callers have to test for empty() before they read row
  // 0.
  EXPECT_TRUE(opt_none->empty());
}

TEST_F(PgConnectionTest, TextsATextValueCannotHoldAreRefusedBeforeSending) {
  // The payload carries the parameter's position counted from 1, as in the SQL. The bigint comes
  // first and the text second, hence 2 in each case.
  const struct {
    std::string text;
    DatabaseError::Payload refusal;
    std::string display;
  } cases[] = {
      {std::string("a\0b", 3), DatabaseError::NulTextParameter{2},
       "PostgreSQL operation failed: text parameter $2 contains a NUL byte"},
      {"a\xff", DatabaseError::InvalidTextParameter{2}, "PostgreSQL operation failed: text parameter $2 is not valid UTF-8"},
      // A lone surrogate written as UTF-8 is no UTF-8.
      {"\xed\xa0\x80", DatabaseError::InvalidTextParameter{2},
       "PostgreSQL operation failed: text parameter $2 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto rows = conn().query("SELECT $1::bigint, $2::text", {PgParam::int8(1), PgParam::text(c.text)});
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().display(), c.display);
    EXPECT_EQ(rows.error().payload(), c.refusal);
    // The refusal came before sending, so no transaction or half-finished exchange may be left
    // behind.
    EXPECT_TRUE(conn().idle());
    // Deferred statements are held to the same rule.
    ASSERT_TRUE(conn().begin().has_value());
    auto deferred = conn().deferred("SELECT $1::bigint, $2::text", {PgParam::int8(1), PgParam::text(c.text)});
    ASSERT_FALSE(deferred.has_value());
    EXPECT_EQ(deferred.error().payload(), c.refusal);
    // Ends the transaction opened above, so that the next case starts from an idle connection
    // again.
    ASSERT_TRUE(conn().rollback().has_value());
  }
  // The counterpart to the refusals: well-formed two-byte and four-byte sequences must pass the
  // same check.
  auto text = conn().query_one("SELECT $1::text", {PgParam::text("\xc3\xa9\xf0\x9f\x98\x80")});
  ASSERT_TRUE(text.has_value()) << text.error().display();
}

TEST_F(PgConnectionTest, AValuePastALimitOfTheDatabaseKeepsItsKind) {
  ASSERT_TRUE(conn().begin().has_value());
  ASSERT_TRUE(conn().batch("CREATE TEMP TABLE k (id TEXT PRIMARY KEY)").has_value());
  // Random bytes do not compress: the index entry stays larger than a page
  // allows.
  std::string id;
  // The seed is fixed, so the text is the same on every run. Arithmetic wraps at 32 bits, and the
  // shift skips the low bits, which repeat quickly in such a generator. The first step gives
  // 3429651764, shifted 52332, remainder 20, so the first letter is 'u'.
  std::uint32_t state = 7;
  for (int i = 0; i < 9000; ++i) {
    state = state * 1103515245u + 12345u;
    id += static_cast<char>('a' + (state >> 16) % 26);
  }
  auto inserted = conn().execute("INSERT INTO k VALUES ($1)", {PgParam::text(id)});
  ASSERT_FALSE(inserted.has_value());
  // The kind is checked apart from the text, so a caller can tell a value that is too large from
  // other server errors without parsing the message.
  EXPECT_TRUE(inserted.error().is<DatabaseError::LimitExceeded>()) << inserted.error().display();
  EXPECT_TRUE(inserted.error().display().ends_with("(SQLSTATE 54000)")) << inserted.error().display();
  // The failed INSERT has already doomed the transaction, so the commit must report failure and
  // not pass for a success.
  ASSERT_FALSE(conn().commit().has_value());
}

TEST_F(PgConnectionTest, ServerErrorsKeepTheirFieldsUntilTheFunnel) {
  ASSERT_TRUE(conn().begin().has_value());
  ASSERT_TRUE(conn().batch("CREATE TEMP TABLE t (id INT PRIMARY KEY)").has_value());
  ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (1)").has_value());
  // exec answers with the raw PgFailure, while execute, used just above, answers with the error
  // type that has display(). The separate fields can be checked only on the former.
  auto failed = conn().exec("INSERT INTO t VALUES (1)", {});
  ASSERT_FALSE(failed.has_value());
  // This reference points into failed, which must stay alive and unchanged while the fields are
  // read.
  const PgFailure& failure = failed.error();
  EXPECT_EQ(failure.kind, PgFailure::Kind::kServer);
  EXPECT_EQ(failure.sqlstate, "23505");
  EXPECT_EQ(failure.severity, "ERROR");
  EXPECT_EQ(failure.message, "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_EQ(failure.detail, "Key (id)=(1) already exists.");
  // describe joins severity, message and SQLSTATE. The detail, which quotes the key's value, is
  // left out of the line.
  EXPECT_EQ(describe(failure), "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)");

  // The transaction has failed: COMMIT is answered by ROLLBACK.
  auto committed = conn().commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(describe(committed.error()), "commit rolled back: the transaction had failed earlier");
  EXPECT_TRUE(conn().idle());
}

TEST_F(PgConnectionTest, DeferredStatementsGoOutBeforeTheNextOne) {
  auto setting = [&]() -> std::string {
    // The second argument makes an undefined setting read as NULL, and NULLIF folds a blank one
    // into NULL too, so both show as "(none)". The query is itself a statement, so calling this
    // helper also sends whatever was deferred before it.
    auto rows = conn().query_one("SELECT NULLIF(current_setting('mv.deferred', true), '')");
    if (!rows) return "(failed) " + rows.error().display();
    auto value = rows->row(0).optional_text(0);
    if (!value) return "(failed)";
    return value->has_value() ? std::string(**value) : "(none)";
  };
  // The last argument makes the setting local to the transaction. It lapses at the end, and the
  // second round below cannot see the first round's value.
  const std::string set = "SELECT set_config('mv.deferred', $1, true)";

  // Run by the next statement, in order, whether it is prepared yet or not.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(conn().begin().has_value());
    ASSERT_TRUE(conn().deferred(set, {PgParam::text("a")}).has_value());
    ASSERT_TRUE(conn().deferred(set, {PgParam::text("b")}).has_value());
    // Both deferred statements write the same setting, so the result shows their order: "b" means
    // that "a" ran first, while a swapped order would read "a".
    EXPECT_EQ(setting(), "b") << round;
    ASSERT_TRUE(conn().rollback().has_value());
  }

  // A deferred failure is the next statement's; the server skipped it.
  ASSERT_TRUE(conn().begin().has_value());
  // Deferring succeeds although the statement divides by zero, because nothing has reached the
  // server yet. The error surfaces with the harmless SELECT 2 that follows.
  ASSERT_TRUE(conn().deferred("SELECT 1 / $1::int", {PgParam::int4(0)}).has_value());
  auto failed = conn().exec("SELECT 2", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().sqlstate, "22012");
  ASSERT_TRUE(conn().rollback().has_value());
  EXPECT_TRUE(conn().idle());

  // Before COMMIT when nothing followed: a failure is the commit's, and the
  // transaction is over.
  ASSERT_TRUE(conn().begin().has_value());
  ASSERT_TRUE(conn().deferred("SELECT 1 / $1::int", {PgParam::int4(0)}).has_value());
  auto committed = conn().commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().sqlstate, "22012");
  // Unlike the failed statement above, a failed commit needs no rollback from the caller: the
  // transaction has already ended.
  EXPECT_TRUE(conn().idle());
  ASSERT_TRUE(conn().begin().has_value());
  ASSERT_TRUE(conn().deferred(set, {PgParam::text("c")}).has_value());
  ASSERT_TRUE(conn().commit().has_value());
  // What goes out with the COMMIT is committed with it; what failed there
  // left nothing, the statements before it included.
  ASSERT_TRUE(conn().batch("CREATE TEMP TABLE deferred_rows (v INT PRIMARY KEY)").has_value());
  // Round 1 inserts 11 and defers 1, and both commit. Round 2 inserts 12 and defers 1 again, which
  // violates the key at the commit and takes 12 down with it. What remains is "1,11".
  for (int v : {1, 2}) {
    ASSERT_TRUE(conn().begin().has_value());
    ASSERT_TRUE(conn().execute("INSERT INTO deferred_rows VALUES (10 + $1::int)", {PgParam::int4(v)}).has_value());
    ASSERT_TRUE(conn().deferred("INSERT INTO deferred_rows VALUES ($1::int)", {PgParam::int4(1)}).has_value());
    auto inserted = conn().commit();
    EXPECT_EQ(inserted.has_value(), v == 1) << v;
    if (!inserted) {
      EXPECT_EQ(inserted.error().sqlstate, "23505");
    }
    EXPECT_TRUE(conn().idle()) << v;
  }
  auto rows = conn().query_one("SELECT string_agg(v::text, ',' ORDER BY v) FROM deferred_rows");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->row(0).text(0).value_or("(failed)"), "1,11");

  // Rolled back unsent.
  ASSERT_TRUE(conn().begin().has_value());
  // This statement would fail if it were ever sent. The rollback succeeds, and the next
  // transaction's query does too, which shows that the queue was dropped and did not leak onwards.
  ASSERT_TRUE(conn().deferred("SELECT 1 / $1::int", {PgParam::int4(0)}).has_value());
  ASSERT_TRUE(conn().rollback().has_value());
  ASSERT_TRUE(conn().begin().has_value());
  EXPECT_EQ(setting(), "(none)");
  ASSERT_TRUE(conn().commit().has_value());

  // A NUL is refused at once; outside a transaction a statement runs at once.
  ASSERT_TRUE(conn().begin().has_value());
  auto refused = conn().deferred(set, {PgParam::text(std::string("a\0b", 3))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "PostgreSQL operation failed: text parameter $1 contains a NUL byte");
  // The same refusal as a statement sent at once.
  auto refused_at_once = conn().query(set, {PgParam::text(std::string("a\0b", 3))});
  ASSERT_FALSE(refused_at_once.has_value());
  EXPECT_TRUE(pg_testing::same_error(refused.error(), refused_at_once.error()));
  ASSERT_TRUE(conn().rollback().has_value());
  // With no transaction open there is nothing later to carry the statement, so the division error
  // comes straight from deferred() itself.
  auto at_once = conn().deferred("SELECT 1 / $1::int", {PgParam::int4(0)});
  ASSERT_FALSE(at_once.has_value());
  EXPECT_TRUE(conn().idle());
}

// Rows come one at a time and in order, binary bytea included; every way a
// read row by row can fail leaves the connection ready for the next
// statement, with the failure answered.
TEST_F(PgConnectionTest, RowByRowQueriesHandRowsOverAndEndCleanOnEveryFailure) {
  // The second column divides by zero on the row where g equals $1: with 3, rows 1 and 2 succeed
  // and row 3 fails, while with 9 the divisor runs from 8 down to 4. The third column holds g
  // copies of two bytes, so row 2 carries four bytes.
  const std::string series =
      "SELECT g, 1 / (($1::int) - g), decode(repeat('c3a9', g), 'hex') FROM generate_series(1, 5) g";
  struct Case {
    std::string name;
    std::int32_t divide_at;  // the row whose division fails on the server (none past 5)
    int stop_at;             // the row the reader refuses (none past 5)
    bool in_transaction;
    int rows_handed;
    // Serves as a tag for the checks below: "refused" expects the reader's own error, and other
    // non-empty text expects the server's division error.
    std::string failure;  // empty: none
  };
  const Case cases[] = {
      {"all rows", 9, 9, false, 5, ""},
      {"all rows in a transaction", 9, 9, true, 5, ""},
      {"the server fails on row 3", 3, 9, false, 2, "22012"},
      {"the reader refuses row 2", 9, 2, false, 2, "refused"},
      {"the reader refuses row 2 in a transaction", 9, 2, true, 2, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_transaction) {
      ASSERT_TRUE(conn().begin().has_value());
      // A deferred statement goes out first.
      ASSERT_TRUE(conn().deferred("SELECT set_config('mv.rows', 'deferred', true)", {}).has_value());
    }
    int handed = 0;
    const PgParam params[] = {PgParam::int4(c.divide_at)};
    auto read = conn().query_rows(series, params, [&](const PgRow& row) -> DatabaseResult<void> {
      // Counts before any refusal, so the row that the reader turns down is included: stopping at
      // row 2 gives 2, the same count as a server failure on row 3.
      ++handed;
      EXPECT_EQ(row.int4(0), handed);
      auto bytes = row.bytes(2);
      EXPECT_TRUE(bytes.has_value());
      std::string expected;
      for (int i = 0; i < handed; ++i) expected += "\xc3\xa9";
      if (bytes) {
        EXPECT_EQ(*bytes, expected);
      }
      // An error returned from the reader ends the reading and becomes the result of query_rows,
      // which the checks below compare by its text.
      if (handed == c.stop_at) return std::unexpected(backend_error("refused"));
      return {};
    });
    EXPECT_EQ(handed, c.rows_handed);
    if (c.failure.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().display();
    } else {
      ASSERT_FALSE(read.has_value());
      if (c.failure == "refused") {
        EXPECT_EQ(read.error().display(), "PostgreSQL operation failed: refused");
      } else {
        EXPECT_NE(read.error().display().find("division by zero"), std::string::npos) << read.error().display();
      }
    }
    if (c.in_transaction) {
      // Runs even after the reader refused a row. That refusal is the client's, so the transaction
      // must still accept statements and commit, and the local setting proves that the deferred
      // statement ran.
      auto deferred_ran = conn().query_one("SELECT current_setting('mv.rows', true)");
      ASSERT_TRUE(deferred_ran.has_value()) << deferred_ran.error().display();
      EXPECT_EQ(deferred_ran->row(0).text(0).value_or("(failed)"), "deferred");
      ASSERT_TRUE(conn().commit().has_value());
    }
    EXPECT_TRUE(conn().idle());
    // Rows left unread by an early stop must not be mistaken for the answer to this query.
    auto next = conn().query_one("SELECT 7::bigint");
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(next->row(0).int8(0), 7);
  }

  // Refused before anything is sent.
  const std::string with_nul("a\0b", 3);
  const PgParam nul[] = {PgParam::text(with_nul)};
  auto refused = conn().query_rows("SELECT $1::text", nul, [](const PgRow&) -> DatabaseResult<void> { return {}; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "PostgreSQL operation failed: text parameter $1 contains a NUL byte");
  // Reading row by row is not allowed in a one-statement transaction. end_one_statement() then
  // answers false, as no statement was run.
  conn().begin_one_statement();
  auto one = conn().query_rows("SELECT 1", {}, [](const PgRow&) -> DatabaseResult<void> { return {}; });
  EXPECT_FALSE(one.has_value());
  EXPECT_FALSE(conn().end_one_statement());
  EXPECT_TRUE(conn().idle());
}

// The version known from the connection's start is the server's own number
// (160002 for 16.2), the form the store's version rules compare.
TEST_F(PgConnectionTest, TheServerVersionIsTheServersNumber) {
  // The server reports the setting as text, so the cast is needed for the bigint read, which takes
  // no other type.
  auto rows = conn().query_one("SELECT current_setting('server_version_num')::bigint");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->row(0).int8(0), std::int64_t{conn().server_version()});
}

// A savepoint goes out with the body's first statement and is released
// with the next one after it; a failed body is undone (its rows and the
// locks it took) and the transaction goes on where it stood.
TEST_F(PgConnectionTest, ASavepointUndoesAFailedBodyAndKeepsTheTransaction) {
  ASSERT_TRUE(conn().batch("CREATE TEMP TABLE savepoint_rows (v INT PRIMARY KEY)").has_value());
  const auto insert = [&](int v) -> DatabaseResult<void> {
    auto done = conn().execute("INSERT INTO savepoint_rows VALUES ($1::int)", {PgParam::int4(v)});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };
  // Asks the server which advisory locks this session holds. That checks holds_lock(), the
  // connection's own record, against an independent source.
  const auto advisory_locks = [&] {
    auto rows = conn().query_one(
        "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND pid=pg_backend_pid() AND granted");
    return rows.value().row(0).int8(0).value();
  };
  ASSERT_TRUE(conn().begin().has_value());
  // Taken before any savepoint, so undoing a body must leave this lock and row 1 in place.
  ASSERT_TRUE(advisory_lock(conn(), "kept", 98).has_value());
  ASSERT_TRUE(insert(1).has_value());
  // The statement fails (a duplicate key): the row and the lock of the body
  // go, the transaction is usable again.
  auto failed = run_in_savepoint(conn(), [&]() -> DatabaseResult<void> {
    // The body takes a lock, inserts 2 and then collides with the existing 1. Although 2 was
    // accepted, it has to vanish along with the lock.
    if (auto locked = advisory_lock_with_next(conn(), "undone", 99); !locked) return locked;
    if (auto done = insert(2); !done) return done;
    return insert(1);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(refuses_data(failed.error()));  // a unique key: another row's
  EXPECT_FALSE(conn().holds_lock("undone", 99));
  EXPECT_TRUE(conn().holds_lock("kept", 98));
  EXPECT_EQ(advisory_locks(), 1);
  // A body refused before anything went out: nothing is sent for it, and
  // the lock it asked for is forgotten with it.
  auto refused = run_in_savepoint(conn(), [&]() -> DatabaseResult<void> {
    if (auto locked = advisory_lock_with_next(conn(), "never", 99); !locked) return locked;
    return conn().deferred("SELECT $1::text", {PgParam::text(std::string("a\0b", 3))});
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<DatabaseError::NulTextParameter>());
  EXPECT_FALSE(conn().holds_lock("never", 99));
  // Nested: the inner one undone, the outer one kept.
  auto nested = run_in_savepoint(conn(), [&]() -> DatabaseResult<void> {
    // Row 3 goes in, the inner body fails on a second 3 and is undone alone, and its result is
    // ignored on purpose. The outer body carries on with 4, so the table ends as "1,3,4".
    if (auto done = insert(3); !done) return done;
    (void)run_in_savepoint(conn(), [&] { return insert(3); });
    return insert(4);
  });
  ASSERT_TRUE(nested.has_value()) << nested.error().display();
  ASSERT_TRUE(conn().commit().has_value());
  auto rows = conn().query_one("SELECT string_agg(v::text, ',' ORDER BY v) FROM savepoint_rows");
  EXPECT_EQ(rows.value().row(0).text(0), "1,3,4");
  // The locks end with the transaction: after the commit even "kept" is gone, with no explicit
  // release.
  EXPECT_EQ(advisory_locks(), 0);
}

TEST_F(PgConnectionTest, AffectedRowsAndBatches) {
  ASSERT_TRUE(conn().batch("CREATE TEMP TABLE c (v INT); INSERT INTO c SELECT generate_series(1, 5)").has_value());
  // The table holds 1 to 5, and v > 2 matches 3, 4 and 5, hence a count of 3. In the next check a
  // statement that matches nothing succeeds with 0.
  EXPECT_EQ(conn().execute("UPDATE c SET v = v + 1 WHERE v > $1", {PgParam::int4(2)}), 3u);
  EXPECT_EQ(conn().execute("DELETE FROM c WHERE v > 100"), 0u);
  // A failure in the middle of a batch is the result of the whole batch, even though the statement
  // before it was valid.
  auto bad = conn().batch("SELECT 1; SELECT * FROM no_such_table; SELECT 2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "PostgreSQL operation failed: ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
}

TEST_F(PgConnectionTest, OneStatementTransactionsCommitInOneGo) {
  // Table one checks its key during the INSERT, while late puts its check off until COMMIT. The
  // two let a statement fail on either side of the commit.
  ASSERT_TRUE(conn().batch("CREATE TEMP TABLE one (k INT PRIMARY KEY); "
                           "CREATE TEMP TABLE late (k INT UNIQUE DEFERRABLE INITIALLY DEFERRED); "
                           "INSERT INTO late VALUES (1)")
                  .has_value());
  auto count = [&](const char* table) {
    // A table name cannot be a bound parameter, so it is joined into the SQL. The callers here
    // pass fixed names.
    return pg_testing::scalar(conn(), std::string("SELECT count(*) FROM ") + table);
  };

  // Committed when it answers; a second statement, or one with a row rule,
  // is refused.
  conn().begin_one_statement();
  EXPECT_EQ(conn().execute("INSERT INTO one VALUES (1), (2)"), 2u);
  // The COMMIT has already gone through by the time execute answers, so no transaction is open
  // although end_one_statement() has not been called yet.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_TRUE(conn().idle());
  auto second = conn().execute("INSERT INTO one VALUES (3)");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(),
            "PostgreSQL operation failed: a one-statement transaction cannot run a second statement");
  // True means that a statement did run in this mode. The refused second one does not change that.
  EXPECT_TRUE(conn().end_one_statement());
  ASSERT_TRUE(conn().rollback().has_value());  // nothing open: the rows stay
  EXPECT_EQ(count("one"), 2);

  conn().begin_one_statement();
  auto ruled = conn().query_one("SELECT 1");
  ASSERT_FALSE(ruled.has_value());
  EXPECT_EQ(ruled.error().display(),
            "PostgreSQL operation failed: a one-statement transaction takes no statement with a row rule");
  EXPECT_FALSE(conn().end_one_statement());
  EXPECT_TRUE(conn().idle());

  // A failed statement leaves its transaction open in the failed state for
  // the caller's ROLLBACK.
  conn().begin_one_statement();
  // 3 is a new key but 1 is a duplicate, and a statement takes effect as a whole or not at all.
  // The count below therefore stays at 2.
  auto duplicate = conn().execute("INSERT INTO one VALUES (3), (1)");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().display(),
            "PostgreSQL operation failed: ERROR: duplicate key value violates unique constraint \"one_pkey\" "
            "(SQLSTATE 23505)");
  EXPECT_TRUE(conn().in_transaction());
  ASSERT_TRUE(conn().rollback().has_value());
  EXPECT_TRUE(conn().end_one_statement());
  EXPECT_TRUE(conn().idle());
  EXPECT_EQ(count("one"), 2);

  // A COMMIT that fails (a deferred check) is the statement's failure, and
  // nothing of the statement stays.
  conn().begin_one_statement();
  // The INSERT itself passes, and the duplicate is found only at the COMMIT. The transaction is
  // over by then, so unlike the failure above there is nothing to roll back.
  auto deferred = conn().execute("INSERT INTO late VALUES (1)");
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error().display(),
            "PostgreSQL operation failed: ERROR: duplicate key value violates unique constraint \"late_k_key\" "
            "(SQLSTATE 23505)");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_TRUE(conn().end_one_statement());
  EXPECT_EQ(count("late"), 1);
}

// Uses no fixture, since it needs a failed connection and not a working one. The timeout keeps the
// attempt from hanging.
TEST(PgConnectionOpen, AnUnreachableServerFailsWithTheClientsText) {
  auto conn = PgConnection::open("host=127.0.0.1 port=1 user=u password=hunter22 connect_timeout=5");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, PgFailure::Kind::kConnection);
  EXPECT_NE(conn.error().message.find("127.0.0.1"), std::string::npos) << conn.error().message;
  // The message must stay on one line and name the host for diagnosis, but must not repeat the
  // password from the connection string.
  EXPECT_EQ(conn.error().message.find('\n'), std::string::npos);
  EXPECT_EQ(conn.error().message.find("hunter22"), std::string::npos);
}

}  // namespace pg_connection_test
}  // namespace marnivole
