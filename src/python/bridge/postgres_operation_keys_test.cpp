/*
 * Pins the key check and the order of the checks in front of a PostgreSQL store request, using
 * tables of JSON texts with their expected answers. The PostgresOperationKeys tests parse an
 * operation and call validate_postgres_operation directly through check. The PostgresStoreJson
 * tests send whole requests through postgres_store_json_impl with a local session registry, where
 * parsing, key check, typed reading and transaction rules follow one another. Messages are
 * compared as full text wherever the table gives one, so a changed wording fails here too.
 */
#include "python/bridge/postgres_operation_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "python/bridge/postgres_store_json.h"

namespace marnivole {
namespace postgres_operation_keys_test {

// Case texts must be valid JSON: EXPECT_TRUE records a parse failure but does not leave the
// function, and the value is dereferenced right after it.
std::expected<void, StoreFailure> check(std::string_view operation_text) {
  auto value = parse_json(operation_text);
  EXPECT_TRUE(value.has_value()) << operation_text;
  return validate_postgres_operation(*value);
}

// Spells the prefix out again instead of calling invalid_postgres_payload, so a change of the
// prefix in the checked code makes these tests fail.
std::string refusal(std::string_view detail) { return "invalid PostgreSQL store payload: " + std::string(detail); }

// A few kinds' lists as the protocol states them: the reader's fields are
// the lists, so a reader that gains or renames a field breaks this table.
TEST(PostgresOperationKeys, ListsOfSomeKindsAsStated) {
  // Values are mostly a bare 1 because the check reads names alone. The batch case needs a real
  // array, since the type of `operations` is tested even here.
  struct Case {
    std::string_view operation;
  } const accepted[] = {
      {R"({"kind":"graph_mutation","namespace":1,"workspace_id":1,"graph_space":1,"table":1,"entity_kind":1,)"
       R"("event_id":1,"op":1,"record":1,"payload":1,"embedding_dim":1})"},
      {R"({"kind":"list_projected_lane_messages","namespace":1,"purpose":1,"inbox_id":1,"conversation_id":1,)"
       R"("run_id":1,"status":1,"msg_type":1,"sender_id":1,"recipient_id":1,"correlation_id":1,)"
       R"("reply_to_message_id":1,"created_at_gte":1,"created_at_lte":1,"available_at_gte":1,)"
       R"("available_at_lte":1,"limit":1,"newest_first":1})"},
      {R"({"kind":"create_graph_schema","embedding_dim":1,"nodes_table":1,"edges_table":1,"documents_table":1,)"
       R"("domains_table":1})"},
      {R"({"kind":"compare_and_swap_named_projections","updates":1})"},
      {R"({"kind":"apply_claimed_recorded_runtime_transition","handoff":1,"transition":1,"abort_after_writes":1})"},
      {R"({"kind":"enqueue_index_job","job_id":1,"namespace":1,"entity_kind":1,"entity_id":1,"index_kind":1,)"
       R"("op":1,"payload_json":1,"max_retries":1})"},
      {R"({"kind":"raw_restore","namespace":1,"seq":1,"event_id":1,"entity_kind":1,"entity_id":1,"op":1,)"
       R"("payload_json":1,"created_at":1})"},
      {R"({"kind":"replace_stage1_node_projection","namespace":1,"key":1,"payload":1,"last_authoritative_seq":1,)"
       R"("last_materialized_seq":1,"projection_schema_version":1,"materialization_status":1})"},
      {R"({"kind":"begin_transaction"})"},
      {R"({"kind":"batch","operations":[],"abort":1})"},
      // Kinds without a list pass with any keys; the reader refuses them.
      {R"({"kind":"open_init","anything":1})"},
      {R"({"kind":"next_scoped_seq","scope":1})"},
      {R"({"kind":"no_such_kind","x":1})"},
      // Types are the reader's business.
      {R"({"kind":"cursor_get","namespace":5})"},
  };
  // EXPECT lets the loop go on after a refused case, so one run reports every kind whose list no
  // longer fits.
  for (const Case& c : accepted) EXPECT_TRUE(check(c.operation).has_value()) << c.operation;
}

TEST(PostgresOperationKeys, RefusalsInTheirOrder) {
  // An empty message marks an operation that must pass; otherwise it is the complete expected
  // text, prefix included.
  struct Case {
    std::string_view operation;
    std::string message;
  } const cases[] = {
      {"[]", refusal("operation must be an object")},
      {R"("cursor_get")", refusal("operation must be an object")},
      {"null", refusal("operation must be an object")},
      {R"({"namespace":"n"})", refusal("operation kind must be a string")},
      {R"({"kind":3})", refusal("operation kind must be a string")},
      {R"({"kind":null})", refusal("operation kind must be a string")},
      // last_seq belongs to other cursor kinds, not to cursor_get.
      {R"({"kind":"cursor_get","namespace":"n","consumer":"c","last_seq":1})", refusal(R"(unknown field "last_seq")")},
      {R"({"kind":"begin_transaction","x":1})", refusal(R"(unknown field "x")")},
      // The first unknown key in document order, written with escapes.
      {R"({"zeta":1,"kind":"cursor_get","alpha":2})", refusal(R"(unknown field "zeta")")},
      {R"({"kind":"cursor_get","a\"b\\c":1})", refusal(R"(unknown field "a\"b\\c")")},
      {R"({"kind":"Cursor_Get","x":1})", {}},  // kinds match case-sensitively: no list, passes
      {R"({"kind":"raw_restore","extra":1})", refusal(R"(unknown field "extra")")},
      // Batches: the key test first, then operations, then each item.
      {R"({"kind":"batch","extra":1})", refusal(R"(unknown field "extra")")},
      {R"({"kind":"batch"})", refusal("batch operations must be an array")},
      {R"({"kind":"batch","operations":{}})", refusal("batch operations must be an array")},
      {R"({"kind":"batch","operations":null})", refusal("batch operations must be an array")},
      {R"({"kind":"batch","operations":[{"kind":"next_global_seq"},{"kind":"next_user_seq","x":1}]})",
       refusal(R"(unknown field "x")")},
      {R"({"kind":"batch","operations":[{"kind":"batch","operations":[{"kind":"batch","operations":[7]}]}]})",
       refusal("operation must be an object")},
      {R"({"kind":"batch","operations":[{"kind":"begin_transaction"},{"kind":"batch","operations":[]}]})", {}},
  };
  // Worked case: with three batches nested around a 7, the check calls itself once per level, the
  // fourth call finds no object, and its refusal comes back through all three batches with the
  // same text as for a top-level "[]".
  for (const Case& c : cases) {
    auto checked = check(c.operation);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.operation;
      continue;
    }
    // ASSERT is needed because error() may only be read when the result holds no value; a wrongly
    // accepted case therefore ends the test here.
    ASSERT_FALSE(checked.has_value()) << c.operation;
    // Comparing the whole StoreFailure checks the code together with the text.
    EXPECT_EQ(checked.error(), (StoreFailure{std::string(kStoreInvalidPayload), c.message})) << c.operation;
  }
}

