#include "store/payload_fields.h"

#include <algorithm>
#include <utility>

#include "json/json_reader.h"

namespace marnivole {
namespace {

bool name_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool plain_key(std::string_view key) noexcept {
  return !key.empty() && name_start(key.front()) &&
         std::all_of(key.begin(), key.end(), [](char c) { return name_start(c) || (c >= '0' && c <= '9'); });
}

std::optional<JsonValue> kept(JsonValue value, PayloadFieldKind kind) {
  if (kind == PayloadFieldKind::kInteger && !value.is_integer()) return std::nullopt;
  return value;
}

}  // namespace

bool payload_field_keys_plain(const std::vector<PayloadField>& fields) noexcept {
  return std::all_of(fields.begin(), fields.end(), [](const PayloadField& field) {
    return !field.path.empty() && std::all_of(field.path.begin(), field.path.end(), plain_key);
  });
}

std::optional<JsonValue> payload_field_value(const JsonValue& payload, const PayloadField& field) {
  const JsonValue* at = &payload;
  for (const std::string& key : field.path) {
    at = at->find(key);
    if (at == nullptr) return std::nullopt;
  }
  return kept(*at, field.kind);
}

std::vector<std::optional<JsonValue>> payload_field_values(
    std::optional<std::string_view> whole_payload, const std::vector<std::optional<std::string_view>>& member_texts,
    const std::vector<PayloadField>& fields) {
  std::vector<std::optional<JsonValue>> values;
  values.reserve(fields.size());
  if (whole_payload) {
    auto payload = parse_json(*whole_payload);
    for (const PayloadField& field : fields) {
      values.push_back(payload ? payload_field_value(*payload, field) : std::nullopt);
    }
    return values;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::optional<std::string_view> text = i < member_texts.size() ? member_texts[i] : std::nullopt;
    if (!text) {
      values.emplace_back();
      continue;
    }
    auto member = parse_json(*text);
    values.push_back(member ? kept(std::move(*member), fields[i].kind) : std::nullopt);
  }
  return values;
}

}  // namespace marnivole
