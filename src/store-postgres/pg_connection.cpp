/*
 * Runs SQL over one libpq connection and decodes its binary results. PgParam holds a typed value,
 * exec() lays the parameters out for libpq and sends them, PgRows owns the PGresult, and the typed
 * reads of PgRow check a column before decoding it. Inside, failures travel as PgFailure; query(),
 * execute() and batch() turn them into DatabaseResult errors through backend(). The connection
 * remembers the process that opened it, whether the server announced its end, and where a
 * one-statement transaction stands: begin_one_statement(), then one exec(), then
 * end_one_statement().
 */
#include "store-postgres/pg_connection.h"

#include <libpq-fe.h>

#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <vector>

#include "json/error_text.h"
#include "store-postgres/dsn_secrets.h"

namespace marnivole {
namespace {

// Notices are not logged. A FATAL report that arrives while the connection
// is idle (the server ending the session) is remembered, so the reuse test
// refuses the connection even before the end of file arrives.
void on_notice(void* connection, const PGresult* notice) {
  // The nonlocalized severity is compared because the ordinary field is translated to the server's
  // message language, where "FATAL" might not match.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<PgConnection*>(connection)->mark_ending();
  }
}

// Fills from the last byte backwards, taking the lowest 8 bits each time, which gives PostgreSQL's
// binary byte order on any host: 258 with size 4 becomes 00 00 01 02.
void put_big_endian(unsigned char* out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_big_endian(const char* in, int size) {
  std::uint64_t value = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended, which would
  // overwrite the higher bytes already gathered.
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// An empty name means the type is not in this list; raw() then reports the OID number instead.
std::string_view type_name(unsigned oid) {
  switch (oid) {
    case pg_type::kBool:
      return "boolean";
    case pg_type::kInt8:
      return "bigint";
    case pg_type::kInt4:
      return "integer";
    case pg_type::kFloat8:
      return "double precision";
    case pg_type::kText:
      return "text";
    case pg_type::kVarchar:
      return "character varying";
    default:
      return {};
  }
}


std::string field(const PGresult* result, int code) {
  // libpq returns null for a field the report does not have, and a std::string must not be built
  // from null. The copy also outlives the PGresult.
  const char* value = PQresultErrorField(result, code);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// ---- PgParam ----

PgParam PgParam::text(std::string_view value) noexcept {
  PgParam p;
  p.type_ = pg_type::kText;
  p.text_ = value;
  return p;
}

PgParam PgParam::int8(std::int64_t value) noexcept {
  PgParam p;
  p.type_ = pg_type::kInt8;
  // The cast to unsigned keeps the two's complement bits, so -1 is sent as eight bytes of ff,
  // which is the binary form of bigint.
  put_big_endian(p.binary_, static_cast<std::uint64_t>(value), 8);
  p.binary_size_ = 8;
  return p;
}

PgParam PgParam::int4(std::int32_t value) noexcept {
  PgParam p;
  p.type_ = pg_type::kInt4;
  put_big_endian(p.binary_, static_cast<std::uint32_t>(value), 4);
  p.binary_size_ = 4;
  return p;
}

PgParam PgParam::boolean(bool value) noexcept {
  PgParam p;
  p.type_ = pg_type::kBool;
  p.binary_[0] = value ? 1 : 0;
  p.binary_size_ = 1;
  return p;
}

PgParam PgParam::null(unsigned type) noexcept {
  PgParam p;
  // A NULL still carries its type, so the server need not infer it in places such as
  // COALESCE($2,error_json).
  p.type_ = type;
  p.null_ = true;
  return p;
}

PgParam PgParam::optional_text(const std::optional<std::string>& value) noexcept {
  // Only an absent value becomes NULL; an empty string stays an empty text.
  return value ? text(*value) : null(pg_type::kText);
}

PgParam PgParam::optional_int8(const std::optional<std::int64_t>& value) noexcept {
  return value ? int8(*value) : null(pg_type::kInt8);
}

// ---- PgRow ----

bool PgRow::is_null(int column) const noexcept { return PQgetisnull(result_, row_, column) != 0; }

// The shared checks behind the typed reads. The type is tested before NULL, so a NULL in a column
// of the wrong type is refused too, and a wrong query shows up even when its data is empty. A size
// of -1 accepts any length. The returned view points into the PGresult and is valid only while the
// PgRows that owns it lives.
DatabaseResult<std::optional<std::string_view>> PgRow::raw(int column, std::initializer_list<unsigned> types,
                                                           std::string_view wanted, int size) const {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        backend(PgFailure::client(error_text("cannot read column {} as {}: {}", {column, wanted, reason}))));
  };
  if (column < 0 || column >= PQnfields(result_)) return fail("the result has no such column");
  const unsigned type = PQftype(result_, column);
  bool accepted = false;
  for (unsigned t : types) accepted = accepted || t == type;
  if (!accepted) {
    const std::string_view name = type_name(type);
    return fail(name.empty() ? error_text("the column has type OID {}", {type})
                             : error_text("the column has type {}", {name}));
  }
  // This must come before the length test: libpq reports length 0 for NULL, which would otherwise
  // be refused as a wrong size for a fixed-width type.
  if (PQgetisnull(result_, row_, column) != 0) return std::optional<std::string_view>();
  // Results of simple() arrive in text format. The characters of a number there would be decoded
  // as raw bytes, so such a column is refused.
  if (PQfformat(result_, column) != 1) return fail("the column is not in binary format");
  const int length = PQgetlength(result_, row_, column);
  // The decoders read a fixed number of bytes without looking at the length, so this test is what
  // keeps them within the value.
  if (size >= 0 && length != size) return fail(error_text("the value has {} bytes", {length}));
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(result_, row_, column), static_cast<std::size_t>(length)));
}

