// The entity recoveries and rebuilds every database store answers alike, as
// tables each backend's test executable runs on its own store: the refusals,
// which change neither the stored projection nor the cursor, and the
// sequences of calls through a log (batches, an empty log, rebuilds, a
// pruned log, stored rows of other forms). Each case works in a namespace,
// consumer and projection key of its own. Header-only; for tests.
#ifndef MARNIVOLE_STORE_ENTITY_RECOVERY_TESTING_H_
#define MARNIVOLE_STORE_ENTITY_RECOVERY_TESTING_H_

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "store/entity_projection.h"
#include "store/store_operations.h"

namespace marnivole::testing {

struct EntityRefusalCase {
  std::string name{};
  int events = 1;               // entity upserts appended first
  bool recovered_first = false;  // one recovery run before the refused call
  std::optional<std::int64_t> cursor{};  // the cursor set before the call
  bool rebuild = false;                // the refused call is a rebuild
  void (*recovery_change)(EntityRecoveryRequest&) = nullptr;
  void (*rebuild_change)(EntityRebuildRequest&) = nullptr;
  std::string error{};  // the whole display
};

inline const std::vector<EntityRefusalCase>& entity_refusal_cases() {
  static const std::vector<EntityRefusalCase> cases = {
      // The request, before anything is read.
      {.name = "batch limit 0",
       .recovery_change = [](EntityRecoveryRequest& r) { r.batch_limit = 0; },
       .error = "recovery batch limit must be positive"},
      {.name = "recovery of no namespace",
       .recovery_change = [](EntityRecoveryRequest& r) { r.namespace_name.clear(); },
       .error = "namespace must not be empty"},
      {.name = "recovery by a consumer with a NUL byte",
       .recovery_change = [](EntityRecoveryRequest& r) { r.consumer = std::string("c\0d", 3); },
       .error = "consumer must not be empty or contain a NUL byte"},
      {.name = "rebuild by no consumer",
       .rebuild = true,
       .rebuild_change = [](EntityRebuildRequest& r) { r.consumer.clear(); },
       .error = "consumer must not be empty or contain a NUL byte"},
      {.name = "rebuild of a namespace with a NUL byte",
       .rebuild = true,
       .rebuild_change = [](EntityRebuildRequest& r) { r.namespace_name = std::string("ev\0", 3); },
       .error = "namespace must not be empty or contain a NUL byte"},
      {.name = "rebuild of no projection key",
       .rebuild = true,
       .rebuild_change = [](EntityRebuildRequest& r) { r.projection_key.clear(); },
       .error = "projection key must not be empty or contain a NUL byte"},
      // The stored state.
      {.name = "a cursor without a projection row",
       .cursor = 5,
       .error = "invalid entity event payload: recovery projection cursor does not match durable replay cursor"},
      {.name = "recovery aborted after the projection",
       .recovery_change = [](EntityRecoveryRequest& r) { r.abort_after_projection = true; },
       .error = "transaction aborted: requested after entity recovery projection write"},
      {.name = "recovery aborted with nothing to fold",
       .recovered_first = true,
       .recovery_change = [](EntityRecoveryRequest& r) { r.abort_after_projection = true; },
       .error = "transaction aborted: requested after entity recovery projection write"},
      {.name = "rebuild aborted after the projection",
       .recovered_first = true,
       .rebuild = true,
       .rebuild_change = [](EntityRebuildRequest& r) { r.abort_after_projection = true; },
       .error = "transaction aborted: requested after entity rebuild projection write"},
  };
  return cases;
}

inline void run_entity_refusal_case(DatabaseStore& store, const EntityRefusalCase& c, std::size_t index) {
  SCOPED_TRACE(c.name);
  const std::string ns = "refusal-" + std::to_string(index);
  const EntityRecoveryRequest recovery{ns, "consumer", "projections", ns, 2, false};
  for (int i = 1; i <= c.events; ++i) {
    const std::string id = "d" + std::to_string(i);
    auto appended = store.run(store_op::RawAppend{ns, ns + "-e" + std::to_string(i), "doc", id, "UPSERT",
                                                  R"({"entity":{"id":")" + id + R"("}})"});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }
  if (c.recovered_first) {
    auto recovered = store.run(store_op::RecoverEntityProjection{recovery});
    ASSERT_TRUE(recovered.has_value()) << recovered.error().display();
  }
  if (c.cursor) {
    ASSERT_TRUE(store.run(store_op::LegacyCursorSet{ns, "consumer", *c.cursor}).has_value());
  }
  const auto projection = store.run(store_op::GetNamedProjection{"projections", ns}).value();
  const auto cursor = store.run(store_op::CursorGet{ns, "consumer"}).value();

  DatabaseResult<EntityRecoveryReport> refused;
  if (c.rebuild) {
    EntityRebuildRequest r{ns, "consumer", "projections", ns, false};
    if (c.rebuild_change != nullptr) c.rebuild_change(r);
    refused = store.run(store_op::RebuildEntityProjection{r});
  } else {
    EntityRecoveryRequest r = recovery;
    if (c.recovery_change != nullptr) c.recovery_change(r);
    refused = store.run(store_op::RecoverEntityProjection{r});
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), c.error);
  EXPECT_EQ(store.run(store_op::GetNamedProjection{"projections", ns}).value(), projection);
  EXPECT_EQ(store.run(store_op::CursorGet{ns, "consumer"}).value(), cursor);
}

