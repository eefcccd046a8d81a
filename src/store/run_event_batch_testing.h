// Test support for the store component: the cases of ListServerRunEventBatch,
// of MeasureServerRunEvents and of ListServerRunEventFieldBatch that the
// tests of both stores run against a real database. Header-only; for tests.
#ifndef MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_
#define MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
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
  constexpr std::int64_t kLastSeq = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  auto batch = [&](std::int64_t after_seq, std::uint64_t limit, std::uint64_t max_bytes,
                   std::int64_t up_to_seq = std::numeric_limits<std::int64_t>::max(),
                   std::uint64_t max_event_bytes = std::numeric_limits<std::uint64_t>::max()) {
    auto events = store.run(store_op::ListServerRunEventBatch{.run_id = "batch",
                                                              .after_seq = after_seq,
                                                              .limit = limit,
                                                              .max_bytes = max_bytes,
                                                              .up_to_seq = up_to_seq,
                                                              .max_event_bytes = max_event_bytes});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    std::vector<std::int64_t> out;
    for (const ServerRunEvent& event : events.value_or(std::vector<ServerRunEvent>())) {
      EXPECT_EQ(event.run_id, "batch");
      out.push_back(event.seq);
    }
    return out;
  };
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    std::uint64_t max_bytes;
    std::vector<std::int64_t> seqs;
    std::int64_t up_to_seq = kLastSeq;
    std::uint64_t max_event_bytes = kAll;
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
      // What a measured read reads: up to its last seq, and none from the
      // first payload larger than its largest on.
      {"up to a seq", 0, kAll, kAll, {seqs[0], seqs[1], seqs[2], seqs[3]}, seqs[3]},
      {"up to the first", 0, kAll, kAll, {seqs[0]}, seqs[0]},
      {"up to a seq before the run's", 0, kAll, kAll, {}, seqs[0] - 1},
      {"up to a seq, after another", seqs[1], kAll, kAll, {seqs[2]}, seqs[2]},
      {"payloads up to 30 bytes", 0, kAll, kAll, {seqs[0], seqs[1], seqs[2]}, kLastSeq, 30},
      {"payloads up to 39 bytes", seqs[1], kAll, kAll, {seqs[2]}, kLastSeq, 39},
      {"no payload small enough", 0, kAll, kAll, {}, kLastSeq, 9},
      {"both bounds and the bytes", 0, kAll, 30, {seqs[0], seqs[1]}, seqs[4], 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch(c.after_seq, c.limit, c.max_bytes, c.up_to_seq, c.max_event_bytes), c.seqs) << c.name;
  }

  // The measure of what such a read reads, without the payloads.
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    ServerRunEventMeasure measure;
  } measures[] = {
      {"all", 0, kAll, {6, seqs[5], 60, 210, 60, 210}},
      {"the first two", 0, 2, {2, seqs[1], 20, 30, 20, 30}},
      {"after the second, two", seqs[1], 2, {2, seqs[3], 40, 70, 40, 70}},
      {"after the last", seqs[5], kAll, {0, 0, 0, 0, 0, 0}},
      {"limit 0", 0, 0, {0, 0, 0, 0, 0, 0}},
      {"after a seq of the other run", other_seqs[4], kAll, {1, seqs[5], 60, 60, 60, 60}},
  };
  for (const auto& c : measures) {
    auto measured =
        store.run(store_op::MeasureServerRunEvents{.run_id = "batch", .after_seq = c.after_seq, .limit = c.limit});
    ASSERT_TRUE(measured.has_value()) << measured.error().display();
    EXPECT_EQ(*measured, c.measure) << c.name;
  }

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
  constexpr std::int64_t kLastSeq = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  auto expect_reads = [&](const std::string& run, std::int64_t after_seq, std::uint64_t limit,
                          std::uint64_t max_bytes, const std::vector<ServerRunEvent>& expected,
                          const std::string& name, std::int64_t up_to_seq, std::uint64_t max_event_bytes,
                          bool whole = false) {
    for (const auto& [form, read] : forms) {
      auto got = read(store_op::ListServerRunEventFieldBatch{.run_id = run,
                                                              .after_seq = after_seq,
                                                              .limit = limit,
                                                              .max_bytes = max_bytes,
                                                              .event_type = "t",
                                                              .fields = fields,
                                                              .up_to_seq = up_to_seq,
                                                              .max_event_bytes = max_event_bytes,
                                                              .whole = whole});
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
    std::int64_t up_to_seq = kLastSeq;
    std::uint64_t max_event_bytes = kAll;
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
      // What a measured read reads: up to its last seq, and none from the
      // first payload of the type larger than its largest on (the larger
      // payloads of the other type are not read, so they do not stop it).
      {"up to a seq", 0, kAll, kAll, some({0, 1, 2}), events[2].seq},
      {"up to a seq, after another", events[1].seq, kAll, kAll, some({2}), events[2].seq},
      {"payloads of the type up to 40 bytes", 0, kAll, kAll, some({0, 1, 2, 3}), kLastSeq, 40},
      {"payloads of the type up to 49 bytes, after the first", events[0].seq, kAll, kAll, some({1, 2, 3}), kLastSeq,
       49},
      {"no payload of the type small enough", 0, kAll, kAll, {}, kLastSeq, 29},
      {"both bounds and the bytes", 0, kAll, 70, some({0, 1, 2}), events[5].seq, 50},
  };
  for (const auto& c : cases) {
    expect_reads("fields", c.after_seq, c.limit, c.max_bytes, c.events, c.name, c.up_to_seq, c.max_event_bytes);
    // Whole payloads asked for: the same events, the same bounds.
    expect_reads("fields", c.after_seq, c.limit, c.max_bytes, c.events, std::string(c.name) + ", whole asked",
                 c.up_to_seq, c.max_event_bytes, true);
  }

  // Payloads of every shape, each read whole by the store (a bound above
  // it, or whole asked with a bound of 1) and with its fields taken out by
  // the database (a bound of 1).
  struct Odd {
    std::string payload;
    bool raw = false;  // refused by the store: written behind it
  };
  // Arrays nested near the reader's depth bound, around and under the fields.
  const std::string deep = std::string(120, '[') + "1" + std::string(120, ']');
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
      // The same below the top, where one object gives several members.
      {R"({"c":{"d":{"e":1,"f":2,"e":3,"f":4}},"c":{"d":{"e":5,"f":6,"e":7},"g":8,"g":9}})"},
      {R"({"c":{"\u0064":{"\u0065":1,"f":2},"g":3,"\u0067":4},"\u0073":5,"s":6,"\u0073":7})"},
      // A key counts at its own level only; a later member that is not an
      // object hides the earlier one's members.
      {R"({"c":{"x":{"d":{"e":1}},"d":{"e":[[[[{"d":{"e":2}}]]]],"f":{"f":1}}},"a":{"c":{"d":{"e":3}}}})"},
      {R"({"c":{"d":{"e":1}},"c":[{"d":{"e":2}}],"a":{"b":1},"a":"x"})"},
      {"{\"c\" :\n {\"d\" :\t{\"e\" : [ 1 ,\n2 ] , \"f\" : 3 }\r\n} , \"s\":\"\\\"\" }"},
      {R"({"x":)" + deep + R"(,"c":{"d":{"e":)" + deep + R"(,"f":5},"g":)" + deep + R"(},"a":{"b":2}})"},
      {R"({"a":{"b":-0},"c":{"d":{"f":1e2}}})"},
      {R"({"a":{"b":1.0},"c":{"d":{"f":18446744073709551616}}})"},
      {R"({"a":{"b":-9223372036854775808},"c":{"d":{"f":123456789012345678901234}}})"},
      {R"({"a":{"b":3},"s":"a\u0000b"})"},
      {R"({"a":{"b":3},"s":"\ud800"})", true},
      // The escapes the database refuses, in keys of an object that gives
      // several members.
      {R"({"a":{"b":3},"c":{"d":{"e":1,"\u0000":2,"f":3}}})"},
      {R"({"a":{"b":3},"c":{"d":{"e":1,"\udc00":2,"f":3}}})", true},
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
    expect_reads("odd", after, 1, kAll, one, "whole " + (*all)[i].payload_json, kLastSeq, kAll);
    expect_reads("odd", after, 1, 1, one, "taken out " + (*all)[i].payload_json, kLastSeq, kAll);
    expect_reads("odd", after, 1, 1, one, "whole asked " + (*all)[i].payload_json, kLastSeq, kAll, true);
  }
  // Keys a store would have to quote or could read as an index are refused.
  auto refused = store.run(store_op::ListServerRunEventFieldBatch{
      .run_id = "odd", .after_seq = 0, .limit = 1, .max_bytes = 1, .event_type = "t",
      .fields = {PayloadField{.path = {"a.b"}, .kind = PayloadFieldKind::kAny}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find(kPayloadFieldKeysNotPlain), std::string::npos);
}

// MeasureServerRunEvents of a field read (an event type): the count and
// last seq of every event, the sizes of the payloads of that type alone, and
// of those the whole ones: the payloads that `reads_whole(bytes, max_bytes)`
// says the form (a name, a measure and that rule each) reads whole, or every
// one when whole payloads are asked for. The
// store must hold no events of the run "measure".
using RunEventMeasureRead =
    std::function<DatabaseResult<ServerRunEventMeasure>(const store_op::MeasureServerRunEvents&)>;
struct RunEventMeasureForm {
  std::string name;
  RunEventMeasureRead measure;
  std::function<bool(std::uint64_t bytes, std::uint64_t max_bytes)> reads_whole;
};
inline void expect_run_event_field_measures(DatabaseStore& store, const std::vector<RunEventMeasureForm>& forms) {
  // Payloads of type t of 30, 40, 50 and 60 bytes, each before one of type
  // o of 108 bytes.
  std::vector<ServerRunEvent> events;
  for (int i = 1; i <= 4; ++i) {
    for (const std::string type : {"t", "o"}) {
      const std::size_t bytes = type == "t" ? static_cast<std::size_t>(20 + 10 * i) : 108;
      auto appended = store.run(store_op::AppendServerRunEvent{
          .run_id = "measure", .event_type = type, .payload_json = "\"" + std::string(bytes - 2, 'x') + "\""});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
      events.push_back(*appended);
    }
  }
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    std::optional<std::string> event_type;
    std::uint64_t max_bytes;
    bool whole = false;
  } cases[] = {
      {"every type", 0, kAll, std::nullopt, 45},
      {"the type, every payload whole", 0, kAll, "t", kAll},
      {"the type, a bound between its payloads", 0, kAll, "t", 45},
      {"the type, a bound between its payloads, whole asked", 0, kAll, "t", 45, true},
      {"the type, a bound of 0, whole asked", 0, kAll, "t", 0, true},
      {"the type, a bound of 0", 0, kAll, "t", 0},
      {"the type, after an event, three events", events[1].seq, 3, "t", 45},
      {"a type of no event", 0, kAll, "x", kAll},
      {"after the last", events.back().seq, kAll, "t", kAll},
  };
  for (const RunEventMeasureForm& form : forms) {
    for (const auto& c : cases) {
      ServerRunEventMeasure expected;
      for (const ServerRunEvent& event : events) {
        if (event.seq <= c.after_seq || expected.events == c.limit) continue;
        ++expected.events;
        expected.last_seq = event.seq;
        if (c.event_type && event.event_type != *c.event_type) continue;
        const std::uint64_t bytes = event.payload_json.size();
        expected.largest_payload_bytes = std::max(expected.largest_payload_bytes, bytes);
        expected.payload_bytes += bytes;
        // A read of whole events holds every payload whole.
        if (c.event_type && !c.whole && !form.reads_whole(bytes, c.max_bytes)) continue;
        expected.largest_whole_payload_bytes = std::max(expected.largest_whole_payload_bytes, bytes);
        expected.whole_payload_bytes += bytes;
      }
      auto measured = form.measure(store_op::MeasureServerRunEvents{.run_id = "measure",
                                                                    .after_seq = c.after_seq,
                                                                    .limit = c.limit,
                                                                    .event_type = c.event_type,
                                                                    .max_bytes = c.max_bytes,
                                                                    .whole = c.whole});
      ASSERT_TRUE(measured.has_value()) << form.name << " " << c.name << ": " << measured.error().display();
      EXPECT_EQ(*measured, expected) << form.name << " " << c.name;
    }
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_
