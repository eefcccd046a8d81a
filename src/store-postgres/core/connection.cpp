#include "store-postgres/core/connection.h"

#include <libpq-fe.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "json/error_text.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace {

// Notices are not logged. A FATAL report that arrives while the connection
// is idle (the server ending the session) is remembered, so the reuse test
// refuses the connection even before the end of file arrives.
void on_notice(void* connection, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<PgConnection*>(connection)->mark_ending();
  }
}

void put_big_endian(unsigned char* out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_big_endian(const char* in, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

std::string_view type_name(unsigned oid) {
  switch (oid) {
    case pg_type::kBool:
      return "boolean";
    case pg_type::kBytea:
      return "bytea";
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
  const char* value = PQresultErrorField(result, code);
  return value == nullptr ? std::string() : std::string(value);
}

// The refusal of text parameter `position` (from 1) that a text value
// cannot hold, if it is one.
std::optional<PgFailure> refused_text_parameter(std::string_view text, std::size_t position) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return PgFailure::nul_text(position);
  if (!is_valid_utf8(text)) return PgFailure::invalid_text(position);
  return std::nullopt;
}

// A statement's parameters in libpq's arrays: inline for the usual few, on
// the heap past that. Texts are referred to, not copied.
class ParamArrays {
 public:
  ParamArrays() = default;
  ParamArrays(const ParamArrays&) = delete;
  ParamArrays& operator=(const ParamArrays&) = delete;

  // Fills the arrays from `params`; a text parameter that a text value
  // cannot hold is refused (refused_text_parameter).
  std::optional<PgFailure> fill(std::span<const PgParam> params) {
    const std::size_t count = params.size();
    if (count > kInline) {
      types_heap_.resize(count);
      values_heap_.resize(count);
      lengths_heap_.resize(count);
      formats_heap_.resize(count);
      types_ = types_heap_.data();
      values_ = values_heap_.data();
      lengths_ = lengths_heap_.data();
      formats_ = formats_heap_.data();
    }
    count_ = static_cast<int>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const PgParam& p = params[i];
      types_[i] = p.type();
      if (p.is_null()) {
        values_[i] = nullptr;
        lengths_[i] = 0;
        formats_[i] = 0;
      } else if (p.binary()) {
        values_[i] = p.binary_data();
        lengths_[i] = p.binary_size();
        formats_[i] = 1;
      } else {
        const std::string_view text = p.text_value();
        if (std::optional<PgFailure> refused = refused_text_parameter(text, i + 1)) return refused;
        // libpq reads a text-format value up to its terminating NUL; sending
        // it in binary format passes the exact bytes (the TEXT binary form is
        // the raw UTF-8) without a copy.
        values_[i] = text.data();
        lengths_[i] = static_cast<int>(text.size());
        formats_[i] = 1;
      }
    }
    return std::nullopt;
  }

  int count() const noexcept { return count_; }
  const unsigned* types() const noexcept { return types_; }
  const char* const* values() const noexcept { return values_; }
  const int* lengths() const noexcept { return lengths_; }
  const int* formats() const noexcept { return formats_; }

 private:
  static constexpr std::size_t kInline = 16;
  unsigned types_inline_[kInline] = {};
  const char* values_inline_[kInline] = {};
  int lengths_inline_[kInline] = {};
  int formats_inline_[kInline] = {};
  std::vector<unsigned> types_heap_;
  std::vector<const char*> values_heap_;
  std::vector<int> lengths_heap_;
  std::vector<int> formats_heap_;
  int count_ = 0;
  unsigned* types_ = types_inline_;
  const char** values_ = values_inline_;
  int* lengths_ = lengths_inline_;
  int* formats_ = formats_inline_;
};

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
  p.type_ = type;
  p.null_ = true;
  return p;
}

PgParam PgParam::optional_text(const std::optional<std::string>& value) noexcept {
  return value ? text(*value) : null(pg_type::kText);
}

PgParam PgParam::optional_int8(const std::optional<std::int64_t>& value) noexcept {
  return value ? int8(*value) : null(pg_type::kInt8);
}

// ---- PgRow ----

bool PgRow::is_null(int column) const noexcept { return PQgetisnull(result_, row_, column) != 0; }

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
  if (PQgetisnull(result_, row_, column) != 0) return std::optional<std::string_view>();
  if (PQfformat(result_, column) != 1) return fail("the column is not in binary format");
  const int length = PQgetlength(result_, row_, column);
  if (size >= 0 && length != size) return fail(error_text("the value has {} bytes", {length}));
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(result_, row_, column), static_cast<std::size_t>(length)));
}

