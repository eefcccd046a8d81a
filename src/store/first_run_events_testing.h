// Test support for the store component: the cases of ListFirstServerRunEvents
// and of its narrow forms that the tests of both stores run against a real
// database. Every answer of ListFirstServerRunEvents must equal
// ListServerRunEvents with after_seq 0 called for each id in turn (the
// per-run loop it replaces); a few answers are also spelled out, so that a
// store whose operation is that loop is checked too. The narrow forms must
// answer what they narrow. Header-only; for tests.
#ifndef MARNIVOLE_STORE_FIRST_RUN_EVENTS_TESTING_H_
#define MARNIVOLE_STORE_FIRST_RUN_EVENTS_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store/payload_fields.h"
#include "store/store_operations.h"

namespace marnivole::testing {

// Appends the fixture's events to `store` (which must hold no events of
// these run ids) and checks every case.
inline void expect_first_run_events_equal_per_run_loop(DatabaseStore& store) {
  // Ids that an array literal or a text comparison could get wrong.
  const std::vector<std::string> odd = {"", "NULL", "q\"u\\o,te {x}", " padded ", "\xc3\xbc-run"};
  // Events appended round-robin over the runs, so that the runs' seqs
  // interleave: "a" gets 5, "b" 1, each odd id 2, "d" 3; "c" gets none.
  const std::vector<std::pair<std::string, int>> counts = {{"a", 5}, {"b", 1}, {"d", 3}, {odd[0], 2}, {odd[1], 2},
                                                           {odd[2], 2}, {odd[3], 2}, {odd[4], 2}};
  std::map<std::string, std::vector<std::int64_t>> seqs;
  for (int round = 0; round < 5; ++round) {
    for (const auto& [run, count] : counts) {
      if (round >= count) continue;
      auto appended = store.run(store_op::AppendServerRunEvent{
          .run_id = run, .event_type = "step", .payload_json = "{\"round\":" + std::to_string(round) + "}"});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
      seqs[run].push_back(appended->seq);
    }
  }

  auto first = [&](std::vector<std::string> ids, std::uint64_t limit) {
    auto events = store.run(
        store_op::ListFirstServerRunEvents{.run_ids = std::move(ids), .limit = limit, .last = std::nullopt});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    return events.value_or(std::vector<ServerRunEvent>());
  };
  auto per_run_loop = [&](const std::vector<std::string>& ids, std::uint64_t limit) {
    std::vector<ServerRunEvent> out;
    for (const std::string& id : ids) {
      auto events = store.run(store_op::ListServerRunEvents{.run_id = id, .after_seq = 0, .limit = limit});
      EXPECT_TRUE(events.has_value()) << events.error().display();
      if (events) out.insert(out.end(), events->begin(), events->end());
    }
    return out;
  };
  auto seqs_of = [](const std::vector<ServerRunEvent>& events) {
    std::vector<std::int64_t> out;
    for (const ServerRunEvent& event : events) out.push_back(event.seq);
    return out;
  };

  std::vector<std::string> all = {"a", "b", "c", "d"};
  all.insert(all.end(), odd.begin(), odd.end());
  const std::vector<std::vector<std::string>> id_lists = {
      {},
      {"a"},
      {"c"},
      {"missing"},
      {"d", "a"},  // not the order of creation
      {"a", "a"},  // a repeated id adds its events again
      {"b", "missing", "c", "d"},
      odd,
      all,
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kAboveBigint = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  const std::vector<std::uint64_t> limits = {0, 1, 2, 3, 5, 6, 200, 10000, kAboveBigint, kMax};
  for (const auto& ids : id_lists) {
    for (std::uint64_t limit : limits) {
      SCOPED_TRACE(::testing::Message() << "ids " << ::testing::PrintToString(ids) << " limit " << limit);
      EXPECT_EQ(first(ids, limit), per_run_loop(ids, limit));
    }
  }

  using S = std::vector<std::int64_t>;
  const S& a = seqs["a"];
  const S& d = seqs["d"];
  EXPECT_EQ(seqs_of(first({"d", "a"}, 2)), (S{d[0], d[1], a[0], a[1]}));
  EXPECT_EQ(seqs_of(first({"a", "a"}, 1)), (S{a[0], a[0]}));
  EXPECT_EQ(seqs_of(first({"a", "c", "b"}, kMax)), (S{a[0], a[1], a[2], a[3], a[4], seqs["b"][0]}));
  EXPECT_EQ(seqs_of(first(odd, 1)), (S{seqs[odd[0]][0], seqs[odd[1]][0], seqs[odd[2]][0], seqs[odd[3]][0],
                                       seqs[odd[4]][0]}));
  EXPECT_EQ(seqs_of(first(all, 0)), S{});
  // Whole events, not only their seqs.
  const std::vector<ServerRunEvent> b = first({"b"}, 1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].run_id, "b");
  EXPECT_EQ(b[0].event_type, "step");
  EXPECT_EQ(b[0].payload_json, "{\"round\":0}");
}

// The narrow forms of ListFirstServerRunEvents against its answer, for
// every list of ids, per-run limit and `last`: with `last`, the answer's
// last events; CountFirstServerRunEvents, how many of its events have one of
// the types; ListFirstServerRunEventFields, its last events of one type with
// the fields the JSON reader finds in their payloads, over payloads of every
// shape (not JSON, not an object, repeated and escaped keys, "\u0000"
// escapes, large and odd numbers). `sql` runs one statement on the store's
// tables ("{name}" a table), for the payloads the store refuses.
// `other_forms` (each a name and a read of ListFirstServerRunEventFields:
// another SQL form of the store's) are checked as the store's own read is.
// The store must hold no events of the runs p, q and s.
using RunEventFieldsRead =
    std::function<DatabaseResult<std::vector<RunEventFields>>(const store_op::ListFirstServerRunEventFields&)>;
inline void expect_narrow_first_run_events_equal_full_reads(
    DatabaseStore& store, const std::function<void(std::string_view)>& sql,
    const std::vector<std::pair<std::string, RunEventFieldsRead>>& other_forms = {}) {
  struct Row {
    const char* run_id;
    const char* type;
    std::string payload;
    bool raw = false;  // refused by the store: written behind it
  };
  const std::vector<Row> rows = {
      {"p", "u", R"({"usage":{"total_tokens":7},"effect_id":"e1"})"},
      {"p", "t", R"({"x":1})"},
      {"p", "u", "not json", true},
      {"p", "u", "[1]"},
      {"p", "u", R"({"usage":{"total_tokens":1,"total_tokens":2},"effect_id":"a","effect_id":"b"})"},
      {"p", "u", R"({"usage":{"total_tokens":5},"usage":{"input_tokens":6}})"},
      {"p", "u", R"({"\u0075sage":{"total_tokens":8},"usage":{"total_tokens":9}})"},
      {"p", "u", R"({"\u0075sage":{"\u0074otal_tokens":8}})"},
      {"q", "u", R"({"effect_id":"a\u0000b","usage":{"total_tokens":3}})"},
      {"q", "u", R"({"usage":{"total_tokens":-0,"input_tokens":1}})"},
      {"q", "u", R"({"usage":{"total_tokens":9223372036854775808}})"},
      {"q", "u", R"({"usage":{"total_tokens":123456789012345678901234}})"},
      {"q", "u", R"({"usage":{"total_tokens":1E+2,"input_tokens":{"a":{"b":{"c":1}}}}})"},
      {"q", "u", R"({ "usage" : { "total_tokens" : 11 } , "a" : { "b" : { "c" : [ 1 , 2 ] } } })"},
      {"q", "u", R"({"usage.total_tokens":5})"},
      {"q", "u", R"({"usage":{"total_tokens":14,"total_tokens":"x"}})"},
      {"q", "u", "", true},
      {"q", "u", R"({"usage":{"total_tokens":7},"x":NaN})", true},
      {"q", "t", "true"},
      {"s", "u", R"({"usage":null,"effect_id":null})"},
      {"s", "u", R"("usage")"},
      {"s", "u", R"({"a":{"b":{"c":{"\u0000":1}}}})"},
      {"s", "u", R"({"a":{"b":[{"c":1}]}})"},
      {"s", "u", R"({"usage":{"total_tokens":"7"},"effect_id":{"deep":[1,{"a":null}]}})"},
      {"s", "u", R"({"a":{"b":{"c":1},"b":{"c":2}}})"},
      {"s", "t2", "{}"},
  };
  for (const Row& row : rows) {
    if (row.raw) {
      sql(std::string("INSERT INTO {server_run_events}(run_id,event_type,payload_json,created_at_ms) VALUES ('") +
          row.run_id + "','" + row.type + "','" + row.payload + "',7)");
      continue;
    }
    auto appended = store.run(store_op::AppendServerRunEvent{row.run_id, row.type, row.payload});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }
  const std::vector<PayloadField> fields = {
      {.path = {"usage"}, .kind = PayloadFieldKind::kAny},
      {.path = {"effect_id"}, .kind = PayloadFieldKind::kAny},
      {.path = {"usage", "total_tokens"}, .kind = PayloadFieldKind::kInteger},
      {.path = {"usage", "total_tokens"}, .kind = PayloadFieldKind::kAny},
      {.path = {"usage", "input_tokens"}, .kind = PayloadFieldKind::kInteger},
      {.path = {"a", "b", "c"}, .kind = PayloadFieldKind::kAny}};
  std::vector<std::pair<std::string, RunEventFieldsRead>> forms = {
      {"store", [&](const store_op::ListFirstServerRunEventFields& op) { return store.run(op); }}};
  forms.insert(forms.end(), other_forms.begin(), other_forms.end());
  auto text_of = [](const std::vector<std::optional<JsonValue>>& values) {
    std::string out;
    for (const std::optional<JsonValue>& value : values) out += (value ? compact_json(*value) : "-") + " ";
    return out;
  };

  const std::vector<std::vector<std::string>> id_lists = {{}, {"p"}, {"q", "p"}, {"s", "q", "p"}, {"p", "p"},
                                                          {"missing", "s"}};
  const std::vector<std::vector<std::string>> type_lists = {{}, {"u"}, {"t", "t2"}, {"nope"}, {"t", "u", "t"}};
  for (const auto& ids : id_lists) {
    for (std::uint64_t limit : {0, 1, 3, 1000}) {
      auto full = store.run(store_op::ListFirstServerRunEvents{.run_ids = ids, .limit = limit, .last = std::nullopt});
      ASSERT_TRUE(full.has_value()) << full.error().display();
      for (const auto& types : type_lists) {
        const auto expected = std::count_if(full->begin(), full->end(), [&](const ServerRunEvent& event) {
          return std::find(types.begin(), types.end(), event.event_type) != types.end();
        });
        auto counted = store.run(store_op::CountFirstServerRunEvents{ids, limit, types});
        ASSERT_TRUE(counted.has_value()) << counted.error().display();
        EXPECT_EQ(*counted, static_cast<std::uint64_t>(expected)) << ::testing::PrintToString(ids) << limit;
      }
      for (std::uint64_t last : {0, 1, 2, 5, 1000}) {
        SCOPED_TRACE(::testing::Message() << "ids " << ::testing::PrintToString(ids) << " limit " << limit
                                          << " last " << last);
        auto tail = store.run(store_op::ListFirstServerRunEvents{.run_ids = ids, .limit = limit, .last = last});
        ASSERT_TRUE(tail.has_value()) << tail.error().display();
        const std::size_t from = full->size() - std::min<std::size_t>(full->size(), last);
        EXPECT_EQ(*tail, std::vector<ServerRunEvent>(full->begin() + static_cast<std::ptrdiff_t>(from), full->end()));

        std::vector<RunEventFields> expected;
        for (auto event = full->rbegin(); event != full->rend() && expected.size() < last; ++event) {
          if (event->event_type != "u") continue;
          RunEventFields row{event->seq, event->run_id, event->event_type, event->created_at_ms, {}};
          auto payload = parse_json(event->payload_json);
          for (const PayloadField& field : fields) {
            row.values.push_back(payload ? payload_field_value(*payload, field) : std::nullopt);
          }
          expected.insert(expected.begin(), std::move(row));
        }
        for (const auto& [form, read] : forms) {
          auto narrow = read(store_op::ListFirstServerRunEventFields{ids, limit, "u", last, fields});
          ASSERT_TRUE(narrow.has_value()) << form << ": " << narrow.error().display();
          ASSERT_EQ(narrow->size(), expected.size()) << form;
          for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE((*narrow)[i] == expected[i])
                << form << ": seq " << (*narrow)[i].seq << " got " << text_of((*narrow)[i].values) << "expected "
                << text_of(expected[i].values);
          }
        }
      }
    }
  }

  // Keys a store would have to quote or could read as an index are refused.
  for (const std::vector<std::string>& path :
       std::vector<std::vector<std::string>>{{}, {""}, {"0"}, {"usage", "1"}, {"a.b"}, {"a\"b"}, {"a b"}}) {
    auto refused = store.run(store_op::ListFirstServerRunEventFields{
        {"p"}, 10, "u", 10, {PayloadField{.path = path, .kind = PayloadFieldKind::kAny}}});
    ASSERT_FALSE(refused.has_value()) << ::testing::PrintToString(path);
    EXPECT_NE(refused.error().display().find(kPayloadFieldKeysNotPlain), std::string::npos);
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_FIRST_RUN_EVENTS_TESTING_H_
