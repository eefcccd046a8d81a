#include "store-sqlite/runs/server_run_events.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "store-sqlite/core/error.h"
#include "store-sqlite/core/query.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/runs/payload_field_sql.h"
#include "store-sqlite/runs/server_runs.h"
#include "store/json_text_check.h"
#include "store/narrow_record_rows.h"
#include "store/row_reader.h"
#include "store/server_run_event_row.h"

namespace marnivole {
namespace {

// A read handle on the payload texts of server_run_events, moved from row
// to row; opened on a row while a statement over the table steps, it reads
// that statement's snapshot.
class PayloadBlob {
 public:
  explicit PayloadBlob(SqliteConnection& conn) noexcept : conn_(conn) {}
  PayloadBlob(const PayloadBlob&) = delete;
  PayloadBlob& operator=(const PayloadBlob&) = delete;
  ~PayloadBlob() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }

  // Moves to the payload of event `seq`: its size in bytes (from the row's
  // header; nothing of the text is read).
  DatabaseResult<std::uint64_t> open(std::int64_t seq) {
    const int rc = blob_ == nullptr
                       ? sqlite3_blob_open(conn_.handle(), "main", "server_run_events", "payload_json", seq, 0, &blob_)
                       : sqlite3_blob_reopen(blob_, seq);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_connection_error(conn_.handle()));
    return static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_));
  }
  // The whole payload the handle is on, into `out`.
  DatabaseResult<void> read(std::string& out) {
    const int size = sqlite3_blob_bytes(blob_);
    int rc = SQLITE_OK;
    // (g++ 12 passes the grown capacity as the callback's second argument.)
    out.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t) {
      rc = sqlite3_blob_read(blob_, data, size, 0);
      return rc == SQLITE_OK ? static_cast<std::size_t>(size) : 0;
    });
    if (rc != SQLITE_OK) return std::unexpected(sqlite_connection_error(conn_.handle()));
    return {};
  }

 private:
  SqliteConnection& conn_;
  sqlite3_blob* blob_ = nullptr;
};

}  // namespace

DatabaseResult<ServerRunEvent> append_server_run_event(SqliteConnection& conn, const StoreClock& clock,
                                                       std::string_view run_id, std::string_view event_type,
                                                       std::string payload_json) {
  if (auto valid = require_json_text(payload_json, DatabaseBackend::kSqlite); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return insert_server_run_event(conn, clock, run_id, event_type, std::move(payload_json));
}

DatabaseResult<ServerRunEvent> insert_server_run_event(SqliteConnection& conn, const StoreClock& clock,
                                                       std::string_view run_id, std::string_view event_type,
                                                       std::string payload_json) {
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  auto seq = conn.query_int64(
      "INSERT INTO server_run_events(run_id, event_type, payload_json, created_at_ms) VALUES (?1, ?2, ?3, ?4) "
      "RETURNING seq",
      run_id, event_type, payload_json, *now);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (!*seq) return std::unexpected(sqlite_engine_error(std::string(kQueryReturnedNoRows)));
  return ServerRunEvent{**seq, std::string(run_id), std::string(event_type), std::move(payload_json), *now};
}

DatabaseResult<std::int64_t> latest_server_run_event_seq(SqliteConnection& conn, std::string_view run_id) {
  return conn.query_required_int64("SELECT COALESCE(MAX(seq), 0) FROM server_run_events WHERE run_id = ?1", run_id);
}

// A payload stored as text is read through a blob handle, straight from the
// database pages into the event's text: read as a column, SQLite first
// makes its own copy of a text that spans overflow pages, so a large
// payload was held twice while it was read. The statement asks only the
// payload's type of the row (typeof() reads no content); a payload of
// another type (never written by this store) fails the read as a column of
// the wrong type does.
DatabaseResult<std::vector<ServerRunEvent>> list_server_run_events(SqliteConnection& conn, std::string_view run_id,
                                                                   std::int64_t after_seq, std::uint64_t limit,
                                                                   std::uint64_t max_bytes, std::int64_t up_to_seq,
                                                                   std::uint64_t max_event_bytes) {
  auto stmt = conn.prepare(
      "SELECT seq, run_id, event_type, CASE WHEN typeof(payload_json) = 'text' THEN NULL ELSE payload_json END "
      "AS payload_json, "
      "created_at_ms FROM server_run_events WHERE run_id = ?1 AND seq > ?2 AND seq <= ?4 ORDER BY seq ASC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id, after_seq, sqlite_limit(limit), up_to_seq); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  PayloadBlob blob(conn);
  // The rows are stepped one by one, so the bytes bound stops the read
  // itself: no row after it is read, and no payload over max_event_bytes is
  // read at all. (SQLite commits events in seq order, so a reader bounded by
  // a measured seq never meets a larger payload than it measured; the check
  // keeps the contract all the same.)
  std::vector<ServerRunEvent> events;
  std::uint64_t bytes = 0;
  while (bytes < std::max<std::uint64_t>(max_bytes, 1)) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Every text payload is left out (NULL) and read through the blob
    // handle; any other type fails the read here.
    bool left_out = false;
    auto event = read_server_run_event(*stmt, left_out);
    if (!event) return std::unexpected(std::move(event.error()));
    auto size = blob.open(event->seq);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size > max_event_bytes) break;
    if (auto read_payload = blob.read(event->payload_json); !read_payload) {
      return std::unexpected(std::move(read_payload.error()));
    }
    bytes += event->payload_json.size();
    events.push_back(std::move(*event));
  }
  return events;
}