inline void run_entity_refusal_cases(DatabaseStore& store) {
  for (std::size_t i = 0; i < entity_refusal_cases().size(); ++i) {
    run_entity_refusal_case(store, entity_refusal_cases()[i], i);
  }
}

// What the sequences of calls need of a backend besides its store.
class EntityRecoveryBench {
 public:
  virtual ~EntityRecoveryBench() = default;
  virtual DatabaseStore& store() = 0;
  // Runs one statement; "{name}" stands for the store's table `name`.
  virtual void sql(std::string_view statement) = 0;
  // The first column of the first row `query` selects, as text ("{name}" as
  // in sql); "<none>" without a row.
  virtual std::string text(std::string_view query) = 0;
  // The store's clock moves on, so that a write stamps another time than
  // the one before.
  virtual void tick() = 0;
};

// SHA-256 in lowercase hexadecimal, computed here on its own.
inline std::string entity_test_sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char byte[3];
  for (const unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

// The answer of a recovery or rebuild: the report's counts, and whether it
// writes (a call that folds nothing writes neither the projection nor the
// cursor, not even their times).
struct EntityReportExpect {
  std::uint64_t processed = 0;
  std::int64_t prior = 0;
  std::int64_t next = 0;
  std::int64_t latest = 0;
  bool caught_up = true;
  bool writes = true;
};

// One call of a case; a recovery or rebuild is checked against `report`,
// or refused with `error` (or an invalid payload).
struct EntityCall {
  enum class Op {
    kAppend,         // `count` entities added
    kAppendRaw,      // one event with `event_op` and `payload`
    kRecover,        // batch limit `count`
    kRebuild,        // from the start of the log
    kPrune,          // the log kept up to seq `count`; `removed` events go
    kSetCursor,      // the cursor set to `count`
    kAllocSeq,       // a seq allocated and never stored
    kSetProjection,  // assignments `payload` to the stored projection row
    kPutProjection,  // a projection row of JSON `payload` at seq 0 written
  };
  Op op = Op::kAppend;
  std::int64_t count = 0;
  std::string event_op{};
  std::string payload{};
  std::uint64_t removed = 0;
  EntityReportExpect report{};
  std::string error{};          // a refusal's whole display; "" a success
  bool payload_error = false;  // an invalid-payload refusal, its text not fixed here
};

inline EntityCall entity_append(std::int64_t count) { return {.op = EntityCall::Op::kAppend, .count = count}; }
inline EntityCall entity_append_raw(std::string op, std::string payload) {
  return {.op = EntityCall::Op::kAppendRaw, .event_op = std::move(op), .payload = std::move(payload)};
}
inline EntityCall entity_recover(std::int64_t batch, EntityReportExpect report) {
  return {.op = EntityCall::Op::kRecover, .count = batch, .report = report};
}
inline EntityCall entity_recover_refused(std::int64_t batch, std::string error) {
  return {.op = EntityCall::Op::kRecover, .count = batch, .error = std::move(error)};
}
inline EntityCall entity_rebuild(EntityReportExpect report) {
  return {.op = EntityCall::Op::kRebuild, .report = report};
}
inline EntityCall entity_rebuild_refused(std::string error) {
  return {.op = EntityCall::Op::kRebuild, .error = std::move(error)};
}
inline EntityCall entity_prune(std::int64_t to_seq, std::uint64_t removed) {
  return {.op = EntityCall::Op::kPrune, .count = to_seq, .removed = removed};
}
inline EntityCall entity_set_cursor(std::int64_t seq) { return {.op = EntityCall::Op::kSetCursor, .count = seq}; }
inline EntityCall entity_alloc_seq() { return {.op = EntityCall::Op::kAllocSeq}; }
inline EntityCall entity_set_projection(std::string assignments) {
  return {.op = EntityCall::Op::kSetProjection, .payload = std::move(assignments)};
}
inline EntityCall entity_put_projection(std::string payload) {
  return {.op = EntityCall::Op::kPutProjection, .payload = std::move(payload)};
}

struct EntityRecoveryCase {
  std::string name{};
  std::vector<EntityCall> calls{};
  // The entities of the stored projection after the last call.
  std::size_t entities = 0;
};

inline const std::vector<EntityRecoveryCase>& entity_recovery_cases() {
  static const std::string mismatch =
      "invalid entity event payload: recovery projection cursor does not match durable replay cursor";
  static const std::vector<EntityRecoveryCase> cases = {
      {.name = "an empty log writes the empty checkpoint, a rebuild of it sets the cursor to 0",
       .calls = {entity_recover(10, {0, 0, 0, 0, true}), entity_set_cursor(4), entity_rebuild({0, 4, 0, 0, true})}},
      {.name = "batches through a backlog of five, then a rebuild",
       .calls = {entity_append(5), entity_recover(2, {2, 0, 2, 5, false}), entity_recover(2, {2, 2, 4, 5, false}),
                 entity_recover(2, {1, 4, 5, 5, true}), entity_recover(2, {0, 5, 5, 5, true, false}),
                 entity_rebuild({5, 5, 5, 5, true})},
       .entities = 5},
      {.name = "batches through a backlog of three",
       .calls = {entity_append(3), entity_recover(2, {2, 0, 2, 3, false}), entity_recover(2, {1, 2, 3, 3, true}),
                 entity_recover(2, {0, 3, 3, 3, true, false})},
       .entities = 3},
      // A stored payload a recovery would refuse is overwritten.
      {.name = "a rebuild folds from scratch and sets the cursor back; recovery goes on from there",
       .calls = {entity_append(4), entity_set_cursor(10),
                 entity_put_projection(R"({"reducer":"other"})"),
                 entity_rebuild({4, 10, 4, 4, true}), entity_append(1), entity_recover(2, {1, 4, 5, 5, true})},
       .entities = 5},
      {.name = "a log pruned below the cursor is caught up",
       .calls = {entity_append(3), entity_recover(10, {3, 0, 3, 3, true}), entity_prune(1, 2),
                 entity_recover(2, {0, 3, 3, 1, true, false})},
       .entities = 3},
      // Gaps (the pruned 8 to 10, an allocation never stored) fold without
      // complaint.
      {.name = "a pruned log rebuilt, then gaps",
       .calls = {entity_append(10), entity_recover(100, {10, 0, 10, 10, true}), entity_prune(7, 3),
                 entity_recover(100, {0, 10, 10, 7, true, false}), entity_rebuild({7, 10, 7, 7, true}),
                 entity_alloc_seq(), entity_append(1), entity_recover(100, {1, 7, 12, 12, true})},
       .entities = 8},
      // A checkpoint at 3 with the cursor at 2 blocks recovery, whatever the
      // row's own sequences, until a rebuild.
      {.name = "mismatched checkpoints block recovery until a rebuild",
       .calls = {entity_append(4), entity_set_cursor(3), entity_recover_refused(10, mismatch),
                 entity_rebuild({4, 3, 4, 4, true}), entity_prune(3, 1), entity_rebuild({3, 4, 3, 3, true}),
                 entity_set_cursor(2), entity_recover_refused(10, mismatch), entity_append(2),
                 entity_rebuild({5, 2, 6, 6, true}), entity_recover(10, {0, 6, 6, 6, true, false})},
       .entities = 5},
      // Another status and schema version: still a checkpoint, reset by a
      // write; a payload that is no entity projection blocks recovery until
      // a rebuild replaces it.
      {.name = "stored rows serve by their payload alone",
       .calls = {entity_append(2), entity_rebuild({2, 0, 2, 2, true}),
                 entity_set_projection("materialization_status='stale', projection_schema_version=2"),
                 entity_append(1), entity_recover(10, {1, 2, 3, 3, true}),
                 entity_set_projection(R"(payload_json='{"reducer":"other"}')"),
                 entity_recover_refused(10, "invalid entity event payload: projection payload is not entity_event_v1"),
                 entity_rebuild({3, 3, 3, 3, true})},
       .entities = 3},
      // Events that do not fold fail the call and change nothing.
      {.name = "an event payload that is not JSON",
       .calls = {entity_append(1), entity_append_raw("ADD", "not json"),
                 {.op = EntityCall::Op::kRecover, .count = 10, .payload_error = true},
                 {.op = EntityCall::Op::kRebuild, .payload_error = true}}},
      {.name = "an operation no fold knows",
       .calls = {entity_append(1), entity_append_raw("Upsertish", R"({"id":"x"})"),
                 entity_rebuild_refused("unsupported entity event operation \"Upsertish\""),
                 entity_recover_refused(10, "unsupported entity event operation \"Upsertish\"")}},
  };
  return cases;
}

inline void run_entity_recovery_case(EntityRecoveryBench& bench, const EntityRecoveryCase& c, std::size_t index) {
  SCOPED_TRACE(c.name);
  DatabaseStore& store = bench.store();
  const std::string ns = "recovery-" + std::to_string(index);
  const auto projection = [&] { return store.run(store_op::GetNamedProjection{"projections", ns}).value(); };
  const auto cursor = [&] { return store.run(store_op::CursorGet{ns, "consumer"}).value().last_seq; };
  // The cursor rows of the namespace, with their seqs and times.
  const auto cursor_rows = [&] {
    return bench.text("SELECT COUNT(*) || ':' || COALESCE(MAX(CAST(last_seq AS TEXT) || '@' || "
                      "CAST(updated_at AS TEXT)), '-') FROM {replay_cursors} WHERE namespace='" + ns + "'");
  };
  int appended = 0;
  for (std::size_t at = 0; at < c.calls.size(); ++at) {
    const EntityCall& call = c.calls[at];
    SCOPED_TRACE("call " + std::to_string(at));
    switch (call.op) {
      case EntityCall::Op::kAppend:
        // In turn the entity under "entity" and the payload itself.
        for (std::int64_t i = 0; i < call.count; ++i) {
          const bool wrapped = ++appended % 2 == 1;
          const std::string id = "d" + std::to_string(appended);
          const std::string entity = R"({"id":")" + id + R"(","rank":)" + std::to_string(appended) + "}";
          auto done = store.run(store_op::RawAppend{ns, ns + "-" + id, "doc", id, wrapped ? "UPSERT" : "ADD",
                                                    wrapped ? R"({"entity":)" + entity + "}" : entity});
          ASSERT_TRUE(done.has_value()) << done.error().display();
        }
        continue;
      case EntityCall::Op::kAppendRaw: {
        auto done = store.run(store_op::RawAppend{ns, ns + "-raw-" + std::to_string(at), "doc", "x", call.event_op,
                                                  call.payload});
        ASSERT_TRUE(done.has_value()) << done.error().display();
        continue;
      }
      case EntityCall::Op::kPrune:
        EXPECT_EQ(store.run(store_op::PruneEntityEventsAfter{ns, call.count}), call.removed);
        continue;
      case EntityCall::Op::kSetCursor:
        ASSERT_TRUE(store.run(store_op::LegacyCursorSet{ns, "consumer", call.count}).has_value());
        continue;
      case EntityCall::Op::kAllocSeq:
        ASSERT_TRUE(store.run(store_op::AllocEventSeq{ns}).has_value());
        continue;
      case EntityCall::Op::kSetProjection:
        bench.sql("UPDATE {named_projections} SET " + call.payload + " WHERE namespace='projections' AND key='" + ns +
                  "'");
        continue;
      case EntityCall::Op::kPutProjection: {
        const NamedProjectionWrite write{parse_json(call.payload).value().as_object(), 0, 0, 1, "x"};
        ASSERT_TRUE(store.run(store_op::ReplaceNamedProjection{"projections", ns, write}).has_value());
        continue;
      }
      case EntityCall::Op::kRecover:
      case EntityCall::Op::kRebuild:
        break;
    }
    const std::optional<NamedProjection> stored_before = projection();
    const std::string cursor_before = cursor_rows();
    bench.tick();
    const EntityRecoveryRequest recovery{ns, "consumer", "projections", ns, static_cast<std::uint64_t>(call.count),
                                         false};
    const EntityRebuildRequest rebuild{ns, "consumer", "projections", ns, false};
    const auto report = call.op == EntityCall::Op::kRecover ? store.run(store_op::RecoverEntityProjection{recovery})
                                                            : store.run(store_op::RebuildEntityProjection{rebuild});
    if (!call.error.empty() || call.payload_error) {
      ASSERT_FALSE(report.has_value());
      if (call.payload_error) {
        EXPECT_TRUE(report.error().is<DatabaseError::InvalidPayload>()) << report.error().display();
      } else {
        EXPECT_TRUE(report.error().is<DatabaseError::Store>()) << report.error().display();
        EXPECT_EQ(report.error().display(), call.error);
      }
      EXPECT_EQ(projection(), stored_before);
      EXPECT_EQ(cursor_rows(), cursor_before);
      continue;
    }
    ASSERT_TRUE(report.has_value()) << report.error().display();
    const EntityReportExpect& e = call.report;
    EXPECT_EQ(report->processed_count, e.processed);
    EXPECT_EQ(report->prior_cursor, e.prior);
    EXPECT_EQ(report->new_cursor, e.next);
    EXPECT_EQ(report->latest_authoritative_seq, e.latest);
    EXPECT_EQ(report->caught_up, e.caught_up);
    EXPECT_EQ(report->digest, entity_test_sha256_hex(report->canonical_payload));
    EXPECT_EQ(cursor(), e.next);
    const std::optional<NamedProjection> stored = projection();
    ASSERT_TRUE(stored.has_value());
    // The report describes the stored projection, written as its fold writes it.
    const EntityProjection folded = EntityProjection::from_payload(&stored->payload).value();
    EXPECT_EQ(folded.last_seq, e.next);
    EXPECT_EQ(report->canonical_payload, folded.canonical_payload());
    EXPECT_EQ(report->digest, folded.digest());
    EXPECT_EQ(JsonValue(stored->payload), JsonValue(folded.payload()));
    if (!e.writes) {
      EXPECT_EQ(stored, stored_before);
      EXPECT_EQ(cursor_rows(), cursor_before);
      continue;
    }
    EXPECT_EQ(stored->last_authoritative_seq, e.latest);
    EXPECT_EQ(stored->last_materialized_seq, e.next);
    EXPECT_EQ(stored->projection_schema_version, 1);
    EXPECT_EQ(stored->materialization_status, "ready");
    EXPECT_TRUE(cursor_rows().starts_with("1:" + std::to_string(e.next) + "@")) << cursor_rows();
  }
  const std::optional<NamedProjection> stored = projection();
  if (stored) {
    EXPECT_EQ(EntityProjection::from_payload(&stored->payload).value().entities.size(), c.entities);
  }
}

inline void run_entity_recovery_cases(EntityRecoveryBench& bench) {
  for (std::size_t i = 0; i < entity_recovery_cases().size(); ++i) {
    run_entity_recovery_case(bench, entity_recovery_cases()[i], i);
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_ENTITY_RECOVERY_TESTING_H_
