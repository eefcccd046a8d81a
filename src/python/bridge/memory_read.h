// Request handling of the memory read protocol (`store_memory_read_json`):
// read a store snapshot and one read operation, build a fresh in-memory
// store from the snapshot, answer the operation as compact JSON text.
//
// One call, in order (the first failure is the answer):
//   1. parse the text as one JSON value
//        -> "MARNIVOLE_STORE_INVALID_JSON", "invalid JSON: {reader error}"
//   2. read a StoreRequest from the value (memory_read_request.h)
//        -> "MARNIVOLE_STORE_INVALID_PAYLOAD", "invalid store payload: {error}"
//   3. upsert the snapshot's records one by one, then restore its events and
//      cursors, then its projections
//        -> "MARNIVOLE_STORE_INVALID_PAYLOAD", the StoreError text
//   4. run the operation
//        -> "MARNIVOLE_STORE_OPERATION_FAILED", the StoreError text
//   5. write the answer as compact JSON text.
// Answers: graph_record -> record or null; graph_records -> array of
// records; vector_query -> array of {"record", "distance"}, nearest first;
// replay_events -> array of events; replay_cursor -> {"namespace",
// "consumer", "last_seq"}; latest_event_seq -> integer; named_projection ->
// projection or null; named_projections -> array in key order. Records,
// events and projections are written by their JSON descriptions (the store's
// record headers), straight into the answer text while the store visits
// them: nothing is copied out of the store and no JSON tree is built.
//
// The compact writer cannot fail, so "MARNIVOLE_STORE_OPERATION_INVALID"
// ("cannot encode result: {}") is never produced here.
//
// The store lives only for the call: nothing survives it and two calls share
// nothing. The computation never waits, so it runs to completion on the
// calling thread.
//
// Thread-safety: reentrant.
#ifndef MARNIVOLE_PYTHON_BRIDGE_MEMORY_READ_H_
#define MARNIVOLE_PYTHON_BRIDGE_MEMORY_READ_H_

#include <expected>
#include <string>
#include <string_view>

#include "python/bridge/memory_read_request.h"
#include "python/bridge/store_failure.h"

namespace marnivole {

// Steps 1 to 5 on the request text.
std::expected<std::string, StoreFailure> store_memory_read_json(std::string_view payload_json);

// Steps 3 to 5 on a request already read; takes it over.
std::expected<std::string, StoreFailure> store_memory_read_json_impl(StoreRequest request);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_MEMORY_READ_H_
