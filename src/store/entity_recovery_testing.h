// The refused entity recoveries and rebuilds every database store answers
// alike, as one table each backend's test executable runs on its own store.
// Each case works in a namespace, consumer and projection key of its own and
// changes neither the stored projection nor the cursor. Header-only; for
// tests.
#ifndef MARNIVOLE_STORE_ENTITY_RECOVERY_TESTING_H_
#define MARNIVOLE_STORE_ENTITY_RECOVERY_TESTING_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_ENTITY_RECOVERY_TESTING_H_
