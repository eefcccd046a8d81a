// Server runs on PostgreSQL: one row of server_runs per workflow run.
//
// Statements run on the connection given: server_run() and server_runs() on
// any connection (a transaction, or a pooled connection in autocommit mode),
// create and update on an open transaction, never committed here.
//
//   server_run        the run by id, absent when there is no row
//   create            INSERT of a new run: no assistant turn, flag 0, no
//                     result, error, start or finish; created_at_ms =
//                     updated_at_ms = the process clock (Unix ms). No
//                     conflict clause: a taken run_id fails as Backend.
//   update            status, assistant turn, result, error, start and
//                     finish replaced as a whole (an absent value writes
//                     NULL); cancel_requested only when given (1 or 0);
//                     updated_at_ms = now. A run id without a row changes
//                     nothing and succeeds. A result_json or error_json that
//                     is not one JSON value is refused with InvalidPayload
//                     before any statement.
//   server_runs       runs equal to each given filter (status, workflow_id,
//                     conversation_id), ORDER BY created_at_ms DESC, run_id
//                     DESC, at most `limit` (above the BIGINT range: no
//                     bound)
//   server_run_statuses
//                     run_id and status of the unfiltered server_runs
//
// server_run_from_row() reads the 14 columns of kServerRunColumns by
// position; cancel_requested (INTEGER) is true for any value but 0.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_SERVER_RUNS_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_SERVER_RUNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/narrow_records.h"
#include "store/run_records.h"

namespace marnivole {

inline constexpr std::string_view kServerRunColumns =
    "run_id,conversation_id,workflow_id,user_id,user_turn_node_id,assistant_turn_node_id,status,cancel_requested,"
    "result_json,error_json,created_at_ms,updated_at_ms,started_at_ms,finished_at_ms";

DatabaseResult<ServerRun> server_run_from_row(const PgRow& row);

DatabaseResult<std::optional<ServerRun>> server_run(PgConnection& client, const Tables& tables,
                                                    std::string_view run_id);

DatabaseResult<void> create_server_run(PgConnection& tx, const Tables& tables, const ServerRunCreate& run,
                                       PgSend send = PgSend::kNow);

// The answer: the updated_at_ms written.
DatabaseResult<std::int64_t> update_server_run(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                               const ServerRunUpdate& update);

DatabaseResult<std::vector<ServerRunStatus>> server_run_statuses(PgConnection& client, const Tables& tables,
                                                                 std::uint64_t limit);

DatabaseResult<std::vector<ServerRun>> server_runs(PgConnection& client, const Tables& tables,
                                                   const std::optional<std::string>& status,
                                                   const std::optional<std::string>& workflow_id,
                                                   const std::optional<std::string>& conversation_id,
                                                   std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_SERVER_RUNS_H_
