/*
 * Checks the store's plain records and the small functions around them, none of which needs a
 * database here. Recovery validators, projection writes, coalesce keys, error truncation and
 * metadata matching are fed exact inputs, many at an edge such as a NUL byte or a separator inside
 * a part. The tests share no state; a few helpers build jobs, repeated text and JSON objects for
 * them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "store/event_records.h"
#include "store/graph_records.h"
#include "store/index_job_records.h"
#include "store/metadata_filter.h"
#include "store/recovery_validators.h"
#include "store/run_records.h"

namespace marnivole {
namespace store_records_test {

// ---- recovery validators ----------------------------------------------------

struct IdentifierCase {
  std::string namespace_name, consumer, projection_namespace, projection_key;
  std::string expected;  // display text, or "" for success
};

// The first bad identifier decides the error, in the order namespace, consumer, projection
// namespace, projection key. An empty namespace has an error of its own, EmptyNamespace, whose
// text does not mention NUL; a NUL inside it gives InvalidRecoveryIdentifier instead.
TEST(RecoveryValidators, IdentifierChecksInOrder) {
  // The length is given because a C string would end at the NUL, leaving "a" here and an empty
  // string in nul_only.
  const std::string nul_middle("a\0b", 3);
  const std::string nul_only("\0", 1);
  // Rows with several faults pin the order of the checks. The last row shows that blanks, tabs and
  // other control characters pass untrimmed; it takes emptiness or a NUL to be refused.
  const std::vector<IdentifierCase> cases = {
      {"", "", "", "", "namespace must not be empty"},
      {nul_middle, "c", "pn", "pk", "namespace must not be empty or contain a NUL byte"},
      {"n", "", "pn", "pk", "consumer must not be empty or contain a NUL byte"},
      {"n", nul_only, "", "", "consumer must not be empty or contain a NUL byte"},
      {"n", "c", "", "", "projection namespace must not be empty or contain a NUL byte"},
      {"n", "c", "pn", nul_only, "projection key must not be empty or contain a NUL byte"},
      {"n", "c", "pn", "", "projection key must not be empty or contain a NUL byte"},
      {"n", "c", "pn", "pk", ""},
      {"  ", "\t", "\x01", " \x7f", ""},
  };
  for (const IdentifierCase& c : cases) {
    auto result = validate_recovery_identifiers(c.namespace_name, c.consumer, c.projection_namespace,
                                                c.projection_key);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value()) << c.expected;
      EXPECT_EQ(result.error().display(), c.expected);
    }
  }
  EXPECT_TRUE(validate_recovery_identifiers(nul_middle, "c", "p", "k").error().is<StoreError::InvalidRecoveryIdentifier>());
  EXPECT_TRUE(validate_recovery_identifiers("", "c", "p", "k").error().is<StoreError::EmptyNamespace>());
}

// The request starts with two faults, an empty projection namespace and a batch limit of 0. The
// identifier is reported first, the limit once the identifier is filled in, and a limit of 1 is
// enough to pass.
TEST(RecoveryValidators, RecoveryRequestChecksIdentifiersBeforeBatchLimit) {
  EntityRecoveryRequest request{"n", "c", "", "pk", 0, false};
  EXPECT_EQ(validate_entity_recovery_request(request).error().display(),
            "projection namespace must not be empty or contain a NUL byte");
  request.projection_namespace = "pn";
  EXPECT_EQ(validate_entity_recovery_request(request).error(), StoreError::InvalidRecoveryBatchLimit());
  EXPECT_EQ(validate_entity_recovery_request(request).error().display(), "recovery batch limit must be positive");
  request.batch_limit = 1;
  EXPECT_TRUE(validate_entity_recovery_request(request).has_value());
}

TEST(RecoveryValidators, RebuildRequestChecksOnlyIdentifiers) {
  EXPECT_TRUE(validate_entity_rebuild_request(EntityRebuildRequest{"n", "c", "pn", "pk", true}).has_value());
  EXPECT_EQ(validate_entity_rebuild_request(EntityRebuildRequest{"n", "", "pn", "pk", false}).error().display(),
            "consumer must not be empty or contain a NUL byte");
}

// ---- namespace helpers and projection writes -------------------------------

TEST(RuntimeProjectionHelpers, NamespacesAppendFixedSuffix) {
  // The suffix is appended as is: an empty namespace, or one that already holds a colon, is
  // neither refused nor escaped.
  EXPECT_EQ(runtime_status_namespace(""), ":workflow_run_status");
  EXPECT_EQ(runtime_status_namespace("a:b"), "a:b:workflow_run_status");
  EXPECT_EQ(runtime_checkpoint_namespace("n"), "n:workflow_checkpoint_latest");
  // 3 characters of namespace plus 27 of suffix make the 30; the NUL in the middle must not cut
  // the result short.
  EXPECT_EQ(runtime_checkpoint_namespace(std::string("x\0y", 3)), std::string("x\0y:workflow_checkpoint_latest", 30));
}

TEST(RuntimeProjectionHelpers, ProjectionWriteCopiesSeqIntoBothSequences) {
  JsonObject payload;
  payload.insert_or_assign("z", JsonValue(1));
  payload.insert_or_assign("a", JsonValue("x"));
  // The one sequence argument fills both fields, and -1 and an empty status pass through
  // unchanged.
  NamedProjectionWrite write = runtime_projection_write(payload, -1, "");
  EXPECT_EQ(write.last_authoritative_seq, -1);
  EXPECT_EQ(write.last_materialized_seq, -1);
  EXPECT_EQ(write.projection_schema_version, 1);
  EXPECT_EQ(write.materialization_status, "");
  EXPECT_EQ(write.payload, payload);
  EXPECT_EQ(write.payload.member_at(0).key, "z");
  EXPECT_EQ(runtime_projection_write(JsonObject(), 42, "succeeded").materialization_status, "succeeded");
}

// ---- coalesce key -----------------------------------------------------------

NewIndexJob job(std::string kind, std::string id, std::string index) {
  NewIndexJob j;
  j.job_id = "j";
  j.namespace_name = "ns";
  j.entity_kind = std::move(kind);
  j.entity_id = std::move(id);
  j.index_kind = std::move(index);
  j.op = "UPSERT";
  return j;
}

TEST(CoalesceKey, PlainPartsJoinWithSingleColons) {
  EXPECT_EQ(coalesce_key(job("doc", "42", "vector")), "doc:42:vector");
  EXPECT_EQ(coalesce_key(job("", "", "")), "::");
  // Job id, namespace, operation, payload and retry limit all take no part in the key, so it stays
  // the same.
  NewIndexJob other = job("doc", "42", "vector");
  other.job_id = "other";
  other.namespace_name = "elsewhere";
  other.op = "DELETE";
  other.payload_json = "{}";
  other.max_retries = 3;
  EXPECT_EQ(coalesce_key(other), "doc:42:vector");
}

// Joined without escaping, both jobs would give a:b:c:d. A backslash before a colon that belongs
// to a part keeps them apart.
TEST(CoalesceKey, SeparatorsInsidePartsDoNotCollide) {
  const std::string left = coalesce_key(job("a", "b:c", "d"));
  const std::string right = coalesce_key(job("a:b", "c", "d"));
  EXPECT_NE(left, right);
  EXPECT_EQ(left, "a:b\\:c:d");
  EXPECT_EQ(right, "a\\:b:c:d");
  // A backslash is escaped too, so it cannot forge an escaped colon.
  EXPECT_NE(coalesce_key(job("a\\", "b", "c")), coalesce_key(job("a", "\\:b", "c")));
  EXPECT_EQ(coalesce_key(job("a\\", "b", "c")), "a\\\\:b:c");
}

// ---- error text of a job ------------------------------------------------------

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// The limit is 2000 characters: 2001 four-byte ones are 8004 bytes and shrink to 8000. In the last
// case the two-byte character is number 2000, so 2001 bytes are kept and it isn't split.
TEST(TruncateError, CountsUnicodeScalarValuesNotBytes) {
  const std::string four_byte = "\xf0\x9f\x98\x80";  // U+1F600
  struct Case {
    std::string text;
    std::string stored;
  } const cases[] = {
      {"", ""},
      {repeated("x", 2000), repeated("x", 2000)},
      {repeated("x", 2001), repeated("x", 2000)},
      {repeated(four_byte, 2000), repeated(four_byte, 2000)},
      {repeated(four_byte, 2001), repeated(four_byte, 2000)},
      {repeated("x", 1999) + "\xc3\xa9" + "tail", repeated("x", 1999) + "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_error(c.text), c.stored) << c.text.size() << " bytes";
  }
}

// ---- metadata filter ----------------------------------------------------------

JsonObject object(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonObject o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return o;
}

MetadataFilter filter(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  return metadata_filter_from_object(object(members));
}

// One bad component refuses the whole vector, wherever it stands. An empty vector passes, as do
// the largest float and the smallest denormal, since both are finite.
TEST(FiniteVector, RefusesInfinityAndNaN) {
  EXPECT_TRUE(finite_vector(std::vector<float>{}).has_value());
  EXPECT_TRUE(finite_vector(std::vector<float>{0.0f, -1.0f, std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min()})
                  .has_value());
  EXPECT_EQ(finite_vector(std::vector<float>{1.0f, std::numeric_limits<float>::infinity()}).error(), StoreError::NonFiniteVector());
  EXPECT_EQ(finite_vector(std::vector<float>{-std::numeric_limits<float>::infinity()}).error(), StoreError::NonFiniteVector());
  EXPECT_EQ(finite_vector(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}).error(), StoreError::NonFiniteVector());
}

// A filter matches when each of its keys is in the metadata with an equal value; metadata keys the
// filter doesn't name are ignored, so an empty filter matches too.
TEST(MetadataFilterMatches, StrictJsonEquality) {
  struct Case {
    MetadataFilter filter;
    JsonObject metadata;
    bool expected;
  };
  // Member order in a nested object doesn't count, so xy equals yx, but its set of members does:
  // an extra z, which would be ignored at the top level, makes xyz differ from xy.
  const JsonValue xy = JsonValue(object({{"x", JsonValue(1)}, {"y", JsonValue(2)}}));
  const JsonValue yx = JsonValue(object({{"y", JsonValue(2)}, {"x", JsonValue(1)}}));
  const JsonValue xyz = JsonValue(object({{"x", JsonValue(1)}, {"y", JsonValue(2)}, {"z", JsonValue(3)}}));
  // Equality goes by JSON type as well as value: 1 equals neither 1.0, true nor "1", and -0.0
  // equals 0.0 but not the integer 0. A null in the filter needs a key present with null, not an
  // absent one. Arrays must agree in order and length.
  const std::vector<Case> cases = {
      {filter({{"a", JsonValue(1)}}), object({{"a", JsonValue(1)}}), true},
      {filter({{"a", JsonValue(1)}}), object({{"a", JsonValue(1.0)}}), false},
      {filter({{"a", JsonValue(1)}}), object({{"a", JsonValue(true)}}), false},
      {filter({{"a", JsonValue(1)}}), object({{"a", JsonValue("1")}}), false},
      {filter({{"a", JsonValue()}}), object({}), false},
      {filter({{"a", JsonValue()}}), object({{"a", JsonValue()}}), true},
      {filter({{"a", xy}}), object({{"a", yx}}), true},
      {filter({{"a", xy}}), object({{"a", xyz}}), false},
      {filter({{"a", JsonValue(JsonArray{1, 2})}}), object({{"a", JsonValue(JsonArray{2, 1})}}), false},
      {filter({{"a", JsonValue(JsonArray{1, 2})}}), object({{"a", JsonValue(JsonArray{1, 2, 2})}}), false},
      {filter({{"a", JsonValue(JsonArray{1, 2})}}), object({{"a", JsonValue(JsonArray{1, 2})}}), true},
      {filter({{"a", JsonValue(-0.0)}}), object({{"a", JsonValue(0.0)}}), true},
      {filter({{"a", JsonValue(-0.0)}}), object({{"a", JsonValue(0)}}), false},
      {filter({{"A", JsonValue(1)}}), object({{"a", JsonValue(1)}}), false},
      {filter({{"a", JsonValue(1)}, {"b", JsonValue(2)}}), object({{"a", JsonValue(1)}}), false},
      {filter({{"a", JsonValue(1)}, {"b", JsonValue(2)}}),
       object({{"c", JsonValue(0)}, {"b", JsonValue(2)}, {"a", JsonValue(1)}}), true},
      {filter({{"a", JsonValue(-1)}}), object({{"a", JsonValue(-1)}}), true},
      {filter({}), object({}), true},
      {filter({}), object({{"a", JsonValue(1)}}), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(matches(cases[i].filter, cases[i].metadata), cases[i].expected) << "case " << i;
  }
}

// Iteration follows byte values whatever the insertion order: B is 0x42, a 0x61, b 0x62, and the
// last key starts with 0xC3, which sorts last because bytes compare as unsigned.
TEST(MetadataFilterMatches, KeysAreOrderedByBytes) {
  MetadataFilter f = filter({{"b", JsonValue(1)}, {"B", JsonValue(1)}, {"\xc3\xa9", JsonValue(1)}, {"a", JsonValue(1)}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : f) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// ---- run records --------------------------------------------------------------

TEST(RunRecords, DefaultLaneFilterListsAThousandOldestFirst) {
  // A bare filter names no namespace, unlike the one inside ListProjectedLaneMessages, which
  // starts with "default".
  LaneMessageFilter f;
  EXPECT_EQ(f.limit, 1000u);
  EXPECT_FALSE(f.newest_first);
  EXPECT_FALSE(f.namespace_name.has_value());
  EXPECT_FALSE(f.correlation_id.has_value());
  EXPECT_FALSE(f.created_at_gte.has_value());
}

TEST(RunRecords, ServerRunCopyIsDeep) {
  ServerRun run;
  run.run_id = "r";
  run.result_json = "{\"a\":1}";
  ServerRun copy = run;
  // The copy was made before this append, so the change must not reach it, and the two records
  // then compare unequal.
  run.result_json->append("x");
  EXPECT_EQ(*copy.result_json, "{\"a\":1}");
  EXPECT_NE(copy, run);
}

TEST(GraphRecords, MetricNames) {
  EXPECT_EQ(distance_metric_name(DistanceMetric::Cosine), "cosine");
  EXPECT_EQ(distance_metric_name(DistanceMetric::L2), "l2");
  EXPECT_EQ(distance_metric_name(DistanceMetric::Ip), "ip");
}

}  // namespace store_records_test
}  // namespace marnivole