DatabaseResult<std::string_view> PgRow::required(int column, std::initializer_list<unsigned> types,
                                                 std::string_view wanted, int size) const {
  auto value = raw(column, types, wanted, size);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    return std::unexpected(
        backend(PgFailure::client(error_text("cannot read column {} as {}: the value is NULL", {column, wanted}))));
  }
  return **value;
}

namespace {

constexpr std::initializer_list<unsigned> kTextTypes = {pg_type::kText, pg_type::kVarchar};

std::int64_t int8_of(std::string_view bytes) { return static_cast<std::int64_t>(get_big_endian(bytes.data(), 8)); }

std::int32_t int4_of(std::string_view bytes) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_big_endian(bytes.data(), 4)));
}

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
  return value_of<bool>(required(column, {pg_type::kBool}, "boolean", 1), [](std::string_view b) { return b[0] != 0; });
}

DatabaseResult<std::string_view> PgRow::bytes(int column) const {
  return required(column, {pg_type::kBytea}, "bytea", -1);
}

// ---- PgRows ----

PgRows& PgRows::operator=(PgRows&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

PgRows::~PgRows() {
  if (result_ != nullptr) PQclear(result_);
}

int PgRows::size() const noexcept { return result_ == nullptr ? 0 : PQntuples(result_); }

int PgRows::columns() const noexcept { return result_ == nullptr ? 0 : PQnfields(result_); }

std::uint64_t PgRows::affected() const noexcept {
  if (result_ == nullptr) return 0;
  const char* count = PQcmdTuples(result_);
  std::uint64_t value = 0;
  for (; *count >= '0' && *count <= '9'; ++count) value = value * 10 + static_cast<std::uint64_t>(*count - '0');
  return value;
}

std::string_view PgRows::command_status() const noexcept {
  return result_ == nullptr ? std::string_view() : std::string_view(PQcmdStatus(result_));
}

// ---- PgConnection ----

PgOutcome<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& dsn, const PgConnectWatch& watch,
                                                            std::size_t statement_capacity) {
  PgOutcome<PgConnHandle> conn = connect_attempt(dsn, watch);
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::unique_ptr<PgConnection> connection(new PgConnection(conn->release(), getpid(), statement_capacity));
  PQsetNoticeReceiver(connection->native(), on_notice, connection.get());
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

bool PgConnection::owned() const noexcept { return owner_ == getpid(); }

int PgConnection::backend_pid() const noexcept { return PQbackendPID(conn_); }

int PgConnection::server_version() const noexcept { return PQserverVersion(conn_); }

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

PgOutcome<PgRows> PgConnection::exec(SqlText sql, std::span<const PgParam> params, PgRowRule rule) {
  if (!owned()) return std::unexpected(PgFailure::connection("the connection belongs to another process"));
  if (one_statement_ == OneStatement::kDone) {
    return std::unexpected(PgFailure::client("a one-statement transaction cannot run a second statement"));
  }
  if (one_statement_ == OneStatement::kWaiting && rule != PgRowRule::kAny) {
    return std::unexpected(PgFailure::client("a one-statement transaction takes no statement with a row rule"));
  }
  ParamArrays arrays;
  if (std::optional<PgFailure> refused = arrays.fill(params)) return std::unexpected(std::move(*refused));
  const bool one = one_statement_ == OneStatement::kWaiting;
  if (one) one_statement_ = OneStatement::kDone;
  const Call call{sql.c_str(), arrays.count(), arrays.types(), arrays.values(), arrays.lengths(), arrays.formats(),
                  PgStatementCache::key_of(sql.c_str(), std::span<const unsigned>(arrays.types(), params.size()))};
  auto ran = run(call, one);
  if (!ran) return std::unexpected(std::move(ran.error()));
  PgRows rows = std::move(*ran);
  const int found = rows.size();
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

PgOutcome<PgRows> PgConnection::simple(const char* sql) {
  if (!owned()) return std::unexpected(PgFailure::connection("the connection belongs to another process"));
  PgRows rows(PQexec(conn_, sql));
  const PGresult* result = rows.native();
  const ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(failure_of(result));
  return rows;
}

PgOutcome<void> PgConnection::defer(SqlText sql, std::span<const PgParam> params) {
  if (!owned()) return std::unexpected(PgFailure::connection("the connection belongs to another process"));
  if (one_statement_ != OneStatement::kOff || !in_transaction()) {
    auto rows = exec(sql, params, PgRowRule::kAny);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return {};
  }
  Deferred statement;
  statement.sql = sql.c_str();
  statement.types.reserve(params.size());
  statement.values.reserve(params.size());
  statement.nulls.reserve(params.size());
  statement.formats.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const PgParam& p = params[i];
    statement.types.push_back(p.type());
    statement.nulls.push_back(p.is_null() ? 1 : 0);
    statement.formats.push_back(p.is_null() ? 0 : 1);
    if (p.is_null()) {
      statement.values.emplace_back();
    } else if (p.binary()) {
      statement.values.emplace_back(p.binary_data(), static_cast<std::size_t>(p.binary_size()));
    } else {
      const std::string_view text = p.text_value();
      if (std::optional<PgFailure> refused = refused_text_parameter(text, i + 1)) {
        return std::unexpected(std::move(*refused));
      }
      statement.values.emplace_back(text);  // the TEXT binary form is the raw UTF-8
    }
  }
  statement.key = PgStatementCache::key_of(statement.sql, statement.types);
  deferred_.push_back(std::move(statement));
  return {};
}

DatabaseResult<void> PgConnection::deferred(SqlText sql, std::initializer_list<PgParam> params) {
  auto done = defer(sql, std::span<const PgParam>(params.begin(), params.size()));
  if (!done) return std::unexpected(backend(done.error()));
  return {};
}

PgOutcome<void> PgConnection::exec_batch(SqlText sql) {
  if (!deferred_.empty()) {
    if (auto flushed = flush_deferred(); !flushed) return flushed;
  }
  auto rows = simple(sql.c_str());
  // A batch is the schema's DDL (or anything else): the tables the cached
  // statements were prepared against may have changed shape.
  drop_statements();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

DatabaseResult<PgRows> PgConnection::query(SqlText sql, std::initializer_list<PgParam> params) {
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
  return rows->affected();
}

DatabaseResult<void> PgConnection::batch(SqlText sql) {
  auto done = exec_batch(sql);
  if (!done) return std::unexpected(backend(done.error()));
  return {};
}

namespace {

bool succeeded(const PGresult* result) {
  const ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

// Queues a statement without parameters on a connection in pipeline mode.
bool queue_plain_statement(PGconn* conn, const char* text) {
  return PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
}

// The next command's result in a pipeline: each is followed by a null (a
// sync has its own result, read apart).
PgRows next_pipeline_result(PGconn* conn) {
  PgRows result(PQgetResult(conn));
  while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
  return result;
}

// Reads a sync's result into `sync`; true when it is one.
bool read_pipeline_sync(PGconn* conn, PgRows& sync) {
  sync = PgRows(PQgetResult(conn));
  return sync.native() != nullptr && PQresultStatus(sync.native()) == PGRES_PIPELINE_SYNC;
}

}  // namespace

bool PgConnection::holds_lock(std::string_view key, std::int64_t lock_class) const noexcept {
  for (const auto& [held_key, held_class] : held_locks_) {
    if (held_class == lock_class && held_key == key) return true;
  }
  return false;
}

void PgConnection::note_lock(std::string_view key, std::int64_t lock_class) {
  if (!holds_lock(key, lock_class)) held_locks_.emplace_back(key, lock_class);
}

PgOutcome<void> PgConnection::begin() {
  deferred_.clear();
  held_locks_.clear();
  savepoints_.clear();
  const std::vector<std::string> closes = owned() ? due_closes() : std::vector<std::string>();
  if (closes.empty()) {
    auto rows = simple("BEGIN");
    if (!rows) return std::unexpected(std::move(rows.error()));
  } else {
    // The closes still due go out with the BEGIN (one round trip), so that
    // the transaction's statements can be prepared again at once.
    if (PQenterPipelineMode(conn_) != 1) return std::unexpected(failure_of(nullptr));
    if (!queue_closes(closes) || !queue_plain_statement(conn_, "BEGIN") || PQpipelineSync(conn_) != 1) {
      (void)PQexitPipelineMode(conn_);
      return std::unexpected(failure_of(nullptr));
    }
    PgFailure broken;
    if (!read_closes(closes.size(), broken)) {
      (void)PQexitPipelineMode(conn_);
      return std::unexpected(std::move(broken));
    }
    PgRows begun = next_pipeline_result(conn_);
    PgRows sync;
    if (!read_pipeline_sync(conn_, sync) || PQexitPipelineMode(conn_) != 1) {
      return std::unexpected(failure_of(sync.native()));
    }
    if (!succeeded(begun.native())) return std::unexpected(failure_of(begun.native()));
  }
  transaction_fresh_ = true;
  return {};
}

void PgConnection::begin_one_statement() noexcept { one_statement_ = OneStatement::kWaiting; }

bool PgConnection::end_one_statement() noexcept {
  const bool ran = one_statement_ == OneStatement::kDone;
  one_statement_ = OneStatement::kOff;
  return ran;
}

// ---- prepared statements ----

std::vector<std::string> PgConnection::due_closes() const {
  std::vector<std::string> texts;
  if (close_all_) {
    texts.emplace_back("DEALLOCATE ALL");
  } else {
    for (const std::string& closing : statements_.closing()) texts.push_back("DEALLOCATE " + closing);
  }
  return texts;
}

bool PgConnection::queue_closes(const std::vector<std::string>& closes) {
  // Each with its own sync: a name the server no longer knows fails only
  // its own close.
  for (const std::string& text : closes) {
    if (!queue_plain_statement(conn_, text.c_str()) || PQpipelineSync(conn_) != 1) return false;
  }
  return true;
}

bool PgConnection::read_closes(std::size_t count, PgFailure& failure) {
  bool all_closed = true;
  for (std::size_t i = 0; i < count; ++i) {
    all_closed = succeeded(next_pipeline_result(conn_).native()) && all_closed;
    PgRows sync;
    if (!read_pipeline_sync(conn_, sync)) {
      failure = failure_of(sync.native());
      return false;
    }
  }
  // A close that failed names a statement the server had already let go.
  statements_.clear_closing();
  if (close_all_ && all_closed) {
    close_all_ = false;
    server_holds_statements_ = false;
  }
  return true;
}

bool PgConnection::queue_deferred(std::vector<DeferredSend>& plan) {
  plan.clear();
  plan.reserve(deferred_.size());
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const Deferred& statement : deferred_) {
    DeferredSend send;
    if (const std::string* cached = statements_.find(statement.key); cached != nullptr) {
      send.name = *cached;
      send.cached = true;
    } else {
      // The same statement twice in one pipeline is prepared once.
      for (std::size_t i = 0; i < plan.size() && send.name.empty(); ++i) {
        if (plan[i].prepare && deferred_[i].key == statement.key) send.name = plan[i].name;
      }
      // Deferred statements run inside a transaction, where the closes
      // still due cannot go out: while the server may hold statements the
      // cache forgot, they run unnamed (as run() does).
      if (send.name.empty() && !close_all_) {
        send.name = statements_.next_name();
        send.prepare = true;
      }
    }
    const std::size_t count = statement.types.size();
    values.resize(count);
    lengths.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = statement.nulls[i] != 0 ? nullptr : statement.values[i].data();
      lengths[i] = static_cast<int>(statement.values[i].size());
    }
    const int n = static_cast<int>(count);
    bool ok = true;
    if (send.prepare) ok = PQsendPrepare(conn_, send.name.c_str(), statement.sql.c_str(), n, statement.types.data()) != 0;
    if (send.name.empty()) {
      ok = ok && PQsendQueryParams(conn_, statement.sql.c_str(), n, statement.types.data(), values.data(),
                                   lengths.data(), statement.formats.data(), 1) == 1;
    } else {
      ok = ok && PQsendQueryPrepared(conn_, send.name.c_str(), n, values.data(), lengths.data(),
                                     statement.formats.data(), 1) == 1;
    }
    plan.push_back(std::move(send));
    if (!ok) return false;
  }
  return true;
}

std::optional<std::pair<PgFailure, std::string>> PgConnection::read_deferred(const std::vector<DeferredSend>& plan) {
  // After a failure the server skipped the rest (PGRES_PIPELINE_ABORTED):
  // the first failure is the one reported.
  std::optional<std::pair<PgFailure, std::string>> failure;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const DeferredSend& send = plan[i];
    if (send.prepare) {
      PgRows prepared = next_pipeline_result(conn_);
      if (succeeded(prepared.native())) {
        statements_.add(deferred_[i].key, send.name);
        server_holds_statements_ = true;
      } else if (!failure) {
        failure.emplace(failure_of(prepared.native()), std::string());
      }
    }
    PgRows ran = next_pipeline_result(conn_);
    if (!failure && !succeeded(ran.native())) {
      failure.emplace(failure_of(ran.native()), send.cached ? deferred_[i].key : std::string());
    }
  }
  return failure;
}