// The seqs from the index, each payload's size from its row's header
// through a blob handle (SQLite before 3.43 has no octet_length, and
// length() of a text reads the text): no payload is read. A read of fields
// holds every payload of its type whole, one at a time (below).
DatabaseResult<ServerRunEventMeasure> measure_server_run_events(SqliteConnection& conn,
                                                               const store_op::MeasureServerRunEvents& op) {
  auto stmt = conn.prepare(
      "SELECT seq, ?4 IS NULL OR event_type = ?4 FROM server_run_events WHERE run_id = ?1 AND seq > ?2 ORDER BY seq "
      "ASC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.run_id, op.after_seq, sqlite_limit(op.limit), op.event_type); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  ServerRunEventMeasure measure;
  PayloadBlob blob(conn);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto seq = stmt->int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto read = stmt->int64(1);
    if (!read) return std::unexpected(std::move(read.error()));
    ++measure.events;
    measure.last_seq = *seq;
    if (*read == 0) continue;
    auto bytes = blob.open(*seq);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    measure.largest_payload_bytes = std::max(measure.largest_payload_bytes, *bytes);
    measure.payload_bytes += *bytes;
  }
  measure.largest_whole_payload_bytes = measure.largest_payload_bytes;
  measure.whole_payload_bytes = measure.payload_bytes;
  return measure;
}

DatabaseResult<ServerRunEvent> SqliteUnitOfWork::run(const store_op::AppendServerRunEvent& op) {
  return append_server_run_event(conn_, clock_, op.run_id, op.event_type, op.payload_json);
}

DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListServerRunEvents& op) {
  return list_server_run_events(conn_, op.run_id, op.after_seq, op.limit);
}

DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListServerRunEventBatch& op) {
  return list_server_run_events(conn_, op.run_id, op.after_seq, op.limit, op.max_bytes, op.up_to_seq,
                                op.max_event_bytes);
}

DatabaseResult<ServerRunEventMeasure> SqliteUnitOfWork::run(const store_op::MeasureServerRunEvents& op) {
  return measure_server_run_events(conn_, op);
}

// The payloads are read in place (SQLite hands the row's text as it holds
// it), only those of the type asked for, and only their fields are built
// (payload_text_field_values): reading them with SQLite's JSON functions
// would parse each payload again per field and keep a parse of it besides
// the text, for nothing saved, as no payload leaves the process. So one
// payload's text is held at a time, whole (measure_server_run_events says
// so); as in list_server_run_events, a reader bounded by a measured seq
// meets no payload larger than it measured.
DatabaseResult<std::vector<RunEventFields>> SqliteUnitOfWork::run(const store_op::ListServerRunEventFieldBatch& op) {
  if (!payload_field_keys_plain(op.fields)) {
    return std::unexpected(sqlite_engine_error(std::string(kPayloadFieldKeysNotPlain)));
  }
  auto stmt = conn_.prepare(
      "SELECT seq,run_id,event_type,created_at_ms,CASE WHEN event_type=?4 THEN payload_json END FROM "
      "server_run_events WHERE run_id=?1 AND seq>?2 AND seq<=?5 ORDER BY seq ASC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.run_id, op.after_seq, sqlite_limit(op.limit), op.event_type, op.up_to_seq);
      !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<RunEventFields> events;
  std::uint64_t bytes = 0;
  while (bytes < std::max<std::uint64_t>(op.max_bytes, 1)) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    RunEventFields event;
    std::optional<std::string_view> payload;
    RowReader read(*stmt);
    read.int64(event.seq);
    read.text(event.run_id);
    read.text(event.event_type);
    read.int64(event.created_at_ms);
    read.optional_text(payload);
    if (read.failed()) return std::unexpected(read.take_error());
    if (payload) {
      if (payload->size() > op.max_event_bytes) break;
      bytes += payload->size();
      event.values = payload_text_field_values(*payload, op.fields);
    }
    events.push_back(std::move(event));
  }
  return events;
}

