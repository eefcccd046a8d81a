/*
 * Checks replacing, reading, listing, locking and clearing named projections through the store,
 * inside a unit of work and, for the multi-row write, through the free function. Most tests write
 * through the store and then read back, either through the store or as raw text over the admin
 * connection when the stored bytes matter. Failure cases are made by hand: raw rows with unusable
 * payloads, a dropped table, and transactions ended with an error to force a rollback. The last
 * test needs no server, since its requests are refused before a connection is opened.
 */
#include "store-postgres/events/named_projections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace named_projections_test {

using pg_testing::must;
using pg_testing::same_error;
using pg_testing::scalar;

JsonObject object_of(std::string_view text) { return parse_json(text)->as_object(); }

// The defaults make a valid write at 1/1 with version 1, so a test names just the values it is
// about. The payload must be the text of a JSON object.
NamedProjectionWrite write_of(std::string_view payload, std::int64_t authoritative = 1, std::int64_t materialized = 1,
                              std::int64_t version = 1, std::string status = "ready") {
  return NamedProjectionWrite{object_of(payload), authoritative, materialized, version, std::move(status)};
}

class NamedProjectionsTest : public pg_testing::PgStoreTest {
 protected:
  // Goes through the store form, which refuses an empty namespace; tests that need one use a unit
  // of work instead.
  DatabaseResult<void> replace(const std::string& ns, const std::string& key, NamedProjectionWrite write) {
    return store().run(store_op::ReplaceNamedProjection{ns, key, std::move(write)});
  }
  // A failed read throws from value() instead of looking like a missing row. Tests that expect a
  // read error call the store directly.
  std::optional<NamedProjection> get(const std::string& ns, const std::string& key) {
    return store().run(store_op::GetNamedProjection{ns, key}).value();
  }
  // Reads the column without decoding it, so key order and escapes can be compared byte for byte.
  std::string stored_text(const std::string& ns, const std::string& key) {
    auto rows = admin().query_one("SELECT payload_json FROM " + table("named_projections") +
                                      " WHERE namespace = $1 AND key = $2",
                                  {PgParam::text(ns), PgParam::text(key)});
    // The marker is not JSON, so it cannot equal an expected payload. A failed query gives it as
    // well.
    return rows ? std::string(*rows->row(0).text(0)) : std::string("<no row>");
  }
  std::int64_t row_count() { return scalar(admin(), "SELECT count(*) FROM " + table("named_projections")); }
  // Bypasses the payload encoder to store text that a replace would not produce. VALUES names no
  // columns, so the list follows the table's own column order.
  void store_raw_payload(const std::string& ns, const std::string& key, const std::string& payload_json) {
    must(admin(),
         "INSERT INTO " + table("named_projections") +
             " VALUES ($1, $2, $3, 1, 1, 1, 'ready', 1)",
         {PgParam::text(ns), PgParam::text(key), PgParam::text(payload_json)});
  }
};

TEST_F(NamedProjectionsTest, ReplaceStoresTheSharedPayloadTextAndReadsItBack) {
  // This reading and the one after the read bracket the stamp, so the test needs no fixed time.
  const std::int64_t before = unix_epoch_millis().value();
  ASSERT_TRUE(replace("ns", "k", write_of(R"({"b":1,"a":"\u00e9","n":{"y":1,"x":2}})", 4, 3, -5, "building")));
  // The top-level keys are sorted, b,a,n becoming a,b,n, while the nested object keeps y before x.
  // The accented letter is stored as an escape.
  EXPECT_EQ(stored_text("ns", "k"), R"({"a":"\u00e9","b":1,"n":{"y":1,"x":2}})");
  auto projection = get("ns", "k");
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(projection->payload.begin()->key, "a");
  // Reading turns the escape back into the letter, so it equals a payload that was written with
  // the letter itself.
  EXPECT_EQ(JsonValue(projection->payload), *parse_json(R"({"a":"é","b":1,"n":{"y":1,"x":2}})"));
  EXPECT_EQ(projection->last_authoritative_seq, 4);
  EXPECT_EQ(projection->last_materialized_seq, 3);
  EXPECT_EQ(projection->projection_schema_version, -5);
  EXPECT_EQ(projection->materialization_status, "building");
  EXPECT_GE(projection->updated_at_ms, before);
  EXPECT_LE(projection->updated_at_ms, unix_epoch_millis().value());

  // A replace overwrites every column, lower sequences included.
  ASSERT_TRUE(replace("ns", "k", write_of(R"({"z":true})", 1, 0, 2, "ready")));
  auto replaced = get("ns", "k");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(JsonValue(replaced->payload), *parse_json(R"({"z":true})"));
  // The row goes from 4/3 down to 1/0: a replace does not compare sequences.
  EXPECT_EQ(replaced->last_authoritative_seq, 1);
  EXPECT_EQ(replaced->last_materialized_seq, 0);
  EXPECT_EQ(replaced->projection_schema_version, 2);
  EXPECT_EQ(replaced->materialization_status, "ready");
  EXPECT_GE(replaced->updated_at_ms, projection->updated_at_ms);
  // The second write took the conflict branch of the upsert and did not add a row.
  EXPECT_EQ(row_count(), 1);
}

