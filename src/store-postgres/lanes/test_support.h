// Test support for the lane operations: a fixture over a store on a random
// schema with direct reads and writes of the lane table through the test's
// own connection (to set up states no operation makes, such as a lease ending
// exactly at NOW()), and the bench the shared lane cases run on. Messages are
// built by testing::lane_test_message. Included by tests only.
#ifndef MARNIVOLE_STORE_POSTGRES_LANES_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_POSTGRES_LANES_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/lanes/messages.h"
#include "store-postgres/core/test_support.h"
#include "store/lane_message_testing.h"
#include "store/run_control_testing.h"
#include "json/json_record.h"

namespace marnivole {

// Messages print as their JSON form in test failures.
inline void PrintTo(const ProjectedLaneMessage& message, std::ostream* out) { *out << record_to_text(message); }

}  // namespace marnivole

namespace marnivole::pg_testing {

// The shared lane cases on a test schema: statements and claims through the
// admin connection, times of the server's NOW().
class PostgresLaneBench final : public testing::LaneBench {
 public:
  using Table = std::function<std::string(std::string_view)>;
  PostgresLaneBench(PostgresStore& store, PgConnection& admin, Table table)
      : store_(store), admin_(admin), table_(std::move(table)) {}
  DatabaseStore& store() override { return store_; }
  void sql(std::string_view statement) override { must(admin_, testing::spell_tables(statement, table_)); }
  void claim(std::string_view message_id, std::string_view worker, testing::TestLease lease) override {
    const char* until = lease == testing::TestLease::kLive     ? "NOW()+interval '1 hour'"
                        : lease == testing::TestLease::kRanOut ? "NOW()-interval '1 second'"
                                                               : "NULL";
    must(admin_,
         "UPDATE " + table_("projected_lane_messages") + " SET status='claimed', claimed_by=$2, lease_until=" +
             until + " WHERE message_id=$1",
         {PgParam::text(message_id), PgParam::text(worker)});
  }
  void due_later(std::string_view message_id) override {
    must(admin_,
         "UPDATE " + table_("projected_lane_messages") +
             " SET available_at=EXTRACT(EPOCH FROM NOW())::BIGINT+3600 WHERE message_id=$1",
         {PgParam::text(message_id)});
  }
  bool lease_in_store_form(const StoreTime& lease) override { return lease.if_text() != nullptr; }

 private:
  PostgresStore& store_;
  PgConnection& admin_;
  Table table_;
};

class LaneTest : public PgStoreTest {
 protected:
  // The bench of the shared lane cases on this test's schema.
  PostgresLaneBench bench() {
    return PostgresLaneBench(store(), admin(), [this](std::string_view name) { return table(name); });
  }

  void project(const NewProjectedLaneMessage& m) {
    auto done = store().run(store_op::ProjectLaneMessage{.message = m});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  // The stored message; a default one (with a failure) when it is missing.
  ProjectedLaneMessage get(std::string_view id) {
    auto found = store().run(store_op::GetProjectedLaneMessage{.message_id = std::string(id)});
    if (!found || !*found) {
      ADD_FAILURE() << "message " << id << ": " << (found ? "missing" : found.error().display());
      return {};
    }
    return std::move(**found);
  }

  // Runs "UPDATE lane table SET {assignments} WHERE message_id=$1".
  void set(std::string_view id, std::string_view assignments) {
    must(admin(),
         "UPDATE " + table("projected_lane_messages") + " SET " + std::string(assignments) + " WHERE message_id=$1",
         {PgParam::text(id)});
  }

  // The Unix second of NOW() on tx, as the claim computes it.
  static std::int64_t now_second(PgConnection& tx) {
    return scalar(tx, "SELECT EXTRACT(EPOCH FROM NOW())::BIGINT");
  }

  static std::vector<std::string> ids(const std::vector<ProjectedLaneMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.message_id);
    return out;
  }

  static std::vector<std::string> ids(const DatabaseResult<std::vector<ProjectedLaneMessage>>& messages) {
    EXPECT_TRUE(messages.has_value()) << messages.error().display();
    return messages ? ids(*messages) : std::vector<std::string>{"<error>"};
  }
};

}  // namespace marnivole::pg_testing

#endif  // MARNIVOLE_STORE_POSTGRES_LANES_TEST_SUPPORT_H_