// One statement per run: SQLite has no round trip to save, and the cached
// statement seeks the (run_id, seq) index directly. One statement for all
// runs measured slower here: its ORDER BY sorts every row it answers.
//
// With `last`, the runs are walked from the end: the seqs of each run's
// first events tell how much of the run is still wanted (its tail), and
// only those tails are read whole.
DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListFirstServerRunEvents& op) {
  std::vector<ServerRunEvent> events;
  auto add = [&](std::string_view run_id, std::int64_t after_seq, std::uint64_t limit) -> DatabaseResult<void> {
    auto some = list_server_run_events(conn_, run_id, after_seq, limit);
    if (!some) return std::unexpected(std::move(some.error()));
    events.insert(events.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
    return {};
  };
  if (!op.last) {
    for (const std::string& run_id : op.run_ids) {
      if (auto added = add(run_id, 0, op.limit); !added) return std::unexpected(std::move(added.error()));
    }
    return events;
  }
  struct Tail {
    const std::string* run_id;
    std::int64_t after_seq;
    std::uint64_t count;
  };
  std::vector<Tail> tails;
  std::uint64_t wanted = *op.last;
  for (auto run_id = op.run_ids.rbegin(); run_id != op.run_ids.rend() && wanted > 0; ++run_id) {
    auto stmt = conn_.prepare(
        "SELECT seq FROM server_run_events WHERE run_id = ?1 AND seq > 0 ORDER BY seq ASC LIMIT ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(*run_id, sqlite_limit(op.limit)); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    auto seqs = collect_rows(*stmt, [](const SqliteStatement& row) { return row.int64(0); });
    if (!seqs) return std::unexpected(std::move(seqs.error()));
    const std::uint64_t count = std::min<std::uint64_t>(wanted, seqs->size());
    if (count == 0) continue;
    tails.push_back(Tail{&*run_id, count == seqs->size() ? 0 : (*seqs)[seqs->size() - count - 1], count});
    wanted -= count;
  }
  for (auto tail = tails.rbegin(); tail != tails.rend(); ++tail) {
    if (auto added = add(*tail->run_id, tail->after_seq, tail->count); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return events;
}

DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::CountFirstServerRunEvents& op) {
  if (op.event_types.empty() || op.limit == 0) return 0;
  std::string sql =
      "SELECT COUNT(*) FROM (SELECT event_type FROM server_run_events WHERE run_id = ?1 AND seq > 0 ORDER BY seq ASC "
      "LIMIT ?2) WHERE event_type IN (";
  for (std::size_t i = 0; i < op.event_types.size(); ++i) sql += (i == 0 ? "?" : ",?") + std::to_string(i + 3);
  sql += ")";
  std::uint64_t count = 0;
  for (const std::string& run_id : op.run_ids) {
    SqliteQuery query(sql);
    query.bind(run_id);
    query.bind(sqlite_limit(op.limit));
    for (const std::string& type : op.event_types) query.bind(type);
    auto stmt = query.prepare(conn_);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto counted = first_row(*stmt, [](const SqliteStatement& row) { return row.int64(0); });
    if (!counted) return std::unexpected(std::move(counted.error()));
    count += static_cast<std::uint64_t>(counted->value_or(0));
  }
  return count;
}

// Walks the runs from the end, each statement answering the run's wanted
// events newest first (the payloads read only for them), then turns the
// whole list around.
DatabaseResult<std::vector<RunEventFields>> SqliteUnitOfWork::run(const store_op::ListFirstServerRunEventFields& op) {
  if (!payload_field_keys_plain(op.fields)) {
    return std::unexpected(sqlite_engine_error(std::string(kPayloadFieldKeysNotPlain)));
  }
  std::vector<RunEventFields> events;
  std::uint64_t wanted = op.last;
  for (auto run_id = op.run_ids.rbegin(); run_id != op.run_ids.rend() && wanted > 0; ++run_id) {
    SqliteQuery query("SELECT e.seq,e.run_id,e.event_type,e.created_at_ms");
    append_payload_field_columns(query, "e.payload_json", op.fields);
    query.append(
        " FROM server_run_events e WHERE e.seq IN (SELECT seq FROM (SELECT seq,event_type FROM server_run_events "
        "WHERE run_id=");
    query.param(*run_id);
    query.append(" AND seq>0 ORDER BY seq ASC LIMIT ");
    query.param(sqlite_limit(op.limit));
    query.append(") WHERE event_type=");
    query.param(op.event_type);
    query.append(" ORDER BY seq DESC LIMIT ");
    query.param(sqlite_limit(wanted));
    query.append(") ORDER BY e.seq DESC");
    auto stmt = query.prepare(conn_);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto some = collect_rows(*stmt, [&](const SqliteStatement& row) { return read_run_event_fields(row, op.fields); });
    if (!some) return std::unexpected(std::move(some.error()));
    wanted -= std::min<std::uint64_t>(wanted, some->size());
    events.insert(events.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
  }
  std::reverse(events.begin(), events.end());
  return events;
}

}  // namespace marnivole
