// Lane messages on PostgreSQL: projecting a message into its inbox and
// conversation, clearing a namespace, and the two reads (one message by id,
// the filtered listing). The statements run on the connection given: an open
// transaction for the writes (never committed here), any connection for the
// reads. The shared operations (store_operations.h) are PostgresUnitOfWork
// run() overrides over these functions.
//
// Projection (the caller's transaction):
//   1. An empty namespace is refused with EmptyNamespace before anything is
//      sent; no other field is tested.
//   2. The advisory locks of class 31 on "lane-inbox\x1f{ns}\x1f{inbox}",
//      then of class 32 on "lane-conversation\x1f{ns}\x1f{conversation}",
//      always in this order. They last until the transaction ends, so
//      projections into one inbox or conversation run one after another and
//      see each other's rows.
//   3. One INSERT ... SELECT (16 parameters) computes everything from the
//      table as it stood before the statement:
//        seq                 1 + the inbox's highest (1 for a new inbox)
//        conversation_seq    1 + the conversation's highest
//        prev_message_id     the inbox's newest message (highest seq, then
//                            created_at), NULL for a new inbox
//        inbox/conversation  the new message's own id
//          tail ids
//        claim, next link    NULL; retry_count 0
//        purpose             "user_visible" when empty
//      ON CONFLICT(message_id) DO NOTHING: a message id already stored (in
//      any namespace) leaves the table as it is and succeeds.
//   No other row is touched; the previous newest message keeps its links.
//
// Clearing deletes every message of one namespace (whatever its status) and
// answers the count; the namespace is not tested.
//
// Listing: the conditions of LaneMessageFilter (each absent one filters
// nothing; reply_to_message_id is never applied), ordered by created_at,
// seq, message_id, all ascending or all descending (newest_first), at most
// `limit` rows (a limit above the largest BIGINT lists without bound). The
// statement has 14 parameters; a run condition, which the shared listing
// operation carries besides the filter, adds a 15th and applies before the
// limit. On a transaction the listing sees that transaction's own writes.
// The narrow rows and the status counts of the service set
// (PostgresUnitOfWork) run that listing, of only the columns they need,
// inside the SQL of store/lane_listing_sql.h.
//
// A page of one run's open messages (ListOpenLaneMessagesPage): the run's
// open messages of the inbox in lane order, message_id under the "C"
// collation (byte order), from the previous page's place on; the statement
// states the open condition of idx_lane_messages_open_run and starts its
// walk at that place's seq. CountOpenRunLaneMessages counts the same
// messages on the same index.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_LANES_MESSAGES_H_
#define MARNIVOLE_STORE_POSTGRES_LANES_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/query.h"
#include "store-postgres/core/tables.h"
#include "store/run_records.h"
#include "store/store_operations.h"

namespace marnivole {

// With PgSend::kWithNext the insert goes out with the next statement, behind
// its locks (PgConnection::defer).
DatabaseResult<void> project_lane_message(PgConnection& tx, const Tables& tables,
                                          const NewProjectedLaneMessage& message, PgSend send = PgSend::kNow);

DatabaseResult<std::uint64_t> clear_projected_lane_messages(PgConnection& tx, const Tables& tables,
                                                            std::string_view namespace_name);

DatabaseResult<std::optional<ProjectedLaneMessage>> get_projected_lane_message(PgConnection& client,
                                                                                const Tables& tables,
                                                                                std::string_view message_id);

// The condition of one run's messages as idx_lane_messages_open_run finds
// them, $placeholder being the run id: its indexed prefix, then the whole id.
std::string lane_run_condition(std::size_t placeholder);

PgQuery open_run_lane_page_query(const Tables& tables, const store_op::ListOpenLaneMessagesPage& page);
PgQuery open_run_lane_count_query(const Tables& tables, const store_op::CountOpenRunLaneMessages& op);
DatabaseResult<std::vector<ProjectedLaneMessage>> list_open_lane_messages_page(
    PgConnection& client, const Tables& tables, const store_op::ListOpenLaneMessagesPage& page);
DatabaseResult<std::uint64_t> count_open_run_lane_messages(PgConnection& client, const Tables& tables,
                                                           const store_op::CountOpenRunLaneMessages& op);

// The listing; run_id, when given, keeps only that run's messages.
DatabaseResult<std::vector<ProjectedLaneMessage>> list_projected_lane_messages(
    PgConnection& client, const Tables& tables, const LaneMessageFilter& filter,
    const std::optional<std::string>& run_id = std::nullopt);

// The messages of one namespace and inbox whose status is one of
// `statuses`, counted up to `limit` without reading them, in one statement
// (idx_lane_messages_claim covers the conditions: one index range per
// status; a count of pending or claimed messages only can also walk
// idx_lane_messages_open).
DatabaseResult<std::uint64_t> count_projected_lane_messages(PgConnection& client, const Tables& tables,
                                                           std::string_view namespace_name,
                                                           std::string_view inbox_id,
                                                           const std::vector<std::string>& statuses,
                                                           std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_LANES_MESSAGES_H_