// Several writes in one statement store what each would store on its own:
// a new row or a replaced one, the same payload text; a schema version out
// of range fails before any statement.
TEST_F(NamedProjectionsTest, SeveralWritesInOneStatement) {
  // This row exists beforehand, so the statement below updates one row and inserts two.
  ASSERT_TRUE(replace("n", "k", write_of(R"({"old":1})", 9, 9)));
  const std::vector<KeyedProjectionWrite> writes = {
      {"n", "k", write_of(R"({"b":1,"a":"\u00e9"})", 7, 6)},
      {"n", "new", write_of("{}", 2, 2)},
      {"m", "k", write_of(R"({"z":[1]})", 3, 1, 5, "building")},
  };
  // The free function needs the table names for the test's schema, which the store otherwise
  // supplies itself.
  const Tables tables = Tables::create(schema_).value();
  ASSERT_TRUE(replace_named_projections(admin(), tables, writes));
  // An empty list is a success that changes nothing, as the row count of 3 confirms.
  ASSERT_TRUE(replace_named_projections(admin(), tables, {}));
  EXPECT_EQ(stored_text("n", "k"), R"({"a":"\u00e9","b":1})");
  // The loop compares parsed values; the exact stored text is checked above for the row with keys
  // to sort and a letter to escape.
  for (const KeyedProjectionWrite& w : writes) {
    auto got = get(w.namespace_name, w.key);
    ASSERT_TRUE(got.has_value()) << w.namespace_name << "/" << w.key;
    EXPECT_EQ(JsonValue(got->payload), JsonValue(w.write.payload));
    EXPECT_EQ(got->last_authoritative_seq, w.write.last_authoritative_seq);
    EXPECT_EQ(got->last_materialized_seq, w.write.last_materialized_seq);
    EXPECT_EQ(got->projection_schema_version, w.write.projection_schema_version);
    EXPECT_EQ(got->materialization_status, w.write.materialization_status);
  }
  EXPECT_EQ(row_count(), 3);

  // The first item is valid and would turn n/k into an empty object; the second has version 2^40.
  // The unchanged text of n/k below shows that the first was not written ahead of the failure.
  const std::vector<KeyedProjectionWrite> too_wide = {{"n", "k", write_of("{}")},
                                                      {"n", "x", write_of("{}", 1, 1, std::int64_t{1} << 40)}};
  EXPECT_FALSE(replace_named_projections(admin(), tables, too_wide).has_value());
  EXPECT_EQ(stored_text("n", "k"), R"({"a":"\u00e9","b":1})");
  EXPECT_EQ(row_count(), 3);
}

TEST_F(NamedProjectionsTest, SchemaVersionMustFitAnInteger) {
  // Both ends of the 32-bit range and the first value beyond each.
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {2147483647, true}, {-2147483648LL, true}, {2147483648LL, false}, {-2147483649LL, false}};
  for (const auto& [version, fits] : cases) {
    // Each version gets a key of its own, so the final count tells how many were stored: the two
    // that fit.
    auto written = replace("ns", "k" + std::to_string(version), write_of("{}", 1, 1, version));
    if (fits) {
      ASSERT_TRUE(written.has_value()) << version;
      EXPECT_EQ(get("ns", "k" + std::to_string(version))->projection_schema_version, version);
    } else {
      ASSERT_FALSE(written.has_value()) << version;
      EXPECT_EQ(written.error().display(),
                "PostgreSQL operation failed: projection schema version exceeds PostgreSQL INTEGER");
    }
  }
  EXPECT_EQ(row_count(), 2);
}