DatabaseResult<std::string_view> PgRow::required(int column, std::initializer_list<unsigned> types,
                                                 std::string_view wanted, int size) const {
  auto value = raw(column, types, wanted, size);
  if (!value) return std::unexpected(std::move(value.error()));
  // raw() reports NULL as an empty optional inside a successful result; a required read turns that
  // into an error.
  if (!*value) {
    return std::unexpected(
        backend(PgFailure::client(error_text("cannot read column {} as {}: the value is NULL", {column, wanted}))));
  }
  return **value;
}

namespace {

// The two types share one binary form, the bare characters, so a single read serves both.
constexpr std::initializer_list<unsigned> kTextTypes = {pg_type::kText, pg_type::kVarchar};

std::int64_t int8_of(std::string_view bytes) { return static_cast<std::int64_t>(get_big_endian(bytes.data(), 8)); }

std::int32_t int4_of(std::string_view bytes) {
  // Narrowing to 32 bits before the sign is applied restores negative numbers: ff ff ff fe is
  // 4294967294 unsigned and -2 as int32.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_big_endian(bytes.data(), 4)));
}

// The eight bytes are an IEEE 754 double, so the bits are reinterpreted and not converted as a
// number.
double float8_of(std::string_view bytes) { return std::bit_cast<double>(get_big_endian(bytes.data(), 8)); }

// A required read: convert(bytes).
template <class T, class Convert>
DatabaseResult<T> value_of(DatabaseResult<std::string_view> bytes, Convert convert) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return convert(*bytes);
}

// An optional read: nullopt for NULL, else convert(bytes).
template <class T, class Convert>
DatabaseResult<std::optional<T>> optional_of(DatabaseResult<std::optional<std::string_view>> bytes, Convert convert) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>();
  return std::optional<T>(convert(**bytes));
}

}  // namespace

DatabaseResult<std::string_view> PgRow::text(int column) const { return required(column, kTextTypes, "text", -1); }

DatabaseResult<std::optional<std::string_view>> PgRow::optional_text(int column) const {
  return raw(column, kTextTypes, "text", -1);
}

DatabaseResult<std::int64_t> PgRow::int8(int column) const {
  return value_of<std::int64_t>(required(column, {pg_type::kInt8}, "bigint", 8), int8_of);
}

DatabaseResult<std::optional<std::int64_t>> PgRow::optional_int8(int column) const {
  return optional_of<std::int64_t>(raw(column, {pg_type::kInt8}, "bigint", 8), int8_of);
}

DatabaseResult<std::int32_t> PgRow::int4(int column) const {
  return value_of<std::int32_t>(required(column, {pg_type::kInt4}, "integer", 4), int4_of);
}

DatabaseResult<std::optional<std::int32_t>> PgRow::optional_int4(int column) const {
  return optional_of<std::int32_t>(raw(column, {pg_type::kInt4}, "integer", 4), int4_of);
}