bool PgConnection::forget_stale(const PgFailure& failure, const std::string& cached_key) {
  if (cached_key.empty() || failure.kind != PgFailure::Kind::kServer) return false;
  if (failure.sqlstate == "26000") {
    // The server lost the statement: most likely all of them.
    drop_statements();
    return true;
  }
  if (failure.sqlstate == "0A000") {
    // The cached plan's result type changed under DDL.
    statements_.forget(cached_key);
    return true;
  }
  return false;
}

PgConnection::Sent PgConnection::send_pipeline(const Call& call, bool closes, const char* prepare, const char* name,
                                               bool transaction) {
  // Closes first, each with its own sync; then [BEGIN] the deferred
  // statements [prepare] the execution [COMMIT] and one sync: one round
  // trip in all. Results come back in order; after a failure the server
  // skips what follows up to the sync (PGRES_PIPELINE_ABORTED), and an
  // explicit transaction that failed stays open in the failed state for
  // the caller's ROLLBACK.
  Sent sent;
  const std::vector<std::string> close_texts = closes ? due_closes() : std::vector<std::string>();
  if (PQenterPipelineMode(conn_) != 1) {
    sent.rows = std::unexpected(failure_of(nullptr));
    return sent;
  }
  std::vector<DeferredSend> plan;
  bool ok = queue_closes(close_texts);
  if (transaction) ok = ok && queue_plain_statement(conn_, "BEGIN");
  ok = ok && queue_deferred(plan);
  if (prepare != nullptr) ok = ok && PQsendPrepare(conn_, prepare, call.sql, call.count, call.types) != 0;
  if (name != nullptr) {
    ok = ok && PQsendQueryPrepared(conn_, name, call.count, call.values, call.lengths, call.formats, 1) == 1;
  } else {
    ok = ok && PQsendQueryParams(conn_, call.sql, call.count, call.types, call.values, call.lengths, call.formats,
                                 1) == 1;
  }
  if (transaction) ok = ok && queue_plain_statement(conn_, "COMMIT");
  ok = ok && PQpipelineSync(conn_) == 1;
  if (!ok) {
    sent.rows = std::unexpected(failure_of(nullptr));
    (void)PQexitPipelineMode(conn_);
    return sent;
  }
  if (closes) {
    PgFailure broken;
    if (!read_closes(close_texts.size(), broken)) {
      sent.rows = std::unexpected(std::move(broken));
      (void)PQexitPipelineMode(conn_);
      return sent;
    }
  }
  PgRows begun;
  PgRows prepared;
  if (transaction) begun = next_pipeline_result(conn_);
  auto deferred_failure = read_deferred(plan);
  if (prepare != nullptr) prepared = next_pipeline_result(conn_);
  PgRows executed = next_pipeline_result(conn_);
  PgRows committed;
  if (transaction) committed = next_pipeline_result(conn_);
  PgRows sync;
  if (!read_pipeline_sync(conn_, sync) || PQexitPipelineMode(conn_) != 1) {
    sent.rows = std::unexpected(failure_of(sync.native()));
    return sent;
  }
  sent.prepared = prepare != nullptr && succeeded(prepared.native());
  if (deferred_failure) {
    sent.rows = std::unexpected(std::move(deferred_failure->first));
    sent.cached_key = std::move(deferred_failure->second);
    return sent;
  }
  for (PgRows* step : {&begun, &prepared, &executed, &committed}) {
    if (step == &begun && !transaction) continue;
    if (step == &prepared && prepare == nullptr) continue;
    if (step == &committed && !transaction) continue;
    if (!succeeded(step->native())) {
      sent.rows = std::unexpected(failure_of(step->native()));
      // Run by a name the cache held.
      if (step == &executed && name != nullptr && prepare == nullptr) sent.cached_key = call.key;
      return sent;
    }
  }
  if (transaction && committed.command_status() == "ROLLBACK") {
    sent.rows = std::unexpected(PgFailure::client("commit rolled back: the transaction had failed earlier"));
    return sent;
  }
  sent.rows = std::move(executed);
  return sent;
}

