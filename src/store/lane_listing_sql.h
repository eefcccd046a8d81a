// The SQL both stores wrap around their lane listing (the statement of
// ListProjectedLaneMessages, which each store builds its own way) for the
// narrow lane reads of the service set:
//
//   lane_listing_order       the listing's order: created_at, seq,
//                            message_id, all three one way
//   narrow_to_lane_rows      ListLaneMessageRows: of the listing's rows
//                            (selecting kLaneMessageRowColumns), those
//                            equal on each given status, conversation and
//                            run, in the listing's order, at most `limit`
//   narrow_to_status_counts  CountLaneMessagesByStatus: the listing's rows
//                            (selecting status, available_at and the three
//                            order keys) counted by status, with the
//                            smallest available_at, the groups in the order
//                            of their first row (ROW_NUMBER over the
//                            listing's order, numbered over its rows only)
//
// Values are bound parameters; `limit` is the bound the store binds.
//
// Thread-safety: builds text only.
#ifndef MARNIVOLE_STORE_LANE_LISTING_SQL_H_
#define MARNIVOLE_STORE_LANE_LISTING_SQL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/dynamic_query.h"
#include "store/narrow_record_rows.h"
#include "store/store_operations.h"

namespace marnivole {

inline std::string_view lane_listing_order(const LaneMessageFilter& filter) {
  return filter.newest_first ? "created_at DESC,seq DESC,message_id DESC" : "created_at ASC,seq ASC,message_id ASC";
}

// The columns the listing must select for narrow_to_status_counts.
inline constexpr std::string_view kLaneStatusCountColumns = "status,available_at,created_at,seq,message_id";

template <char kMark>
void narrow_to_lane_rows(DynamicQuery<kMark>& query, const store_op::ListLaneMessageRows& op, std::int64_t limit) {
  query.replace_sql("SELECT " + std::string(kLaneMessageRowColumns) + " FROM (" + query.sql() + ") AS listed");
  const char* word = " WHERE ";
  const std::pair<const std::optional<std::string>*, const char*> kept[] = {
      {&op.status, "status="}, {&op.conversation_id, "conversation_id="}, {&op.run_id, "run_id="}};
  for (const auto& [value, column] : kept) {
    if (!*value) continue;
    query.append(word);
    query.append(column);
    query.param(**value);
    word = " AND ";
  }
  query.append(" ORDER BY ");
  query.append(lane_listing_order(op.listing));
  query.append(" LIMIT ");
  query.param(limit);
}

template <char kMark>
void narrow_to_status_counts(DynamicQuery<kMark>& query, const LaneMessageFilter& listing) {
  query.replace_sql("SELECT status,COUNT(*),MIN(available_at) FROM (SELECT status,available_at,ROW_NUMBER() OVER "
                    "(ORDER BY " + std::string(lane_listing_order(listing)) + ") AS place FROM (" + query.sql() +
                    ") AS listed) AS placed GROUP BY status ORDER BY MIN(place)");
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_LANE_LISTING_SQL_H_
