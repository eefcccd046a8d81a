/*
 * Checks which names pass the identifier rule, how an accepted name is quoted and joined to a
 * schema, and how Tables turns one schema name into its set of SQL names. The cases need no
 * database connection. Results are mostly compared as exact strings, so a change in quoting or in
 * the error's wording shows up here.
 */
#include "store-postgres/core/schema_identifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store-postgres/core/error.h"
#include "store-postgres/core/tables.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace schema_identifier_test {

TEST(SchemaIdentifier, QuotesNamesOfTheRuleAndRefusesTheRest) {
  const std::vector<std::string> accepted = {"public", "Tenant_A", "_x", "x1", "a_b_c", "_", std::string(200, 'q')};
  for (const std::string& name : accepted) {
    auto quoted = quote_identifier(name);
    ASSERT_TRUE(quoted.has_value()) << name;
    EXPECT_EQ(*quoted, "\"" + name + "\"");
  }
  // Each entry breaks the rule: it is empty, starts with a digit, or holds a forbidden ASCII byte,
  // a non-ASCII letter or a NUL. The last one needs the explicit length 3, since a string built
  // from the bare literal would stop at the NUL and become the accepted name "a".
  const std::vector<std::string> refused = {"",      "1abc",        "my-schema", "tenant.a", "a b",
                                            "a\"b",  "caf\xc3\xa9", "a\nb",      "a;b",      std::string("a\0b", 3)};
  for (const std::string& name : refused) {
    auto quoted = quote_identifier(name);
    ASSERT_FALSE(quoted.has_value()) << name;
    const auto* invalid = quoted.error().get<DatabaseError::InvalidIdentifier>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->identifier, name);
    EXPECT_EQ(quoted.error().backend(), DatabaseBackend::kPostgres);
  }
  EXPECT_EQ(quote_identifier("a\"b").error().display(), "invalid PostgreSQL schema identifier \"a\\\"b\"");
}

TEST(SchemaIdentifier, QualifiedJoinsTheQuotedSchemaAndChecksOnlyTheName) {
  EXPECT_EQ(qualified("\"public\"", "global_seq"), "\"public\".\"global_seq\"");
  // The quoted schema is inserted as given; only the name is checked.
  EXPECT_EQ(qualified("anything", "t"), "anything.\"t\"");
  auto refused = qualified("\"public\"", "bad-name");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(pg_testing::same_error(refused.error(), postgres_error(DatabaseError::InvalidIdentifier{"bad-name"})));
}

TEST(Tables, NamesOfOneSchema) {
  auto tables = Tables::create("tenant_a");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->schema, "tenant_a");
  EXPECT_EQ(tables->quoted_schema, "\"tenant_a\"");
  EXPECT_EQ(tables->global_seq, "\"tenant_a\".\"global_seq\"");
  EXPECT_EQ(tables->entity_events, "\"tenant_a\".\"entity_events\"");
  // Index names carry no schema, because CREATE INDEX takes a bare name and puts the index in its
  // table's schema.
  EXPECT_EQ(tables->idx_entity_events_aggregate, "\"idx_entity_events_aggregate\"");
  EXPECT_EQ(tables->projected_lane_messages, "\"tenant_a\".\"projected_lane_messages\"");
  EXPECT_EQ(tables->idx_lane_messages_conversation_seq, "\"idx_lane_messages_conversation_seq\"");

  auto upper = Tables::create("Tenant_A");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->user_seq, "\"Tenant_A\".\"user_seq\"");

  // Clearing a field of the copy must leave the original intact: each Tables value has its own
  // strings.
  Tables copy = *tables;
  EXPECT_EQ(copy, *tables);
  copy.global_seq.clear();
  EXPECT_EQ(tables->global_seq, "\"tenant_a\".\"global_seq\"");
}

TEST(Tables, RefusesABadSchemaWithItsText) {
  auto tables = Tables::create("my schema");
  ASSERT_FALSE(tables.has_value());
  EXPECT_EQ(tables.error().display(), "invalid PostgreSQL schema identifier \"my schema\"");
}

}  // namespace schema_identifier_test
}  // namespace marnivole
