// The operation dispatch of the SQLite bridge: one operation of the SQLite
// store request protocol run on an open SqliteStore (or, as a batch item, on
// the batch's unit of work), its answer written as compact JSON text.
//
// ANSWERS (appended to `out` by the writer both database bridges share,
// store_answer_json.h; on failure `out` holds a partial text)
//   nothing                      null
//   integer, count               the number
//   boolean                      true / false
//   text                         the string (enqueue_index_job's job id)
//   none                         null (every get kind that finds nothing,
//                                read_recorded_runtime_state, a missing
//                                applied fingerprint)
//   record                       its JSON form (store/*_records.h,
//                                runtime records); a run and a run event
//                                with their stored texts parsed
//   list                         [records], [] for none
//   open_init                    {"initialized":true} (opening the store
//                                created or migrated the schema already)
//   batch                        [the items' answers], all or nothing
// A stored run or run event text that does not parse fails with
// InvalidPayload carrying the reader's message; outside a batch the write
// that stored it has committed already (append_server_run_event stores the
// event and then fails).
//
// BATCH: the items run in order on one SqliteStore::immediate_transaction
// (a savepoint inside an external transaction); the first failing item's
// error is the answer and no write of the batch stays. Accepted items are
// the kinds that write or draw a sequence, except the runtime transitions
// and the projection recovery and rebuild: 43 kinds. Every other kind
// (reads, open_init, close, the transaction kinds, a nested batch) fails
// with TransactionAborted "unsupported SQLite batch operation", and
// get_index_job_result with "get_index_job_result is not available inside a
// transaction", touching nothing. With `abort` set, a batch whose items all
// succeeded fails with "requested by SQLite JSON ABI abort flag".
//
// close and the three transaction kinds belong to the store cache
// (sqlite_store_cache.h) and never reach the dispatch; given one, it fails
// with TransactionAborted naming the kind.
//
// Thread-safety: reentrant; the store serialises what it must.
#ifndef MARNIVOLE_PYTHON_BRIDGE_SQLITE_OPERATION_JSON_H_
#define MARNIVOLE_PYTHON_BRIDGE_SQLITE_OPERATION_JSON_H_

#include <string>

#include "python/bridge/store_request.h"
#include "store-sqlite/core/store.h"
#include "store-sqlite/core/unit_of_work.h"

namespace marnivole {

// Runs one operation (taken over) on the store and appends its answer.
DatabaseResult<void> sqlite_store_operation_json(SqliteStore& store, SqliteStoreOperation&& operation,
                                                 std::string& out);

// Runs one batch item (taken over) on the batch's unit of work and appends
// its answer; refused kinds fail without touching the connection.
DatabaseResult<void> sqlite_batch_operation_json(SqliteUnitOfWork& uow, SqliteStoreOperation&& item,
                                                 std::string& out);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_SQLITE_OPERATION_JSON_H_