TEST_F(NamedProjectionsTest, ReadListAndClear) {
  // A missing row reads as none and a namespace without rows as an empty list; neither is an
  // error.
  EXPECT_FALSE(get("ns", "absent").has_value());
  EXPECT_TRUE(store().run(store_op::ListNamedProjections{"ns"})->empty());
  // The keys go in unsorted, so the order checked below comes from the query and not from
  // insertion. The empty key is a valid key and sorts first.
  for (const char* key : {"b", "a", "c", ""}) ASSERT_TRUE(replace("ns", key, write_of("{}")).has_value());
  ASSERT_TRUE(replace("nsx", "a", write_of("{}")).has_value());  // "ns" is a prefix, not the namespace
  auto listed = store().run(store_op::ListNamedProjections{"ns"});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> keys;
  for (const NamedProjection& p : *listed) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_TRUE(get("ns", "").has_value());

  ASSERT_TRUE(store().run(store_op::ClearNamedProjection{"ns", "b"}).has_value());
  // Clearing something that is not there succeeds, for a key here and for a whole namespace below.
  ASSERT_TRUE(store().run(store_op::ClearNamedProjection{"ns", "absent"}).has_value());
  EXPECT_FALSE(get("ns", "b").has_value());
  ASSERT_TRUE(store().run(store_op::ClearProjectionNamespace{"ns"}).has_value());
  ASSERT_TRUE(store().run(store_op::ClearProjectionNamespace{"nothing here"}).has_value());
  // The row left over is nsx/a, which shows that the namespace is matched whole and not as a
  // prefix.
  EXPECT_EQ(row_count(), 1);
  EXPECT_TRUE(get("nsx", "a").has_value());
}

TEST_F(NamedProjectionsTest, ARolledBackReplaceLeavesThePreviousRowAndAReplaceRestamps) {
  ASSERT_TRUE(replace("ns", "k", write_of(R"({"v":1})", 3, 3)).has_value());
  // The whole record is kept, time stamp included, so the comparison after the rollback covers
  // that field too.
  const NamedProjection before = *get("ns", "k");
  auto undone = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    // A real failure of the replace is passed on as it is; the error returned next is the
    // deliberate one that forces the rollback.
    if (auto w = uow.run(store_op::ReplaceNamedProjection{"ns", "k", write_of(R"({"v":2})", 9, 9)}); !w) return w;
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(*get("ns", "k"), before);

  // The same values again still stamp a new time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(replace("ns", "k", write_of(R"({"v":1})", 3, 3)).has_value());
  auto again = get("ns", "k");
  // Stamps are whole milliseconds, so the strict comparison depends on the pause before the second
  // write.
  EXPECT_GT(again->updated_at_ms, before.updated_at_ms);
  // With the one expected difference levelled out, comparing the records shows that no other field
  // changed.
  again->updated_at_ms = before.updated_at_ms;
  EXPECT_EQ(*again, before);
}

