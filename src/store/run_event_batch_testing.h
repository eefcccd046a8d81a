// Test support for the store component: the cases of ListServerRunEventBatch
// and of ListServerRunEventFieldBatch that the tests of both stores run
// against a real database. Header-only; for tests.
#ifndef MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_
#define MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "store/payload_fields.h"
#include "store/store_operations.h"

namespace marnivole::testing {

// Appends the fixture's events to `store` (which must hold no events of the
// runs "batch" and "other") and checks every case.
inline void expect_run_event_batches(DatabaseStore& store) {
  // Payloads of 10, 20, ... 60 bytes, interleaved with another run's.
  std::vector<std::int64_t> seqs;
  std::vector<std::int64_t> other_seqs;
  for (int i = 1; i <= 6; ++i) {
    const std::string payload = "\"" + std::string(static_cast<std::size_t>(10 * i - 2), 'x') + "\"";
    auto appended = store.run(
        store_op::AppendServerRunEvent{.run_id = "batch", .event_type = "step", .payload_json = payload});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    seqs.push_back(appended->seq);
    auto other =
        store.run(store_op::AppendServerRunEvent{.run_id = "other", .event_type = "step", .payload_json = "{}"});
    ASSERT_TRUE(other.has_value()) << other.error().display();
    other_seqs.push_back(other->seq);
  }
  auto batch = [&](std::int64_t after_seq, std::uint64_t limit, std::uint64_t max_bytes) {
    auto events = store.run(store_op::ListServerRunEventBatch{
        .run_id = "batch", .after_seq = after_seq, .limit = limit, .max_bytes = max_bytes});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    std::vector<std::int64_t> out;
    for (const ServerRunEvent& event : events.value_or(std::vector<ServerRunEvent>())) {
      EXPECT_EQ(event.run_id, "batch");
      out.push_back(event.seq);
    }
    return out;
  };
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    std::uint64_t max_bytes;
    std::vector<std::int64_t> seqs;
  } cases[] = {
      {"no bound", 0, kAll, kAll, seqs},
      {"the limit", 0, 2, kAll, {seqs[0], seqs[1]}},
      {"limit 0", 0, 0, kAll, {}},
      // The event that reaches the bytes bound is the last; at least one.
      {"bytes reached by the second", 0, kAll, 30, {seqs[0], seqs[1]}},
      {"bytes passed by the second", 0, kAll, 29, {seqs[0], seqs[1]}},
      {"bytes one over the first", 0, kAll, 11, {seqs[0], seqs[1]}},
      {"bytes reached by the first", 0, kAll, 10, {seqs[0]}},
      {"bytes 0 counts as 1", 0, kAll, 0, {seqs[0]}},
      {"bytes and limit", 0, 1, 1000, {seqs[0]}},
      // After a seq, the bound counts from the first event after it.
      {"after the second", seqs[1], kAll, 30, {seqs[2]}},
      {"after the second, more bytes", seqs[1], kAll, 31, {seqs[2], seqs[3]}},
      {"after a seq of the other run", other_seqs[1], 2, kAll, {seqs[2], seqs[3]}},
      {"after the last", seqs[5], kAll, kAll, {}},
      {"a negative after_seq", -5, 1, kAll, {seqs[0]}},
  };
  for (const auto& c : cases) EXPECT_EQ(batch(c.after_seq, c.limit, c.max_bytes), c.seqs) << c.name;

  // Batches that continue after the last seq read cover the run's events.
  std::vector<std::int64_t> covered;
  for (std::int64_t after = 0;;) {
    const std::vector<std::int64_t> next = batch(after, 4, 25);
    if (next.empty()) break;
    covered.insert(covered.end(), next.begin(), next.end());
    after = next.back();
  }
  EXPECT_EQ(covered, seqs);
}