DatabaseResult<double> PgRow::float8(int column) const {
  return value_of<double>(required(column, {pg_type::kFloat8}, "double precision", 8), float8_of);
}

DatabaseResult<bool> PgRow::boolean(int column) const {
  // The size of 1 was checked by raw(), so b[0] exists.
  return value_of<bool>(required(column, {pg_type::kBool}, "boolean", 1), [](std::string_view b) { return b[0] != 0; });
}

// ---- PgRows ----

PgRows& PgRows::operator=(PgRows&& other) noexcept {
  // Without this test a self-assignment would clear the result and then keep the pointer to it.
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

PgRows::~PgRows() {
  if (result_ != nullptr) PQclear(result_);
}

// An object without a result counts as having no rows and no columns, so a default-constructed or
// moved-from PgRows can still be asked.
int PgRows::size() const noexcept { return result_ == nullptr ? 0 : PQntuples(result_); }

int PgRows::columns() const noexcept { return result_ == nullptr ? 0 : PQnfields(result_); }

std::uint64_t PgRows::affected() const noexcept {
  if (result_ == nullptr) return 0;
  // libpq gives the count as text, "3" after an UPDATE of three rows, and an empty text for
  // commands that have no count; the loop then does not run and the result is 0.
  const char* count = PQcmdTuples(result_);
  std::uint64_t value = 0;
  for (; *count >= '0' && *count <= '9'; ++count) value = value * 10 + static_cast<std::uint64_t>(*count - '0');
  return value;
}

std::string_view PgRows::command_status() const noexcept {
  // The view belongs to the PGresult and ends with it. commit() and pipelined_transaction() use it
  // to tell a real COMMIT from one answered with ROLLBACK.
  return result_ == nullptr ? std::string_view() : std::string_view(PQcmdStatus(result_));
}

// ---- PgConnection ----

PgOutcome<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& dsn) {
  // Null means that not even the connection object could be allocated. A connection that failed
  // still returns an object, which holds the error text and has to be freed with PQfinish.
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (conn == nullptr) return std::unexpected(PgFailure::connection("could not open a connection: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message is copied before PQfinish frees the buffer it stands in, and goes through
    // mask_dsn_secrets() before it is returned.
    std::string message = one_line(PQerrorMessage(conn));
    PQfinish(conn);
    return std::unexpected(PgFailure::connection(mask_dsn_secrets(message, dsn)));
  }
  std::unique_ptr<PgConnection> connection(new PgConnection(conn, getpid()));
  // The receiver keeps a raw pointer to the PgConnection. Moving the unique_ptr to the caller does
  // not move the object, so the pointer stays valid.
  PQsetNoticeReceiver(conn, on_notice, connection.get());
  return connection;
}

PgConnection::~PgConnection() {
  if (owned()) {
    PQfinish(conn_);
    return;
  }
  // In a forked child the connection (its socket and any TLS state) belongs
  // to the parent: PQfinish would send a terminate message on the parent's
  // session. The child closes only its own copy of the socket and leaves the
  // rest of the structure alone.
  const int socket = PQsocket(conn_);
  if (socket >= 0) close(socket);
}

// After a fork the child has another process id, so its copy of the object fails this test and
// must not talk on the shared socket.
bool PgConnection::owned() const noexcept { return owner_ == getpid(); }

int PgConnection::backend_pid() const noexcept { return PQbackendPID(conn_); }

// Looks for the best account of a failure: a server report, known by its SQLSTATE, then the text
// of the result, then that of the connection. A result without a SQLSTATE comes from libpq itself
// and is treated as a connection failure. The result may be null, and the message is never left
// empty in the connection branch.
PgFailure PgConnection::failure_of(const PGresult* result) const {
  if (result != nullptr) {
    std::string sqlstate = field(result, PG_DIAG_SQLSTATE);
    if (!sqlstate.empty()) {
      PgFailure failure;
      failure.kind = PgFailure::Kind::kServer;
      failure.sqlstate = std::move(sqlstate);
      failure.severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
      if (failure.severity.empty()) failure.severity = field(result, PG_DIAG_SEVERITY);
      failure.message = one_line(field(result, PG_DIAG_MESSAGE_PRIMARY));
      failure.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
      failure.hint = field(result, PG_DIAG_MESSAGE_HINT);
      return failure;
    }
    std::string message = one_line(PQresultErrorMessage(result));
    if (!message.empty()) return PgFailure::connection(std::move(message));
  }
  std::string message = one_line(PQerrorMessage(conn_));
  if (message.empty()) message = "the connection failed without a message";
  return PgFailure::connection(std::move(message));
}

// Runs one statement with its parameters and applies the row rule. Refusals come first, before
// anything is sent: a foreign process, a second statement in a one-statement transaction, a row
// rule there, and a NUL byte in a text. After that the statement goes out either alone or wrapped
// in the pipeline.
PgOutcome<PgRows> PgConnection::exec(SqlText sql, std::span<const PgParam> params, PgRowRule rule) {
  if (!owned()) return std::unexpected(PgFailure::connection("the connection belongs to another process"));
  if (one_statement_ == OneStatement::kDone) {
    return std::unexpected(PgFailure::client("a one-statement transaction cannot run a second statement"));
  }
  // The rule can be judged only once the rows are back, and in the pipeline COMMIT has already
  // been sent by then. A breach could no longer be undone, so the combination is refused up front.
  if (one_statement_ == OneStatement::kWaiting && rule != PgRowRule::kAny) {
    return std::unexpected(PgFailure::client("a one-statement transaction takes no statement with a row rule"));
  }
  const std::size_t count = params.size();
  // Up to 16 parameters are laid out on the stack without allocating; from 17 on, the four vectors
  // take over. The four pointers must be switched together, as libpq reads the arrays in parallel
  // by index.
  constexpr std::size_t kInline = 16;
  unsigned types_inline[kInline];
  const char* values_inline[kInline];
  int lengths_inline[kInline];
  int formats_inline[kInline];
  std::vector<unsigned> types_heap;
  std::vector<const char*> values_heap;
  std::vector<int> lengths_heap;
  std::vector<int> formats_heap;
  unsigned* types = types_inline;
  const char** values = values_inline;
  int* lengths = lengths_inline;
  int* formats = formats_inline;
  if (count > kInline) {
    types_heap.resize(count);
    values_heap.resize(count);
    lengths_heap.resize(count);
    formats_heap.resize(count);
    types = types_heap.data();
    values = values_heap.data();
    lengths = lengths_heap.data();
    formats = formats_heap.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const PgParam& p = params[i];
    types[i] = p.type();
    if (p.is_null()) {
      // A null value pointer is how libpq is told of an SQL NULL; length and format are then
      // ignored.
      values[i] = nullptr;
      lengths[i] = 0;
      formats[i] = 0;
    } else if (p.binary()) {
      values[i] = p.binary_data();
      lengths[i] = p.binary_size();
      formats[i] = 1;
    } else {
      const std::string_view text = p.text_value();
      // PostgreSQL text cannot hold a NUL byte. It is refused here with the position counted from
      // 1, so index 0 is reported as $1, as in the SQL.
      if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return std::unexpected(PgFailure::client(nul_text_parameter_refusal(i + 1)));
      }
      // libpq reads a text-format value up to its terminating NUL; sending
      // it in binary format passes the exact bytes (the TEXT binary form is
      // the raw UTF-8) without a copy.
      values[i] = text.data();
      lengths[i] = static_cast<int>(text.size());
      formats[i] = 1;
    }
  }
  PgRows rows;
  if (one_statement_ == OneStatement::kWaiting) {
    // Set before the pipeline runs, so a failed attempt counts as well: another statement is
    // refused, and end_one_statement() returns true and the caller knows something was tried.
    one_statement_ = OneStatement::kDone;
    auto piped = pipelined_transaction(sql, static_cast<int>(count), types, values, lengths, formats);
    if (!piped) return std::unexpected(std::move(piped.error()));
    rows = std::move(*piped);
  } else {
    // The final 1 asks for results in binary format, which the typed reads of PgRow require.
    rows = PgRows(PQexecParams(conn_, sql.c_str(), static_cast<int>(count), types, values, lengths, formats, 1));
  }
  const PGresult* result = rows.native();
  // libpq returns no result when it could not send or ran out of memory; failure_of() then takes
  // the text from the connection.
  const ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(failure_of(result));
  const int found = rows.size();
  // The statement has already run when the rows are counted. The error does not undo its effects;
  // that is left to the caller's transaction.
  if (rule == PgRowRule::kExactlyOne && found != 1) {
    return std::unexpected(
        PgFailure::client(error_text("query returned {} rows where exactly one was expected", {found})));
  }
  if (rule == PgRowRule::kAtMostOne && found > 1) {
    return std::unexpected(
        PgFailure::client(error_text("query returned {} rows where at most one was expected", {found})));
  }
  return rows;
}

