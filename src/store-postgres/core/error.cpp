#include "store-postgres/core/error.h"

#include "json/error_text.h"
#include "json/quote_debug.h"

namespace marnivole {
namespace {

void push_field(std::string& out, std::string_view name, std::string_view value, bool optional) {
  out.append(name);
  out.append(": ");
  if (optional && value.empty()) {
    out.append("None");
  } else {
    push_quote_debug(out, value);
  }
}

std::string_view kind_name(PgFailure::Kind kind) {
  switch (kind) {
    case PgFailure::Kind::kServer:
      return "server";
    case PgFailure::Kind::kConnection:
      return "connection";
    case PgFailure::Kind::kClient:
      return "client";
  }
  return "client";
}

}  // namespace

EngineFault sqlstate_fault(std::string_view sqlstate) noexcept {
  const std::string_view sqlstate_class = sqlstate.substr(0, 2);
  if (sqlstate_class == "22" || sqlstate_class == "54") return EngineFault::kData;
  for (std::string_view code : {"23502", "23514", "23503", "23001"}) {
    if (sqlstate == code) return EngineFault::kData;
  }
  return EngineFault::kDatabase;
}

std::string describe(const PgFailure& failure) {
  if (failure.kind != PgFailure::Kind::kServer) return failure.message;
  return error_text("{}: {} (SQLSTATE {})", {failure.severity, failure.message, failure.sqlstate});
}

std::string debug_rendering(const PgFailure& failure) {
  std::string out;
  if (failure.kind == PgFailure::Kind::kServer) {
    out.append("DbError { ");
    push_field(out, "severity", failure.severity, false);
    out.append(", ");
    push_field(out, "sqlstate", failure.sqlstate, false);
    out.append(", ");
    push_field(out, "message", failure.message, false);
    out.append(", ");
    push_field(out, "detail", failure.detail, true);
    out.append(", ");
    push_field(out, "hint", failure.hint, true);
    out.append(" }");
  } else {
    out.append("ClientError { ");
    push_field(out, "kind", kind_name(failure.kind), false);
    out.append(", ");
    push_field(out, "message", failure.message, false);
    out.append(" }");
  }
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    if (!out.empty()) out.append("; ");
    bool pending_blank = false;
    for (char c : line) {
      if (c == '\t') {
        pending_blank = true;
        continue;
      }
      if (pending_blank && out.back() != ' ' && c != ' ') out.push_back(' ');
      pending_blank = false;
      out.push_back(c);
    }
  }
  return out;
}

DatabaseResult<std::int64_t> unix_epoch_millis_at(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(backend_error("system clock precedes Unix epoch"));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

DatabaseResult<std::int64_t> unix_epoch_millis() { return unix_epoch_millis_at(std::chrono::system_clock::now()); }

}  // namespace marnivole
