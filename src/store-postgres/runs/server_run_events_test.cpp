#include "store-postgres/runs/server_run_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <cstdint>
#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store-postgres/runs/payload_field_sql.h"
#include "store-postgres/runs/payload_slices.h"
#include "store-postgres/runs/test_support.h"
#include "store/first_run_events_testing.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_event_batch_testing.h"

namespace marnivole {
namespace server_run_events_test {

using pg_testing::stored_start;

class ServerRunEventTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<ServerRunEvent> append(std::string run, std::string type, std::string payload) {
    return store().run(store_op::AppendServerRunEvent{std::move(run), std::move(type), std::move(payload)});
  }
  std::int64_t appended(std::string run, std::string type = "run.created", std::string payload = "{}") {
    auto event = append(std::move(run), std::move(type), std::move(payload));
    EXPECT_TRUE(event.has_value()) << event.error().display();
    return event ? event->seq : -1;
  }
  std::vector<std::int64_t> seqs(std::string run, std::int64_t after, std::uint64_t limit = 500) {
    auto events = store().run(store_op::ListServerRunEvents{std::move(run), after, limit});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    std::vector<std::int64_t> out;
    if (events) {
      for (const ServerRunEvent& event : *events) out.push_back(event.seq);
    }
    return out;
  }
  std::int64_t latest(std::string run) {
    auto latest = store().transaction(
        [&](PostgresUnitOfWork& uow) { return latest_server_run_event_seq(uow.tx(), uow.tables(), run); });
    EXPECT_TRUE(latest.has_value()) << latest.error().display();
    return latest.value_or(-1);
  }
  DatabaseResult<std::optional<StoredTransition>> lookup(std::string transition_id) {
    return store().transaction(
        [&](PostgresUnitOfWork& uow) { return recorded_transition_by_id(uow.tx(), uow.tables(), transition_id); });
  }
  static ::testing::AssertionResult absent(const DatabaseResult<std::optional<StoredTransition>>& found) {
    if (!found) return ::testing::AssertionFailure() << found.error().display();
    if (*found) return ::testing::AssertionFailure() << "found at seq " << (*found)->second;
    return ::testing::AssertionSuccess();
  }
};

// One statement for every run: the same answers as one per run.
TEST_F(ServerRunEventTest, FirstEventsOfManyRunsEqualThePerRunListings) {
  testing::expect_first_run_events_equal_per_run_loop(store());
}

// Batches by count and by payload bytes (a running sum in the statement),
// continuing after a seq.
TEST_F(ServerRunEventTest, EventBatchesStopAtTheirLimitOrTheirBytes) {
  testing::expect_run_event_batches(store());
}

// The store's form is the server's (the test server is 16 or later); the
// form of older servers (whole payloads, no IS JSON) must answer the same.
TEST_F(ServerRunEventTest, NarrowFirstEventsAnswerWhatTheyNarrow) {
  pg_testing::PostgresServerRunBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  auto before_16 = [&](const store_op::ListFirstServerRunEventFields& op) {
    return store().transaction([&](PostgresUnitOfWork& uow) {
      return first_server_run_event_fields(uow.tx(), uow.tables(), op, kPayloadFieldSqlServerVersion - 1);
    });
  };
  testing::expect_narrow_first_run_events_equal_full_reads(
      store(), [&](std::string_view statement) { bench.sql(statement); }, {{"before PostgreSQL 16", before_16}});
}

// Small payloads fetched whole, the fields of larger ones taken out in SQL,
// and the form of older servers: the same fields.
TEST_F(ServerRunEventTest, EventFieldBatchesAnswerThePayloadsFields) {
  pg_testing::PostgresServerRunBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  auto before_16 = [&](const store_op::ListServerRunEventFieldBatch& op) {
    return store().transaction([&](PostgresUnitOfWork& uow) {
      return server_run_event_field_batch(uow.tx(), uow.tables(), op, kPayloadFieldSqlServerVersion - 1);
    });
  };
  testing::expect_run_event_field_batches(
      store(), [&](std::string_view statement) { bench.sql(statement); }, {{"before PostgreSQL 16", before_16}});
}

// A field read fetches whole the payloads of its type of at most its bytes
// bound (16 on), every one before 16.
TEST_F(ServerRunEventTest, AFieldReadIsMeasuredByThePayloadsOfItsTypeItFetches) {
  auto measure_at = [&](int server_version) {
    return [&, server_version](const store_op::MeasureServerRunEvents& op) {
      return store().transaction([&](PostgresUnitOfWork& uow) {
        return measure_server_run_events(uow.tx(), uow.tables(), op, server_version);
      });
    };
  };
  testing::expect_run_event_field_measures(
      store(), {{.name = "16 on",
                 .measure = measure_at(kPayloadFieldSqlServerVersion),
                 .reads_whole = [](std::uint64_t bytes,
                                   std::uint64_t max_bytes) { return bytes <= std::max<std::uint64_t>(max_bytes, 1); }},
                {.name = "before 16",
                 .measure = measure_at(kPayloadFieldSqlServerVersion - 1),
                 .reads_whole = [](std::uint64_t, std::uint64_t) { return true; }}});
}

// A payload the quick form of the field SQL fails on is read again in the
// guarded form: in a transaction, which goes on (a savepoint), and outside
// one.
TEST_F(ServerRunEventTest, APayloadTheQuickFieldFormRefusesIsReadGuarded) {
  // One event a batch, its fields taken out by the database.
  auto read = [](std::int64_t after_seq) {
    return store_op::ListServerRunEventFieldBatch{
        .run_id = "A", .after_seq = after_seq, .limit = 10, .max_bytes = 1, .event_type = "t",
        .fields = {PayloadField{.path = {"a", "b"}, .kind = PayloadFieldKind::kAny}}};
  };
  auto values_of = [](const DatabaseResult<std::vector<RunEventFields>>& events) {
    std::vector<std::string> out;
    if (!events) return std::vector<std::string>{events.error().display()};
    for (const RunEventFields& event : *events) {
      for (const auto& value : event.values) out.push_back(value ? compact_json(*value) : "-");
    }
    return out;
  };
  std::int64_t first = 0;
  auto done = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    auto refused = uow.run(store_op::AppendServerRunEvent{"A", "t", R"({"a":{"b":3},"s":"x\u0000"})"});
    if (!refused) return std::unexpected(std::move(refused.error()));
    first = refused->seq;
    EXPECT_EQ(values_of(uow.run(read(0))), (std::vector<std::string>{"3"}));
    auto plain = uow.run(store_op::AppendServerRunEvent{"A", "t", R"({"a":{"b":[4]}})"});
    if (!plain) return std::unexpected(std::move(plain.error()));
    EXPECT_EQ(values_of(uow.run(read(first))), (std::vector<std::string>{"[4]"}));
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto outside = store().run_read([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_EQ(values_of(uow.run(read(0))), (std::vector<std::string>{"3"}));
    EXPECT_EQ(values_of(uow.run(read(first))), (std::vector<std::string>{"[4]"}));
    return {};
  });
  EXPECT_TRUE(outside.has_value()) << outside.error().display();
}

// A JSON payload of exactly `bytes` bytes (at least 8) whose string holds
// multi-byte characters and escapes at shifting offsets, so that some of
// them cross every slice boundary of a small slice.
std::string payload_of(std::size_t bytes) {
  static constexpr std::string_view kPieces[] = {
      "a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\\"", "\\\\", "\\u00e9", "\\n", "bc"};
  std::string payload = R"({"s":")";
  for (std::size_t i = 0; payload.size() + 2 < bytes; ++i) {
    std::string_view piece = kPieces[i % std::size(kPieces)];
    if (payload.size() + piece.size() + 2 > bytes) piece = "a";
    payload += piece;
  }
  payload += "\"}";
  return payload;
}

// Payloads up to 40 bytes come in their rows, larger ones in slices of 16.
constexpr PayloadSlicing kSmallSlices{.whole_bytes = 40, .slice_bytes = 16};

// Every whole-event read answers the payload appended, byte for byte, on
// each side of the bound and of the slice size: just under, at and just
// over each, exact multiples of the slice, many slices.
TEST_F(ServerRunEventTest, LargePayloadsReadInSlicesAreThePayloadsAppended) {
  auto client = store().client();
  ASSERT_TRUE(client.has_value()) << client.error().display();
  PgConnection& conn = **client;
  for (std::size_t bytes : {39u, 40u, 41u, 47u, 48u, 49u, 63u, 64u, 65u, 200u, 4099u}) {
    SCOPED_TRACE(bytes);
    const std::string run = "p" + std::to_string(bytes);
    const std::string payload = payload_of(bytes);
    ASSERT_EQ(payload.size(), bytes);
    const std::int64_t seq = appended(run, "t", payload);
    const ServerRunEvent expected = store().run(store_op::ListServerRunEvents{run, 0, 10}).value().at(0);
    ASSERT_EQ(expected.payload_json, payload);

    // The row leaves out exactly the payloads above the bound.
    auto row = conn.query_one(compose_sql("SELECT {} FROM {} WHERE seq=$1",
                                          {sliced_event_columns("", kSmallSlices), store().tables().server_run_events}),
                              {PgParam::int8(seq)});
    ASSERT_TRUE(row.has_value()) << row.error().display();
    std::vector<LeftOutPayload> left_out;
    ASSERT_TRUE(read_sliced_event(row->row(0), left_out).has_value());
    EXPECT_EQ(left_out.size(), bytes > 40 ? 1u : 0u);

    auto batch = server_run_event_batch(
        conn, store().tables(), {.run_id = run, .after_seq = 0, .limit = 10, .max_bytes = 1 << 20}, kSmallSlices);
    auto listed = server_run_events(conn, store().tables(), run, 0, 10, kSmallSlices);
    auto first = first_server_run_events(conn, store().tables(), {run}, 10, std::nullopt, kSmallSlices);
    auto last = first_server_run_events(conn, store().tables(), {"none", run}, 10, 1, kSmallSlices);
    for (const auto* read : {&batch, &listed, &first, &last}) {
      ASSERT_TRUE(read->has_value()) << read->error().display();
      EXPECT_EQ(**read, std::vector<ServerRunEvent>{expected});
    }
  }
  EXPECT_TRUE(conn.idle());
}

// Small payloads before and after a large one, in one batch and across
// batches: the same events as read whole, with the batch's bounds on the
// bytes read and on the largest payload as before.
TEST_F(ServerRunEventTest, ABatchWithALargePayloadAmongSmallOnesKeepsItsBounds) {
  for (std::size_t bytes : {20u, 30u, 300u, 25u, 170u}) appended("mix", "t", payload_of(bytes));
  auto client = store().client();
  ASSERT_TRUE(client.has_value()) << client.error().display();
  PgConnection& conn = **client;
  const std::vector<ServerRunEvent> all = store().run(store_op::ListServerRunEvents{"mix", 0, 10}).value();
  ASSERT_EQ(all.size(), 5u);
  auto events = [&](std::size_t from, std::size_t to) {
    return std::vector<ServerRunEvent>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                       all.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const struct {
    std::string name;
    store_op::ListServerRunEventBatch op;
    std::vector<ServerRunEvent> expected;
  } cases[] = {
      {"all", {.run_id = "mix", .limit = 10, .max_bytes = 1 << 20}, events(0, 5)},
      {"after the first", {.run_id = "mix", .after_seq = all[0].seq, .limit = 10, .max_bytes = 1 << 20},
       events(1, 5)},
      {"bytes bound reached by the large one", {.run_id = "mix", .limit = 10, .max_bytes = 60}, events(0, 3)},
      {"count bound", {.run_id = "mix", .limit = 4, .max_bytes = 1 << 20}, events(0, 4)},
      {"up to a seq", {.run_id = "mix", .limit = 10, .max_bytes = 1 << 20, .up_to_seq = all[3].seq}, events(0, 4)},
      {"largest payload bound", {.run_id = "mix", .limit = 10, .max_bytes = 1 << 20, .max_event_bytes = 299},
       events(0, 2)},
      {"largest payload bound at the large one",
       {.run_id = "mix", .limit = 10, .max_bytes = 1 << 20, .max_event_bytes = 300}, events(0, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sliced = server_run_event_batch(conn, store().tables(), c.op, kSmallSlices);
    ASSERT_TRUE(sliced.has_value()) << sliced.error().display();
    EXPECT_EQ(*sliced, c.expected);
    EXPECT_EQ(store().run(c.op).value(), c.expected);
  }
}

// A payload whose row is gone, or whose size is not the one its row gave,
// fails the read; nothing of it is kept.
TEST_F(ServerRunEventTest, ASlicedPayloadThatChangedOrWentFailsTheRead) {
  const std::string payload = payload_of(100);
  const std::int64_t seq = appended("gone", "t", payload);
  auto client = store().client();
  ASSERT_TRUE(client.has_value()) << client.error().display();
  // The event of run "gone" with that seq, its payload not read yet.
  auto unread = [](std::int64_t seq) {
    return ServerRunEvent{.seq = seq, .run_id = "gone", .event_type = "t", .payload_json = {}, .created_at_ms = 0};
  };
  const struct {
    std::string name;
    std::int64_t seq;
    std::int64_t bytes;
  } cases[] = {{"another size", seq, 99}, {"no such row", seq + 1000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServerRunEvent> events{unread(c.seq)};
    const LeftOutPayload left_out[] = {{.seq = c.seq, .bytes = c.bytes}};
    auto read = read_left_out_payloads(**client, store().tables(), events, left_out, kSmallSlices);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(),
              error_text("PostgreSQL operation failed: the payload of event {} of run \"gone\" changed while it was "
                         "read",
                         {c.seq}));
    EXPECT_TRUE(events[0].payload_json.empty());
    EXPECT_TRUE((*client)->idle());
  }
  std::vector<ServerRunEvent> events{unread(seq)};
  const LeftOutPayload left_out[] = {{.seq = seq, .bytes = 100}};
  ASSERT_TRUE(read_left_out_payloads(**client, store().tables(), events, left_out, kSmallSlices).has_value());
  EXPECT_EQ(events[0].payload_json, payload);
}

// Appends, listings, the latest seq, texts that are not JSON and the
// transition-id key: the shared cases.
TEST_F(ServerRunEventTest, SharedEventCases) {
  pg_testing::PostgresServerRunBench bench(store(), admin(), [&](std::string_view name) { return table(name); });
  testing::run_run_event_cases(bench);
}

// A rolled-back append uses its seq up: the next one leaves a gap.
TEST_F(ServerRunEventTest, ARolledBackAppendLeavesAGap) {
  const std::int64_t a1 = appended("A");
  auto undone = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_TRUE(uow.run(store_op::AppendServerRunEvent{"A", "note", "{}"}).has_value());
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  EXPECT_FALSE(undone.has_value());
  EXPECT_EQ(latest("A"), a1);
  const std::int64_t a2 = appended("A", "workflow.usage.v1");
  EXPECT_GT(a2, a1 + 1);
  EXPECT_EQ(seqs("A", 0), (std::vector<std::int64_t>{a1, a2}));
}

TEST_F(ServerRunEventTest, TransitionIdsAreUniqueAmongRecordedTransitionsOnly) {
  const std::string text = persisted_transition_text(stored_start("t1"));
  const std::int64_t seq = appended("A", std::string(kRecordedTransitionEventType), text);

  auto found = lookup("t1");
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "absent" : found.error().display());
  EXPECT_EQ((*found)->first, stored_start("t1"));
  EXPECT_EQ((*found)->second, seq);
  EXPECT_TRUE(absent(lookup("never")));
  // The same transition when its payload is read in slices.
  auto sliced = store().transaction([&](PostgresUnitOfWork& uow) {
    return recorded_transition_by_id(uow.tx(), uow.tables(), "t1", kSmallSlices);
  });
  ASSERT_TRUE(sliced.has_value() && sliced->has_value()) << (sliced ? "absent" : sliced.error().display());
  EXPECT_EQ(**sliced, **found);

  // A second recorded transition with that id fails, also for another run.
  for (const char* run : {"A", "B"}) {
    auto twice = append(run, std::string(kRecordedTransitionEventType), text);
    ASSERT_FALSE(twice.has_value()) << run;
    EXPECT_NE(twice.error().get<DatabaseError::Engine>(), nullptr) << twice.error().display();
  }
  // In an event of another type the id is accepted and never looked up.
  const std::string other = persisted_transition_text(stored_start("t2"));
  appended("A", "note", other);
  EXPECT_TRUE(absent(lookup("t2")));

  // Without a transition id (or null there): stored, never found, never colliding.
  for (const char* payload : {"{}", "{}", R"({"transition_id":null})", R"({"transition_id":null})", "[]"}) {
    appended("A", std::string(kRecordedTransitionEventType), payload);
  }
  EXPECT_TRUE(absent(lookup("")));
  EXPECT_TRUE(absent(lookup("null")));
}

TEST_F(ServerRunEventTest, TheLookupReadsStrictlyAndTheReplayLeniently) {
  std::string version_two = persisted_transition_text(stored_start("v2"));
  ASSERT_TRUE(version_two.starts_with(R"({"contract_version":1,)"));
  version_two.replace(20, 1, "2");
  std::string extra_key = persisted_transition_text(stored_start("extra"));
  extra_key.insert(1, R"("extra":1,)");
  appended("A", std::string(kRecordedTransitionEventType), version_two);
  appended("A", std::string(kRecordedTransitionEventType), extra_key);

  auto two = lookup("v2");
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->first.contract_version, 2u);
  EXPECT_EQ(parse_runtime_event_payload(version_two), std::nullopt);

  auto extra = lookup("extra");
  ASSERT_FALSE(extra.has_value());
  EXPECT_NE(extra.error().get<DatabaseError::InvalidPayload>(), nullptr);
  EXPECT_TRUE(extra.error().display().starts_with("event payload is not valid JSON: ")) << extra.error().display();
  EXPECT_EQ(parse_runtime_event_payload(extra_key), std::nullopt);
}

}  // namespace server_run_events_test
}  // namespace marnivole