namespace {

// The bytes of a statement's parameters, and of the largest row of a
// result: what libpq's buffers had to hold at once.
std::size_t parameter_bytes(int count, const int* lengths) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += static_cast<std::size_t>(std::max(lengths[i], 0));
  return bytes;
}

std::size_t largest_row_bytes(const PGresult* result) {
  if (result == nullptr) return 0;
  // A result held in less than the bound has no row as large: the rows are
  // only looked at when the whole result might hold one.
  if (PQresultMemorySize(result) < PgConnection::kKeptMessageBytes) return 0;
  std::size_t largest = 0;
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  for (int row = 0; row < rows; ++row) {
    std::size_t bytes = 0;
    for (int column = 0; column < columns; ++column) bytes += static_cast<std::size_t>(PQgetlength(result, row, column));
    largest = std::max(largest, bytes);
  }
  return largest;
}

}  // namespace

PgOutcome<PgRows> PgConnection::run(const Call& call, bool one_statement) {
  // Once one message passed the bound the connection is not kept: nothing
  // more to measure.
  if (largest_message_ >= kKeptMessageBytes) return run_statement(call, one_statement);
  std::size_t sent_bytes = parameter_bytes(call.count, call.lengths);
  for (const Deferred& statement : deferred_) {
    for (const std::string& value : statement.values) sent_bytes += value.size();
  }
  largest_message_ = std::max(largest_message_, sent_bytes);
  PgOutcome<PgRows> rows = run_statement(call, one_statement);
  if (rows) largest_message_ = std::max(largest_message_, largest_row_bytes(rows->native()));
  return rows;
}