// The order of the front checks of a request, before any road is taken (so
// no server is needed: each of these fails before a store is built).
TEST(PostgresStoreJson, FrontChecksInTheirOrder) {
  // One registry serves all cases. It starts empty and no case opens a session, so the cases do
  // not depend on their order.
  PostgresSessions sessions;
  // The code is compared for every case; an empty message means the text is not compared in the
  // loop, and both such cases are checked by their beginnings afterwards. Note the empty
  // transaction_id: for rollback_transaction it is answered like an absent one, while for
  // next_global_seq it is answered as stale.
  struct Case {
    std::string_view request;
    std::string_view code;
    std::string message;
  } const cases[] = {
      {"{", kStoreInvalidJson, ""},
      {"[1]", kStoreInvalidPayload, refusal("operation must be an object")},
      {"7", kStoreInvalidPayload, refusal("operation must be an object")},
      {R"({"extra":1})", kStoreInvalidPayload, refusal(R"(unknown field "extra")")},
      {"{}", kStoreInvalidPayload, refusal("missing operation")},
      {R"({"dsn":"d","schema":"s","operation":null})", kStoreInvalidPayload, refusal("operation must be an object")},
      // The operation's keys are checked before the reader misses dsn.
      {R"({"operation":{"kind":"cursor_get","bogus":1}})", kStoreInvalidPayload, refusal(R"(unknown field "bogus")")},
      {R"({"operation":{"kind":"next_global_seq"}})", kStoreInvalidPayload, refusal("missing field `dsn`")},
      {R"({"dsn":"d","schema":"s","operation":{"kind":"raw_restore"}})", kStoreInvalidPayload, ""},
      {R"({"dsn":"d","schema":"s","operation":{"kind":"begin_transaction"}})", kStoreTransactionAborted,
       "transaction aborted: PostgreSQL transaction control requires transaction_id"},
      {R"({"dsn":"d","schema":"s","transaction_id":null,"operation":{"kind":"commit_transaction"}})",
       kStoreTransactionAborted, "transaction aborted: PostgreSQL transaction control requires transaction_id"},
      {R"({"dsn":"d","schema":"s","transaction_id":"","operation":{"kind":"rollback_transaction"}})",
       kStoreTransactionAborted, "transaction aborted: PostgreSQL transaction control requires transaction_id"},
      {R"({"dsn":"d","schema":"s","transaction_id":"","operation":{"kind":"next_global_seq"}})",
       kStoreTransactionAborted, "transaction aborted: PostgreSQL transaction_id is stale"},
      {R"({"dsn":"host=127.0.0.1","schema":"1bad","operation":{"kind":"next_global_seq"}})",
       kStorePersistenceFailed, R"(invalid PostgreSQL schema identifier "1bad")"},
  };
  for (const Case& c : cases) {
    // The expected code shows which stage stopped the request: kStoreInvalidJson the parser,
    // kStoreInvalidPayload the key check or the typed reader, kStoreTransactionAborted the
    // transaction rules.
    auto answer = postgres_store_json_impl(c.request, sessions);
    ASSERT_FALSE(answer.has_value()) << c.request;
    EXPECT_EQ(answer.error().code, c.code) << c.request;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message) << c.request;
    }
  }
  // Only the prefix is fixed here; the words after it are left open, so a change in the parser's
  // detail text does not break the test.
  auto not_json = postgres_store_json_impl("{", sessions);
  EXPECT_TRUE(not_json.error().message.starts_with("invalid JSON: ")) << not_json.error().message;
  // raw_restore has a key list and carries no foreign key, so the key check lets it through and
  // this refusal comes from the typed reader. The text after the variant name is not compared.
  auto unknown_kind = postgres_store_json_impl(R"({"dsn":"d","schema":"s","operation":{"kind":"raw_restore"}})", sessions);
  EXPECT_TRUE(unknown_kind.error().message.starts_with(refusal("unknown variant `raw_restore`")))
      << unknown_kind.error().message;
}

// The key check recurses through nested batches, so a limit on the text's nesting also limits that
// recursion. This request has only accepted keys and balanced brackets, which leaves its depth as
// the reason for refusal.
TEST(PostgresStoreJson, NestingBeyond127LevelsIsNotJson) {
  PostgresSessions sessions;
  std::string deep = R"({"dsn":"d","schema":"s","operation":)";
  std::string tail;
  // Each round opens an object and an array in `deep` and adds the pair that closes them to
  // `tail`. As all pairs are alike, appending them in any order still balances; the last "}" added
  // at the call closes the request itself.
  for (int i = 0; i < 126; ++i) {
    deep += R"({"kind":"batch","operations":[)";
    tail += "]}";
  }
  // 1 + 126 * 2 levels already exceed 127: refused as text, before any check.
  auto answer = postgres_store_json_impl(deep + R"({"kind":"next_global_seq"})" + tail + "}", sessions);
  ASSERT_FALSE(answer.has_value());
  // The code proves the stage: kStoreInvalidPayload here would mean that the text had been parsed
  // and a later check had refused it.
  EXPECT_EQ(answer.error().code, kStoreInvalidJson);
}

}  // namespace postgres_operation_keys_test
}  // namespace marnivole