// The first thread takes the lock and parks, the main thread checks what passes and what waits,
// then lets it go. Two promises steer this: held says the lock is taken, release ends the first
// transaction.
TEST_F(NamedProjectionsTest, ALockingReadHoldsTheRowUntilTheTransactionEnds) {
  ASSERT_TRUE(replace("ns", "k", write_of(R"({"v":1})")).has_value());
  // A locking read of (ns, key) in a transaction of its own; `then` runs
  // while the lock is held.
  auto locking_read = [&](std::string key, std::optional<NamedProjection>& row, auto then) {
    return store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      auto read = uow.run(store_op::LockNamedProjection{"ns", key});
      if (!read) return std::unexpected(std::move(read.error()));
      row = std::move(*read);
      // The callback runs after the row is read and before the transaction ends, so for as long as
      // it blocks, the row lock stays.
      then();
      return {};
    });
  };
  std::promise<void> held;
  std::promise<void> release;
  std::optional<NamedProjection> first_row;
  // The async policy is needed: a deferred task would not start before get(), and the wait for
  // held below would not return.
  std::future<DatabaseResult<void>> first = std::async(std::launch::async, [&] {
    return locking_read("k", first_row, [&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  // Without this wait the second reader could take the lock first and the timeout check would mean
  // nothing.
  held.get_future().wait();
  // Plain reads pass; a second locking read waits for the first to end.
  EXPECT_TRUE(get("ns", "k").has_value());
  std::optional<NamedProjection> second_row;
  std::future<DatabaseResult<void>> second =
      std::async(std::launch::async, [&] { return locking_read("k", second_row, [] {}); });
  // A timeout here means that the second reader is still blocked 300 ms after it was started.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // A missing row locks nothing and reads none.
  std::optional<NamedProjection> missing = NamedProjection{};
  // The variable starts out filled, so finding it empty proves that the read assigned none. The
  // call also returns while k is locked, so the lock covers that row and not the namespace.
  EXPECT_TRUE(locking_read("x", missing, [] {}).has_value());
  EXPECT_FALSE(missing.has_value());
  // This must come before the two get() calls: the first transaction waits for it, and the second
  // waits for the first.
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  ASSERT_TRUE(first_row.has_value());
  EXPECT_EQ(first_row->payload, object_of(R"({"v":1})"));
  // The first transaction changed nothing, so the waiting reader finds the same row once it gets
  // the lock.
  EXPECT_EQ(second_row, first_row);
}

// The namespace check belongs to the store forms. Within a unit of work an empty namespace is
// written, read, listed and cleared like any other.
TEST_F(NamedProjectionsTest, TheUnitOfWorkAcceptsAnEmptyNamespace) {
  auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    if (auto w = uow.run(store_op::ReplaceNamedProjection{"", "k", write_of("{}")}); !w) return w;
    // The transaction sees its own uncommitted write.
    EXPECT_TRUE(uow.run(store_op::GetNamedProjection{"", "k"})->has_value());
    EXPECT_EQ(uow.run(store_op::ListNamedProjections{""})->size(), 1u);
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(row_count(), 1);
  // Clearing the empty namespace removes the rows stored under it and is not taken as a request to
  // clear everything or nothing.
  ASSERT_TRUE(store().run_transaction([&](PostgresUnitOfWork& uow) {
    return uow.run(store_op::ClearProjectionNamespace{""});
  }).has_value());
  EXPECT_EQ(row_count(), 0);
}

TEST_F(NamedProjectionsTest, StoredPayloadsThatCannotBeRead) {
  // This text is valid JSON of the wrong kind, whereas the one below does not parse at all; the
  // two give different errors.
  store_raw_payload("ns", "array", "[1]");
  auto array = store().run(store_op::GetNamedProjection{"ns", "array"});
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().display(),
            "PostgreSQL operation failed: named projection payload must deserialize to an object");
  // It goes into a namespace of its own, so the list of ns further down meets a single bad row
  // with a known message.
  store_raw_payload("ns2", "text", "not json");
  auto text = store().run(store_op::GetNamedProjection{"ns2", "text"});
  ASSERT_FALSE(text.has_value());
  // Just the start is compared, as the rest is the parser's own description of the problem.
  EXPECT_TRUE(text.error().display().starts_with("event payload is not valid JSON: ")) << text.error().display();
  // A list fails as a whole on its first bad row.
  ASSERT_TRUE(replace("ns", "good", write_of("{}")).has_value());
  auto listed = store().run(store_op::ListNamedProjections{"ns"});
  // The readable row good is not returned either: a list gives the whole namespace or an error.
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(),
            "PostgreSQL operation failed: named projection payload must deserialize to an object");
}

TEST_F(NamedProjectionsTest, StatementFailuresOfTheTwoDeletes) {
  // With the table gone both deletes fail in the server with 42P01, the SQLSTATE for an undefined
  // table.
  must(admin(), "DROP TABLE " + table("named_projections"));
  // The single-key delete reports the detailed rendering, the namespace
  // delete the one-line description.
  auto one = store().run(store_op::ClearNamedProjection{"ns", "k"});
  ASSERT_FALSE(one.has_value());
  // The relation's name sits in the middle of the message, so the start and the end are checked
  // apart.
  EXPECT_TRUE(one.error().display().starts_with(
      "PostgreSQL operation failed: DbError { severity: \"ERROR\", sqlstate: \"42P01\", message: \"relation "))
      << one.error().display();
  EXPECT_TRUE(one.error().display().ends_with("detail: None, hint: None }")) << one.error().display();
  auto all = store().run(store_op::ClearProjectionNamespace{"ns"});
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().display().starts_with("PostgreSQL operation failed: ERROR: relation "));
  EXPECT_TRUE(all.error().display().ends_with("does not exist (SQLSTATE 42P01)"));
}

// Covers each single-key and namespace operation, reads as well as writes, since each has to be
// refused on its own.
TEST(NamedProjectionsOpen, StoreFormsRefuseAnEmptyNamespaceBeforeConnecting) {
  // Creating the store does not connect, so the address needs no server behind it. An operation
  // that did try to connect would return a different error from the one compared below.
  auto store = PostgresStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  const DatabaseError empty = postgres_error(DatabaseError::EmptyNamespace{});
  EXPECT_TRUE(same_error(store->run(store_op::GetNamedProjection{"", "k"}).error(), empty));
  EXPECT_TRUE(same_error(store->run(store_op::ListNamedProjections{""}).error(), empty));
  EXPECT_TRUE(same_error(store->run(store_op::ReplaceNamedProjection{"", "k", write_of("{}")}).error(), empty));
  EXPECT_TRUE(same_error(store->run(store_op::ClearNamedProjection{"", "k"}).error(), empty));
  EXPECT_TRUE(same_error(store->run(store_op::ClearProjectionNamespace{""}).error(), empty));
  EXPECT_TRUE(same_error(
      store->run(store_op::CompareAndSwapNamedProjection{NamedProjectionCas{"", "k", {}, {}, write_of("{}")}}).error(),
      empty));
  // The pool is still empty, so the refusals came before a connection was requested and not after
  // a failed query.
  EXPECT_EQ(store->pool().open_count(), 0u);
}

}  // namespace named_projections_test
}  // namespace marnivole