DatabaseResult<void> PgConnection::query_rows(SqlText sql, std::span<const PgParam> params,
                                              FunctionRef<DatabaseResult<void>(const PgRow&)> row) {
  if (!owned()) return std::unexpected(backend(PgFailure::connection("the connection belongs to another process")));
  if (one_statement_ != OneStatement::kOff) {
    return std::unexpected(backend(PgFailure::client("a one-statement transaction takes no query read row by row")));
  }
  ParamArrays arrays;
  if (std::optional<PgFailure> refused = arrays.fill(params)) return std::unexpected(backend(*refused));
  if (!deferred_.empty()) {
    if (auto flushed = flush_deferred(); !flushed) return std::unexpected(backend(flushed.error()));
  }
  transaction_fresh_ = false;
  largest_message_ = std::max(largest_message_, parameter_bytes(arrays.count(), arrays.lengths()));
  if (PQsendQueryParams(conn_, sql.c_str(), arrays.count(), arrays.types(), arrays.values(), arrays.lengths(),
                        arrays.formats(), 1) != 1) {
    return std::unexpected(backend(failure_of(nullptr)));
  }
  // Should single-row mode be refused, the rows come in one result all the
  // same, and are handed over from it.
  (void)PQsetSingleRowMode(conn_);
  std::optional<DatabaseError> failure;
  while (PGresult* next = PQgetResult(conn_)) {
    PgRows result(next);
    if (failure) continue;
    const ExecStatusType status = PQresultStatus(next);
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      failure = backend(failure_of(next));
      continue;
    }
    largest_message_ = std::max(largest_message_, largest_row_bytes(next));
    for (int i = 0; i < result.size() && !failure; ++i) {
      if (auto handed = row(result.row(i)); !handed) failure = std::move(handed.error());
    }
    if (status != PGRES_SINGLE_TUPLE) note_command(result.command_status());
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

PgOutcome<PgRows> PgConnection::run_statement(const Call& call, bool one_statement) {
  const bool in_explicit_transaction = !one_statement && in_transaction();
  const bool first_in_transaction = std::exchange(transaction_fresh_, false);
  auto checked = [&](PgRows rows) -> PgOutcome<PgRows> {
    if (!succeeded(rows.native())) return std::unexpected(failure_of(rows.native()));
    return rows;
  };
  for (int attempt = 0;; ++attempt) {
    const bool idle_before = !in_explicit_transaction && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    const std::string* cached = statements_.find(call.key);
    PgOutcome<PgRows> rows;
    // The failed statement's key when it ran by a name the cache held.
    std::string cached_key;
    // Deferred statements go out first, in the same pipeline.
    const bool with_deferred = !deferred_.empty();
    if (cached != nullptr) {
      if (one_statement || with_deferred) {
        Sent sent = send_pipeline(call, false, nullptr, cached->c_str(), one_statement);
        rows = std::move(sent.rows);
        cached_key = std::move(sent.cached_key);
      } else {
        rows = checked(
            PgRows(PQexecPrepared(conn_, cached->c_str(), call.count, call.values, call.lengths, call.formats, 1)));
        if (!rows) cached_key = call.key;
      }
    } else if (close_all_ && !idle_before) {
      // The server may hold statements the cache forgot, and they can be
      // closed only outside a transaction: run this one unnamed meanwhile.
      if (one_statement || with_deferred) {
        Sent sent = send_pipeline(call, false, nullptr, nullptr, one_statement);
        rows = std::move(sent.rows);
        cached_key = std::move(sent.cached_key);
      } else {
        rows = checked(PgRows(
            PQexecParams(conn_, call.sql, call.count, call.types, call.values, call.lengths, call.formats, 1)));
      }
    } else {
      if (idle_before) statements_.make_room();
      std::string name = statements_.next_name();
      Sent sent = send_pipeline(call, idle_before, name.c_str(), name.c_str(), one_statement);
      if (sent.prepared) {
        statements_.add(call.key, std::move(name));
        server_holds_statements_ = true;
      }
      rows = std::move(sent.rows);
      cached_key = std::move(sent.cached_key);
    }
    if (rows) {
      if (with_deferred) sent_deferred();
      note_command(rows->command_status());
      return rows;
    }
    // The deferred statements are kept only for a run again (below).
    auto failed = [&]() -> PgOutcome<PgRows> {
      if (with_deferred) sent_deferred();
      return std::move(rows);
    };
    if (!forget_stale(rows.error(), cached_key) || attempt > 0) return failed();
    if (in_explicit_transaction) {
      // Only the first statement of a transaction can run again: nothing
      // ran before it (but the deferred statements, which go out again with
      // it), so the transaction begins again in the same state.
      if (!first_in_transaction || !simple("ROLLBACK") || !simple("BEGIN")) return failed();
      continue;
    }
    // The one-statement transaction failed before anything ran: roll it
    // back and run the statement again.
    if (one_statement && in_transaction() && !simple("ROLLBACK")) return rows;
  }
}

void PgConnection::note_command(std::string_view status) noexcept {
  if (status == "DEALLOCATE ALL" || status == "DISCARD ALL") {
    // The server holds no prepared statement now.
    statements_.clear();
    close_all_ = false;
    server_holds_statements_ = false;
    return;
  }
  if (status.starts_with("DEALLOCATE") || status.starts_with("CREATE ") || status.starts_with("ALTER ") ||
      status.starts_with("DROP ")) {
    drop_statements();
  }
}

void PgConnection::drop_statements() noexcept {
  statements_.clear();
  if (server_holds_statements_) close_all_ = true;
}

void PgConnection::follow_schema_epoch(std::uint64_t epoch) noexcept {
  if (epoch == schema_epoch_) return;
  schema_epoch_ = epoch;
  drop_statements();
}

PgConnection::Sent PgConnection::send_deferred_alone(bool then_commit) {
  Sent sent;
  if (PQenterPipelineMode(conn_) != 1) {
    sent.rows = std::unexpected(failure_of(nullptr));
    return sent;
  }
  std::vector<DeferredSend> plan;
  bool ok = queue_deferred(plan);
  if (then_commit) ok = ok && queue_plain_statement(conn_, "COMMIT");
  ok = ok && PQpipelineSync(conn_) == 1;
  if (!ok) {
    (void)PQexitPipelineMode(conn_);
    sent.rows = std::unexpected(failure_of(nullptr));
    return sent;
  }
  auto failure = read_deferred(plan);
  PgRows committed;
  if (then_commit) committed = next_pipeline_result(conn_);
  PgRows sync;
  if (!read_pipeline_sync(conn_, sync) || PQexitPipelineMode(conn_) != 1) {
    sent.rows = std::unexpected(failure_of(sync.native()));
    return sent;
  }
  if (failure) {
    sent.rows = std::unexpected(std::move(failure->first));
    sent.cached_key = std::move(failure->second);
    return sent;
  }
  if (then_commit) {
    if (!succeeded(committed.native())) {
      sent.rows = std::unexpected(failure_of(committed.native()));
      return sent;
    }
    if (committed.command_status() == "ROLLBACK") {
      sent.rows = std::unexpected(PgFailure::client("commit rolled back: the transaction had failed earlier"));
      return sent;
    }
  }
  sent.rows = PgRows();
  return sent;
}

PgOutcome<void> PgConnection::flush_deferred(bool then_commit) {
  const bool first_in_transaction = std::exchange(transaction_fresh_, false);
  for (int attempt = 0;; ++attempt) {
    Sent sent = send_deferred_alone(then_commit);
    if (sent.rows) {
      sent_deferred();
      return {};
    }
    // A cached name the server let go: as in run(), the statements run
    // again when nothing else ran in the transaction before them.
    const bool stale = forget_stale(sent.rows.error(), sent.cached_key);
    if (stale && attempt == 0 && first_in_transaction && simple("ROLLBACK") && simple("BEGIN")) continue;
    sent_deferred();
    return std::unexpected(std::move(sent.rows.error()));
  }
}

PgOutcome<void> PgConnection::commit() {
  held_locks_.clear();
  savepoints_.clear();
  if (!deferred_.empty()) {
    // Nothing went out after them: they go with the COMMIT, in one round
    // trip. When one fails the server skips the COMMIT, and the transaction,
    // failed, is ended here.
    auto committed = flush_deferred(/*then_commit=*/true);
    if (!committed && in_transaction()) (void)simple("ROLLBACK");
    return committed;
  }
  auto rows = simple("COMMIT");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A transaction that had already failed is ended by COMMIT all the same,
  // but the server answers ROLLBACK: nothing was committed.
  if (rows->command_status() == "ROLLBACK") {
    return std::unexpected(PgFailure::client("commit rolled back: the transaction had failed earlier"));
  }
  return {};
}

PgOutcome<void> PgConnection::rollback() {
  deferred_.clear();
  held_locks_.clear();
  savepoints_.clear();
  auto rows = simple("ROLLBACK");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// ---- savepoints ----

namespace {

constexpr const char* kSavepointSql = "SAVEPOINT marnivole_step";
constexpr const char* kReleaseSavepointSql = "RELEASE SAVEPOINT marnivole_step";
constexpr const char* kRollbackToSavepointSql =
    "ROLLBACK TO SAVEPOINT marnivole_step;RELEASE SAVEPOINT marnivole_step";

}  // namespace

void PgConnection::sent_deferred() noexcept {
  deferred_.clear();
  ++deferred_sends_;
}

void PgConnection::savepoint() {
  savepoints_.push_back(SavepointMark{deferred_.size(), held_locks_.size(), deferred_sends_});
  (void)defer(kSavepointSql, {});
}

void PgConnection::release_savepoint() {
  if (savepoints_.empty()) return;
  savepoints_.pop_back();
  (void)defer(kReleaseSavepointSql, {});
}

PgOutcome<void> PgConnection::rollback_to_savepoint() {
  if (savepoints_.empty()) return {};
  const SavepointMark mark = savepoints_.back();
  savepoints_.pop_back();
  held_locks_.resize(std::min(held_locks_.size(), mark.locks));
  if (mark.sends == deferred_sends_) {
    // The savepoint never went out: nothing since did either.
    deferred_.resize(std::min(deferred_.size(), mark.deferred));
    return {};
  }
  deferred_.clear();
  auto rows = simple(kRollbackToSavepointSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

bool PgConnection::idle() const noexcept {
  return owned() && !ending_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::worth_keeping() const noexcept { return idle() && largest_message_ < kKeptMessageBytes; }

bool PgConnection::in_transaction() const noexcept {
  if (!owned()) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool PgConnection::reusable() noexcept {
  // Input on an idle connection is the server's word that it is going away
  // (an error message, then end of file) or a status report; consume what
  // there is and look again, a few times at most.
  for (int round = 0; round < 4; ++round) {
    if (!idle()) return false;
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    const int ready = poll(&pfd, 1, 0);
    if (ready == 0) return true;
    if (ready < 0) return false;
    if ((pfd.revents & (POLLERR | POLLNVAL)) != 0) return false;
    if (PQconsumeInput(conn_) == 0) return false;
    // PQconsumeInput only reads; parsing what came hands a FATAL report to
    // the notice receiver, which marks the connection as ending.
    PQisBusy(conn_);
  }
  return idle();
}


}  // namespace marnivole