// Uses the simple protocol: no parameters, but several statements separated by semicolons are
// allowed. PQexec returns the result of the last one it ran, in text format.
PgOutcome<PgRows> PgConnection::simple(const char* sql) {
  if (!owned()) return std::unexpected(PgFailure::connection("the connection belongs to another process"));
  PgRows rows(PQexec(conn_, sql));
  const PGresult* result = rows.native();
  const ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(failure_of(result));
  return rows;
}

PgOutcome<void> PgConnection::exec_batch(SqlText sql) {
  auto rows = simple(sql.c_str());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

DatabaseResult<PgRows> PgConnection::query(SqlText sql, std::initializer_list<PgParam> params) {
  // The span borrows the array of the initializer list, which lives until the end of the caller's
  // full expression and so through the whole call.
  return query(sql, std::span<const PgParam>(params.begin(), params.size()));
}

DatabaseResult<PgRows> PgConnection::query(SqlText sql, std::span<const PgParam> params) {
  auto rows = exec(sql, params, PgRowRule::kAny);
  if (!rows) return std::unexpected(backend(rows.error()));
  return std::move(*rows);
}

DatabaseResult<PgRows> PgConnection::query_one(SqlText sql, std::initializer_list<PgParam> params) {
  auto rows = exec(sql, std::span<const PgParam>(params.begin(), params.size()), PgRowRule::kExactlyOne);
  if (!rows) return std::unexpected(backend(rows.error()));
  return std::move(*rows);
}

// No match is a success with an empty PgRows, so the caller has to look at size() before reading
// row 0.
DatabaseResult<PgRows> PgConnection::query_opt(SqlText sql, std::initializer_list<PgParam> params) {
  auto rows = exec(sql, std::span<const PgParam>(params.begin(), params.size()), PgRowRule::kAtMostOne);
  if (!rows) return std::unexpected(backend(rows.error()));
  return std::move(*rows);
}

DatabaseResult<std::uint64_t> PgConnection::execute(SqlText sql, std::initializer_list<PgParam> params) {
  return execute(sql, std::span<const PgParam>(params.begin(), params.size()));
}

DatabaseResult<std::uint64_t> PgConnection::execute(SqlText sql, std::span<const PgParam> params) {
  auto rows = exec(sql, params, PgRowRule::kAny);
  if (!rows) return std::unexpected(backend(rows.error()));
  // The count is copied out here; the result itself is freed on return.
  return rows->affected();
}

DatabaseResult<void> PgConnection::batch(SqlText sql) {
  auto done = exec_batch(sql);
  if (!done) return std::unexpected(backend(done.error()));
  return {};
}

PgOutcome<void> PgConnection::begin() { return exec_batch("BEGIN"); }

// Nothing is sent yet. The next exec() sends BEGIN, its statement and COMMIT together.
void PgConnection::begin_one_statement() noexcept { one_statement_ = OneStatement::kWaiting; }

bool PgConnection::end_one_statement() noexcept {
  // False means that no statement reached the pipeline, so the server never saw a transaction.
  // Either way the connection returns to ordinary mode.
  const bool ran = one_statement_ == OneStatement::kDone;
  one_statement_ = OneStatement::kOff;
  return ran;
}

PgOutcome<PgRows> PgConnection::pipelined_transaction(SqlText sql, int count, const unsigned* types,
                                                      const char* const* values, const int* lengths,
                                                      const int* formats) {
  // BEGIN, the statement and COMMIT in one pipeline with one sync: one
  // round trip. Results come back in order; after a failure the server
  // skips what follows up to the sync (PGRES_PIPELINE_ABORTED), and an
  // explicit transaction that failed stays open in the failed state for
  // the caller's ROLLBACK.
  if (PQenterPipelineMode(conn_) != 1) return std::unexpected(failure_of(nullptr));
  const bool sent = PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
                    PQsendQueryParams(conn_, sql.c_str(), count, types, values, lengths, formats, 1) == 1 &&
                    PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
                    PQpipelineSync(conn_) == 1;
  if (!sent) {
    // The error text is fetched before leaving pipeline mode, because that call can put an error
    // of its own on the connection.
    auto failure = failure_of(nullptr);
    (void)PQexitPipelineMode(conn_);
    return std::unexpected(std::move(failure));
  }
  // Each command's result is followed by a null; the sync has its own.
  PgRows results[3];
  // The results are all collected before any is judged. Returning at the first failure would leave
  // results unread and the connection in pipeline mode, unusable for the next statement.
  for (PgRows& result : results) {
    result = PgRows(PQgetResult(conn_));
    while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
  }
  PgRows sync(PQgetResult(conn_));
  const bool synced = sync.native() != nullptr && PQresultStatus(sync.native()) == PGRES_PIPELINE_SYNC;
  // libpq refuses to leave pipeline mode while results are outstanding, so this has to follow the
  // sync.
  if (!synced || PQexitPipelineMode(conn_) != 1) return std::unexpected(failure_of(sync.native()));
  // Checked in the order sent, so the cause is found before its consequences: if the statement
  // breaks a constraint, its own error at index 1 is returned and not the aborted COMMIT at index
  // 2.
  for (PgRows& result : results) {
    const PGresult* native = result.native();
    const ExecStatusType status = native == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(native);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(failure_of(native));
  }
  if (results[2].command_status() == "ROLLBACK") {
    return std::unexpected(PgFailure::client("commit rolled back: the transaction had failed earlier"));
  }
  // Index 1 is the caller's statement, between BEGIN at 0 and COMMIT at 2.
  return std::move(results[1]);
}

PgOutcome<void> PgConnection::commit() {
  auto rows = simple("COMMIT");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A transaction that had already failed is ended by COMMIT all the same,
  // but the server answers ROLLBACK: nothing was committed.
  if (rows->command_status() == "ROLLBACK") {
    return std::unexpected(PgFailure::client("commit rolled back: the transaction had failed earlier"));
  }
  return {};
}

PgOutcome<void> PgConnection::rollback() { return exec_batch("ROLLBACK"); }

bool PgConnection::idle() const noexcept {
  // Reads only what libpq already knows locally, without a round trip, so a connection the server
  // has just closed can still look idle. reusable() looks at the socket for that reason.
  return owned() && !ending_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::in_transaction() const noexcept {
  if (!owned()) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  // A failed transaction counts as open too, since the server accepts no further work until it is
  // ended.
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool PgConnection::reusable() noexcept {
  // Input on an idle connection is the server's word that it is going away
  // (an error message, then end of file) or a status report; consume what
  // there is and look again, a few times at most.
  for (int round = 0; round < 4; ++round) {
    if (!idle()) return false;
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    // The timeout of 0 makes this a glance that does not wait.
    const int ready = poll(&pfd, 1, 0);
    // No input waiting is the normal case for a healthy idle connection.
    if (ready == 0) return true;
    if (ready < 0) return false;
    // A hang-up is not tested here; it goes on to PQconsumeInput, which meets the end of file and
    // returns 0.
    if ((pfd.revents & (POLLERR | POLLNVAL)) != 0) return false;
    if (PQconsumeInput(conn_) == 0) return false;
  }
  // Input was still arriving after four rounds, so the decision rests on the connection state
  // alone.
  return idle();
}

std::string nul_text_parameter_refusal(std::size_t position) {
  // ends_with_nul_text_parameter_refusal() recognises this exact wording, so the two must be
  // changed together.
  return error_text("text parameter ${} contains a NUL byte", {position});
}

// Matches from the end backwards, so any text may stand before the refusal. For "... text
// parameter $12 contains a NUL byte" the tail is removed, then the two digits, and what remains
// must end with the head. Nothing may follow the refusal.
bool ends_with_nul_text_parameter_refusal(std::string_view text) noexcept {
  constexpr std::string_view kHead = "text parameter $";
  constexpr std::string_view kTail = " contains a NUL byte";
  if (!text.ends_with(kTail)) return false;
  text.remove_suffix(kTail.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // At least one digit is required, so a "$" with no number after it does not match.
  if (digits == 0) return false;
  text.remove_suffix(digits);
  return text.ends_with(kHead);
}

}  // namespace marnivole
