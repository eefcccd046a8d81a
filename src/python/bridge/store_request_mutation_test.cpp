// Mutations of valid operations: the kinds both protocols share read alike
// through both readers, and no input, however malformed, breaks a reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "python/bridge/store_request.h"
#include "python/bridge/store_request_corpus.h"
#include "python/bridge/store_request_testing.h"

namespace marnivole {
namespace store_request_mutation_test {

using testing::minimal_rows;
using testing::MinimalRow;
using testing::Protocols;
using testing::store_operation_outcome;

// The outcome with the protocol's own name replaced, so that both compare.
template <class Operation>
std::string neutral_outcome(const std::string& input, StoreOperationPlace place) {
  std::string outcome = store_operation_outcome<Operation>(input, place);
  for (std::string_view name : {"SqliteStoreOperation", "PostgresStoreOperation"}) {
    for (std::size_t at; (at = outcome.find(name)) != std::string::npos;) outcome.replace(at, name.size(), "{P}");
  }
  return outcome;
}

// Values put in place of a member: every JSON type and the integer edges.
const std::vector<std::string> kReplacements = {
    "null", "true", "0", "-1", "1.5", "-0", "1e3", "9223372036854775808", "18446744073709551616",
    "-9223372036854775809", R"("s")", R"("")", "[]", "{}", R"(["s"])", "[1.5]", R"({"id":"x"})",
    R"(["n","k",{},null,null,1,1,1,"s"])",
};

// Mutations of one operation object, given as its members in order.
std::vector<std::string> mutations(const std::string& kind, const JsonObject& fields) {
  auto object = [&](const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
      if (out.size() > 1) out += ",";
      out += compact_json(JsonValue(key)) + ":" + value;
    }
    return out + "}";
  };
  std::vector<std::pair<std::string, std::string>> base = {{"kind", compact_json(JsonValue(kind))}};
  for (const JsonMember& member : fields) base.emplace_back(member.key, compact_json(member.value));

  std::vector<std::string> out;
  out.push_back(object(base));
  for (std::size_t i = 1; i < base.size(); ++i) {
    auto dropped = base;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(object(dropped));
    for (const std::string& value : kReplacements) {
      auto replaced = base;
      replaced[i].second = value;
      out.push_back(object(replaced));
    }
    auto renamed = base;
    renamed[i].first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(renamed[i].first[0])));
    out.push_back(object(renamed));
  }
  auto unknown_first = base;
  unknown_first.insert(unknown_first.begin() + 1, {"zz", "1"});
  out.push_back(object(unknown_first));
  auto unknown_last = base;
  unknown_last.emplace_back("zz", "null");
  out.push_back(object(unknown_last));
  auto kind_last = base;
  std::rotate(kind_last.begin(), kind_last.begin() + 1, kind_last.end());
  out.push_back(object(kind_last));
  auto nothing_but_unknown = base;
  nothing_but_unknown.resize(1);
  nothing_but_unknown.emplace_back("zz", "{}");
  out.push_back(object(nothing_but_unknown));
  // The array form, cut short at every length and one too long.
  for (std::size_t n = 1; n <= base.size() + 1; ++n) {
    std::string array = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) array += ",";
      array += i < base.size() ? base[i].second : "null";
    }
    out.push_back(array + "]");
  }
  return out;
}

TEST(StoreRequestMutations, SharedKindsReadAlikeInBothProtocols) {
  std::size_t compared = 0;
  for (const MinimalRow& row : minimal_rows()) {
    if (row.protocols != Protocols::kBoth) continue;
    auto fields = parse_json("{" + row.written + "}");
    ASSERT_TRUE(fields.has_value()) << row.kind;
    for (const std::string& input : mutations(row.kind, fields->as_object())) {
      for (StoreOperationPlace place : {StoreOperationPlace::kRequest, StoreOperationPlace::kBatchElement}) {
        const std::string sqlite = neutral_outcome<SqliteStoreOperation>(input, place);
        EXPECT_EQ(sqlite, neutral_outcome<PostgresStoreOperation>(input, place)) << input;
        EXPECT_FALSE(sqlite.starts_with("round trip")) << input << ": " << sqlite;
        ++compared;
      }
      // Inside a batch too.
      const std::string in_batch = R"({"kind":"batch","operations":[)" + input + R"(],"abort":true})";
      EXPECT_EQ(neutral_outcome<SqliteStoreOperation>(in_batch, StoreOperationPlace::kRequest),
                neutral_outcome<PostgresStoreOperation>(in_batch, StoreOperationPlace::kRequest))
          << in_batch;
    }
  }
  EXPECT_GT(compared, 10000u);
}

// Seeds for random mutation: every kind's minimal object, in both forms,
// alone, in a batch and in an envelope.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const MinimalRow& row : minimal_rows()) {
    std::string object = R"({"kind":")" + row.kind + "\"" + (row.fields.empty() ? "" : "," + row.fields) + "}";
    out.push_back(object);
    out.push_back(R"({"kind":"batch","operations":[)" + object + "," + object + "]}");
    out.push_back(R"({"path":"p","dsn":"d","schema":"s","operation":)" + object + "}");
  }
  return out;
}

// One random edit of a text: a byte changed, a range removed or repeated, or
// a JSON token put in.
std::string mutate(std::string text, std::mt19937_64& random) {
  static const std::vector<std::string> tokens = {
      "null", "-0", "1e39", "18446744073709551615", "-1", "[", "]", "{", "}", ",", ":", "\"", "\\", "\"kind\":",
      "\"batch\"", "74", "73", "72", "19", "[[[", "\"\\u0000\"", "\"\\ud800\"", "0.5", "\"operations\":[",
  };
  if (text.empty()) return tokens[random() % tokens.size()];
  const std::size_t at = random() % text.size();
  switch (random() % 4) {
    case 0:
      text[at] = static_cast<char>(random() % 128);
      break;
    case 1:
      text.erase(at, 1 + random() % 8);
      break;
    case 2: {
      const std::size_t length = 1 + random() % 16;
      text.insert(at, text.substr(at, length));
      break;
    }
    default:
      text.insert(at, tokens[random() % tokens.size()]);
      break;
  }
  return text;
}

// Reads a text every way there is; an operation read writes back to a text
// that reads again to the same (or, holding an infinite f32, fails there).
void read_every_way(const std::string& text) {
  for (StoreOperationPlace place : {StoreOperationPlace::kRequest, StoreOperationPlace::kBatchElement}) {
    for (const std::string& outcome : {store_operation_outcome<SqliteStoreOperation>(text, place),
                                       store_operation_outcome<PostgresStoreOperation>(text, place)}) {
      if (outcome.starts_with("round trip")) {
        ASSERT_NE(outcome.find("expected f32"), std::string::npos) << text << "\n" << outcome;
      }
    }
  }
  if (auto parsed = parse_json(text)) {
    JsonValue copy = *parsed;
    (void)read_sqlite_store_request(std::move(*parsed));
    (void)read_postgres_store_request(std::move(copy));
  }
}

TEST(StoreRequestMutations, RandomEditsNeverBreakTheReaders) {
  std::mt19937_64 random(20240611);
  const std::vector<std::string> corpus = seeds();
  for (int i = 0; i < 20000; ++i) {
    std::string text = corpus[random() % corpus.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) text = mutate(std::move(text), random);
    read_every_way(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace store_request_mutation_test
}  // namespace marnivole