// ListServerRunEventFieldBatch: the events of ListServerRunEventBatch (its
// limit, its bytes bound counted over the payloads of the type asked for
// alone), each with the fields of its payload as the JSON reader finds them
// in the whole payload (run_event_fields), whether the store reads the
// payload itself (a bound above it) or the database takes the fields out (a
// bound below it), over payloads of every shape. `sql` runs one statement on
// the store's tables ("{name}" a table), for the payloads the store refuses;
// `other_forms` (a name and a read each: another form of the store's) are
// checked as the store's own read is. The store must hold no events of the
// runs "fields", "odd" and "other".
using RunEventFieldBatchRead =
    std::function<DatabaseResult<std::vector<RunEventFields>>(const store_op::ListServerRunEventFieldBatch&)>;
inline void expect_run_event_field_batches(
    DatabaseStore& store, const std::function<void(std::string_view)>& sql,
    const std::vector<std::pair<std::string, RunEventFieldBatchRead>>& other_forms = {}) {
  auto append = [&](const std::string& run, const std::string& type, const std::string& payload) {
    auto appended = store.run(store_op::AppendServerRunEvent{.run_id = run, .event_type = type, .payload_json = payload});
    EXPECT_TRUE(appended.has_value()) << appended.error().display();
    return appended ? *appended : ServerRunEvent{};
  };
  const std::vector<PayloadField> fields = {
      {.path = {"a"}, .kind = PayloadFieldKind::kAny},
      {.path = {"a", "b"}, .kind = PayloadFieldKind::kInteger},
      {.path = {"a", "b"}, .kind = PayloadFieldKind::kAny},
      {.path = {"c", "d", "e"}, .kind = PayloadFieldKind::kAny},
      {.path = {"c", "d", "f"}, .kind = PayloadFieldKind::kInteger},
      {.path = {"c", "g"}, .kind = PayloadFieldKind::kAny},
      {.path = {"s"}, .kind = PayloadFieldKind::kAny}};
  std::vector<std::pair<std::string, RunEventFieldBatchRead>> forms = {
      {"store", [&](const store_op::ListServerRunEventFieldBatch& op) { return store.run(op); }}};
  forms.insert(forms.end(), other_forms.begin(), other_forms.end());
  auto text_of = [](const RunEventFields& event) {
    std::string out = std::to_string(event.seq) + " " + event.event_type + ":";
    for (const std::optional<JsonValue>& value : event.values) out += " " + (value ? compact_json(*value) : "-");
    return out;
  };
  auto expect_reads = [&](const std::string& run, std::int64_t after_seq, std::uint64_t limit,
                          std::uint64_t max_bytes, const std::vector<ServerRunEvent>& expected,
                          const std::string& name) {
    for (const auto& [form, read] : forms) {
      auto got = read(store_op::ListServerRunEventFieldBatch{.run_id = run, .after_seq = after_seq, .limit = limit,
                                                              .max_bytes = max_bytes, .event_type = "t",
                                                              .fields = fields});
      ASSERT_TRUE(got.has_value()) << form << " " << name << ": " << got.error().display();
      std::vector<std::string> got_texts;
      std::vector<std::string> expected_texts;
      for (const RunEventFields& event : *got) {
        EXPECT_EQ(event.run_id, run);
        got_texts.push_back(text_of(event));
      }
      for (const ServerRunEvent& event : expected) expected_texts.push_back(text_of(run_event_fields(event, "t", fields)));
      EXPECT_EQ(got_texts, expected_texts) << form << " " << name;
    }
  };

  // Payloads of type t of 30, 40, 50 and 60 bytes between larger ones of
  // another type (whose bytes do not count), interleaved with another run's.
  std::vector<ServerRunEvent> events;
  for (int i = 1; i <= 4; ++i) {
    std::string payload = R"({"a":{"b":)" + std::to_string(i) + R"(},"s":")";
    payload += std::string(static_cast<std::size_t>(20 + 10 * i) - payload.size() - 2, 'x') + "\"}";
    events.push_back(append("fields", "t", payload));
    events.push_back(append("fields", "o", R"({"a":")" + std::string(100, 'y') + R"("})"));
    append("other", "t", R"({"a":1})");
  }
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  auto some = [&](std::initializer_list<std::size_t> at) {
    std::vector<ServerRunEvent> out;
    for (std::size_t i : at) out.push_back(events[i]);
    return out;
  };
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    std::uint64_t max_bytes;
    std::vector<ServerRunEvent> events;
  } cases[] = {
      {"no bound", 0, kAll, kAll, events},
      {"the limit counts every type", 0, 3, kAll, some({0, 1, 2})},
      {"limit 0", 0, 0, kAll, {}},
      {"bytes reached by the second of the type", 0, kAll, 70, some({0, 1, 2})},
      {"bytes one over the first", 0, kAll, 31, some({0, 1, 2})},
      {"bytes reached by the first", 0, kAll, 30, some({0})},
      {"bytes 0 counts as 1", 0, kAll, 0, some({0})},
      {"after the first", events[0].seq, kAll, 40, some({1, 2})},
      {"after the last", events.back().seq, kAll, kAll, {}},
  };
  for (const auto& c : cases) expect_reads("fields", c.after_seq, c.limit, c.max_bytes, c.events, c.name);

  // Payloads of every shape, each read whole by the store (a bound above
  // it) and with its fields taken out by the database (a bound of 1).
  struct Odd {
    std::string payload;
    bool raw = false;  // refused by the store: written behind it
  };
  const std::vector<Odd> odd = {
      {R"({"a":{"b":7},"c":{"d":{"e":[1,{"x":null}],"f":-3},"g":"h"},"s":"\u00e9\n"})"},
      {R"({"a":null,"c":{"d":null,"g":null}})"},
      {R"({ "a" : { "b" : 1 , "z" : [ 1 , 2 ] } , "c" : { "d" : { "e" : { } } } })"},
      {"not json", true},
      {"[1]"},
      {R"("a")"},
      // A repeated key counts with its last value, at every step.
      {R"({"a":{"b":1},"a":{"z":2},"c":{"d":{"e":1}},"c":{"d":{"f":2}}})"},
      {R"({"a":{"b":1,"b":2},"c":{"d":{"e":1},"d":5,"g":1,"g":2}})"},
      {R"({"\u0061":{"\u0062":3},"a":{"b":4,"\u0062":5}})"},
      {R"({"a":{"b":-0},"c":{"d":{"f":1e2}}})"},
      {R"({"a":{"b":1.0},"c":{"d":{"f":18446744073709551616}}})"},
      {R"({"a":{"b":-9223372036854775808},"c":{"d":{"f":123456789012345678901234}}})"},
      {R"({"a":{"b":3},"s":"a\u0000b"})"},
      {R"({"a":{"b":3},"s":"\ud800"})", true},
      {R"({"a":{"b":3},"s":"\ud83d\ude00"})"},
      {R"({"a":{"b":3},"s":"C:\\users\\x"})"},
      {R"({"a":{"b":3},"x":[1,]})", true},
      {R"({"a":{"b":3}} x)", true},
  };
  std::vector<ServerRunEvent> written;
  for (const Odd& o : odd) {
    if (o.raw) {
      std::string quoted;
      for (char ch : o.payload) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
      sql("INSERT INTO {server_run_events}(run_id,event_type,payload_json,created_at_ms) VALUES ('odd','t','" +
          quoted + "',7)");
      continue;
    }
    append("odd", "t", o.payload);
  }
  auto all = store.run(store_op::ListServerRunEvents{.run_id = "odd", .after_seq = 0, .limit = 1000});
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), odd.size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    const std::vector<ServerRunEvent> one = {(*all)[i]};
    const std::int64_t after = i == 0 ? 0 : (*all)[i - 1].seq;
    expect_reads("odd", after, 1, kAll, one, "whole " + (*all)[i].payload_json);
    expect_reads("odd", after, 1, 1, one, "taken out " + (*all)[i].payload_json);
  }
  // Keys a store would have to quote or could read as an index are refused.
  auto refused = store.run(store_op::ListServerRunEventFieldBatch{
      .run_id = "odd", .after_seq = 0, .limit = 1, .max_bytes = 1, .event_type = "t",
      .fields = {PayloadField{.path = {"a.b"}, .kind = PayloadFieldKind::kAny}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find(kPayloadFieldKeysNotPlain), std::string::npos);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_
