// Records of the coalescing index-job queue: a stored job, a job to enqueue
// (with its coalesce key) and the accepted result of a job.
//
// Time fields are StoreTime: integer Unix seconds from the SQLite store,
// timestamp text from the PostgreSQL store.
//
// JSON forms (json_record.h), every key written, an absent value as null:
//   IndexJob                its 21 fields in declaration order ("namespace"
//                           for namespace_name)
//   AcceptedIndexJobResult  status result_json result_sha256 accepted_at
//
// Thread-safety: plain values; coalesce_key and truncate_error are pure.
#ifndef MARNIVOLE_STORE_INDEX_JOB_RECORDS_H_
#define MARNIVOLE_STORE_INDEX_JOB_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_record.h"
#include "store/store_time.h"

namespace marnivole {

// One job of the queue (keyed by job_id), 21 fields.
struct IndexJob {
  std::string job_id;
  std::string namespace_name;
  std::string entity_kind;
  std::string entity_id;
  std::string index_kind;
  std::string coalesce_key;
  std::string op;
  std::string status;  // "PENDING", "DOING", "DONE" or "FAILED"
  std::optional<StoreTime> lease_until;
  std::optional<StoreTime> next_run_at;
  std::int64_t max_retries = 10;
  std::int64_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> payload_json;
  StoreTime created_at;
  StoreTime updated_at;
  std::optional<std::string> claim_token;
  std::int64_t claim_attempts = 0;
  std::optional<std::string> accepted_result_json;
  std::optional<std::string> accepted_result_sha256;
  std::optional<StoreTime> accepted_at;

  friend bool operator==(const IndexJob&, const IndexJob&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<IndexJob>);

// A job to enqueue.
struct NewIndexJob {
  std::string job_id;
  std::string namespace_name;
  std::string entity_kind;
  std::string entity_id;
  std::string index_kind;
  std::string op;
  std::optional<std::string> payload_json;
  std::int64_t max_retries = 10;

  friend bool operator==(const NewIndexJob&, const NewIndexJob&) = default;
};

// The key under which pending jobs of one namespace coalesce:
// entity_kind ":" entity_id ":" index_kind, where inside each part every
// "\" and every ":" is preceded by a backslash. Escaping keeps distinct
// (kind, id, index) triples apart, e.g. (a, b:c, d) and (a:b, c, d); parts
// without either character give exactly the plain colon-joined text, so
// keys of ordinary jobs are unchanged.
std::string coalesce_key(const NewIndexJob& job);

// The most Unicode scalar values of an error text that a job stores.
inline constexpr std::size_t kIndexJobErrorLimit = 2000;

// The stored form of a job's error text: its first kIndexJobErrorLimit
// Unicode scalar values (a UTF-8 text is never cut inside a character);
// a shorter text comes back whole. A view into `text`.
std::string_view truncate_error(std::string_view text) noexcept;

// The outcome of offering a result for a job, and the stored accepted result.
struct AcceptedIndexJobResult {
  std::string status;  // "accepted", "existing" or "rejected"
  std::optional<std::string> result_json;
  std::optional<std::string> result_sha256;
  std::optional<StoreTime> accepted_at;

  friend bool operator==(const AcceptedIndexJobResult&, const AcceptedIndexJobResult&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<AcceptedIndexJobResult>);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_INDEX_JOB_RECORDS_H_
