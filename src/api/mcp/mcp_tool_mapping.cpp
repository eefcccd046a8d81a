#include "api/mcp/mcp_tool_mapping.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "api/routes/percent_escapes.h"
#include "json/json_writer.h"
#include "json/string_member.h"

namespace marnivole {

namespace {

// What would change how the target is split (ApiEffectRequest::encoded_values);
// "+" too in a query, which a form decoder would read as a space.
constexpr std::string_view kPathReserved = "%/?#";
constexpr std::string_view kQueryReserved = "%&#+";

std::optional<std::int64_t> integer_default(std::string_view kind) {
  constexpr std::string_view kWithDefault = "int=";
  if (!kind.starts_with(kWithDefault)) return std::nullopt;
  kind.remove_prefix(kWithDefault.size());
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(kind.data(), kind.data() + kind.size(), value);
  if (error != std::errc() || end != kind.data() + kind.size()) return std::nullopt;
  return value;
}

// Writes the value of one placeholder ("name" or "name:kind") to `out`;
// false when the arguments give it none.
bool push_placeholder(std::string& out, std::string_view placeholder, const JsonObject& arguments, bool in_query) {
  const std::size_t colon = placeholder.find(':');
  const std::string_view name = placeholder.substr(0, colon);
  const std::string_view kind = colon == std::string_view::npos ? std::string_view() : placeholder.substr(colon + 1);
  if (kind.starts_with("int")) {
    const JsonValue* value = arguments.find(name);
    std::optional<std::int64_t> number = value != nullptr ? value->get_i64() : std::nullopt;
    if (!number) number = integer_default(kind);
    if (!number) return false;
    push_i64(out, *number);
    return true;
  }
  const std::string* text = string_member(arguments, name);
  if (text == nullptr || (text->empty() && kind != "string")) return false;
  push_percent_encoded(out, *text, in_query ? kQueryReserved : kPathReserved);
  return true;
}

// The template filled from the arguments; nothing when a placeholder outside
// an optional part has no value.
std::optional<std::string> filled_template(std::string_view path, const JsonObject& arguments) {
  std::string out;
  bool in_query = false;
  std::size_t optional_start = std::string::npos;  // out's size at the open optional part's "["
  bool optional_filled = true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '{') {
      const std::size_t close = path.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      const bool pushed = push_placeholder(out, path.substr(i + 1, close - i - 1), arguments, in_query);
      i = close;
      if (pushed) continue;
      if (optional_start == std::string::npos) return std::nullopt;
      optional_filled = false;
    } else if (c == '[') {
      optional_start = out.size();
      optional_filled = true;
    } else if (c == ']') {
      if (!optional_filled) out.resize(optional_start);
      optional_start = std::string::npos;
    } else {
      if (c == '?') in_query = true;
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<ApiEffectRequest> mcp_mapped_request(const McpToolMapping& mapping, const JsonObject& arguments,
                                                   const JsonValue& principal) {
  std::optional<std::string> path = filled_template(mapping.path, arguments);
  if (!path) return std::nullopt;
  ApiEffectRequest request;
  request.method = mapping.method;
  request.path = std::move(*path);
  if (mapping.body != nullptr) request.body = mapping.body(arguments);
  request.principal = principal;
  request.contract_version = kApiContractVersion;
  request.encoded_values = true;
  return request;
}

}  // namespace marnivole
