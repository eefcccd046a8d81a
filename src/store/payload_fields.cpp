/*
 * Takes chosen values out of JSON payloads, either from one text per field or from a whole
 * payload. The whole-payload route walks the text once: read_fields descends with the indices of
 * the fields still on the current path and writes each result into its field's slot, so results
 * keep the order of the fields. Both routes, and the lookup in a built value, end in kept(), which
 * applies the kind.
 */
#include "store/payload_fields.h"

#include <algorithm>
#include <expected>
#include <utility>

#include "json/json_object_members.h"
#include "json/json_reader.h"

namespace marnivole {
namespace {

bool name_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool plain_key(std::string_view key) noexcept {
  return !key.empty() && name_start(key.front()) &&
         std::all_of(key.begin(), key.end(), [](char c) { return name_start(c) || (c >= '0' && c <= '9'); });
}

// An empty optional means no value, while a JSON null under kAny stays a present value, so callers
// can tell the two apart.
std::optional<JsonValue> kept(JsonValue value, PayloadFieldKind kind) {
  if (kind == PayloadFieldKind::kInteger && !value.is_integer()) return std::nullopt;
  return std::optional<JsonValue>(std::move(value));
}

// Reads the value at the reader's point into the fields `active` (indices
// into `fields`), whose paths all start with the `depth` keys walked to it.
// Where a field's path ends here, the value is built and every active field
// takes its value from it; otherwise only the members on the paths are
// entered. A repeated key starts its fields afresh: the later member counts.
std::expected<void, JsonError> read_fields(JsonReader& reader, const std::vector<PayloadField>& fields,
                                           const std::vector<std::size_t>& active, std::size_t depth,
                                           std::vector<std::optional<JsonValue>>& values) {
  // With paths {a} and {a,b}, both fields are active at depth 1 and the first ends there. The
  // reader passes over the text only once, so a's value is built whole and b is looked up inside
  // it.
  const bool ends_here =
      std::any_of(active.begin(), active.end(), [&](std::size_t i) { return fields[i].path.size() == depth; });
  if (ends_here) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    // One field alone takes the value (a large member is not copied).
    if (active.size() == 1) {
      values[active[0]] = kept(std::move(*value), fields[active[0]].kind);
      return {};
    }
    // Values are copied here because several fields may share one subtree. A lookup that fails
    // leaves the slot empty, as it was on entry.
    for (std::size_t i : active) {
      const JsonValue* at = &*value;
      for (std::size_t k = depth; k < fields[i].path.size() && at != nullptr; ++k) at = at->find(fields[i].path[k]);
      if (at != nullptr) values[i] = kept(*at, fields[i].kind);
    }
    return {};
  }
  std::vector<std::size_t> under;
  auto members = read_object_members(reader, [&](std::string_view key) -> std::expected<bool, JsonError> {
    under.clear();
    for (std::size_t i : active) {
      // Indexing at depth is in range: no active path ends here, so each is longer than depth.
      if (fields[i].path[depth] == key) under.push_back(i);
    }
    if (under.empty()) return false;
    // In {"a":{"b":2},"a":{"c":3}} the second a has no b; without this reset the 2 from the first
    // would survive.
    for (std::size_t i : under) values[i].reset();
    if (auto read = read_fields(reader, fields, under, depth + 1, values); !read) {
      return std::unexpected(std::move(read.error()));
    }
    return true;
  });
  if (!members) return std::unexpected(std::move(members.error()));
  return {};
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
  if (whole_payload) return payload_text_field_values(*whole_payload, fields);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Fields beyond the end of a shorter list count as having no member, so the result still has
    // one entry per field.
    const std::optional<std::string_view> text = i < member_texts.size() ? member_texts[i] : std::nullopt;
    if (!text) {
      values.emplace_back();
      continue;
    }
    auto member = parse_json(*text);
    // A text that does not parse costs only its own field the value.
    values.push_back(member ? kept(std::move(*member), fields[i].kind) : std::nullopt);
  }
  return values;
}

std::vector<std::optional<JsonValue>> payload_text_field_values(std::string_view payload,
                                                                const std::vector<PayloadField>& fields) {
  std::vector<std::optional<JsonValue>> values(fields.size());
  // Every field is active at depth 0; one with an empty path ends there and takes the whole
  // payload.
  std::vector<std::size_t> all(fields.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  JsonReader reader(payload);
  auto read = read_fields(reader, fields, all, 0, values);
  // The error may come after some slots were filled, so a fresh vector of empty values is returned
  // instead of the partial one.
  if (!read || !reader.finish()) return std::vector<std::optional<JsonValue>>(fields.size());
  return values;
}

RunEventFields run_event_fields(const ServerRunEvent& event, std::string_view event_type,
                                const std::vector<PayloadField>& fields) {
  RunEventFields row{.seq = event.seq, .run_id = event.run_id, .event_type = event.event_type,
                     .created_at_ms = event.created_at_ms, .values = {}};
  // For another type the list stays empty, rather than holding one empty value per field.
  if (event.event_type == event_type) row.values = payload_text_field_values(event.payload_json, fields);
  return row;
}

}  // namespace marnivole
