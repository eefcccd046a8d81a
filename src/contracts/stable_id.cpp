#include "contracts/stable_id.h"

#include "json/json_reader.h"
#include "json/json_record_error.h"
#include "json/json_writer.h"
#include "contracts/sha_digest.h"

namespace marnivole {

Uuid uuid_v5(const Uuid& namespace_id, std::string_view name) {
  const Sha1Digest hash =
      sha1(std::string_view(reinterpret_cast<const char*>(namespace_id.data()), namespace_id.size()), name);
  Uuid id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = hash[i];
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

Uuid stable_id(std::string_view kind, std::span<const std::string_view> parts) {
  std::string text;
  std::size_t size = kind.size() + 4;
  for (std::string_view part : parts) size += part.size() + 3;
  text.reserve(size);
  text += '[';
  push_python_json_string(text, kind, /*ensure_ascii=*/false);
  for (std::string_view part : parts) {
    text += ',';
    push_python_json_string(text, part, /*ensure_ascii=*/false);
  }
  text += ']';
  return uuid_v5(kStableIdNamespace, text);
}

Uuid stable_id_values(std::span<const JsonValue> values) {
  std::string text = "[";
  bool first = true;
  for (const JsonValue& value : values) {
    if (!first) text += ',';
    first = false;
    push_python_json(text, value, /*ensure_ascii=*/false);
  }
  text += ']';
  return uuid_v5(kStableIdNamespace, text);
}

std::expected<Uuid, ContractError> stable_id_from_json(std::string_view text) {
  JsonReader reader(text);
  const int next = reader.peek();
  if (next != '[' && next != -1) {
    // Read as a list: any other value is refused as soon as it is seen. A
    // scalar is consumed first (so a malformed one reports its own error and
    // the position follows it); an object is refused where it starts.
    std::expected<JsonScalar, JsonError> scalar = reader.read_scalar();
    if (!scalar) return std::unexpected(ContractError::InvalidJson(std::move(scalar.error())));
    return std::unexpected(ContractError::InvalidJson(json_error_placed_here(
        reader, json_read_error::invalid_type(json_read_error::found_text(*scalar), "a sequence"))));
  }
  std::expected<JsonValue, JsonError> value = parse_json(text);
  if (!value) return std::unexpected(ContractError::InvalidJson(std::move(value.error())));
  return stable_id_values(value->as_array());
}

std::string uuid_hyphenated(const Uuid& id) {
  // Groups of 4, 2, 2, 2 and 6 bytes joined by hyphens.
  std::string out;
  out.reserve(36);
  std::size_t from = 0;
  for (const std::size_t group : {4, 2, 2, 2, 6}) {
    if (from != 0) out += '-';
    push_hex(out, id.data() + from, group);
    from += group;
  }
  return out;
}

std::string uuid_simple(const Uuid& id) {
  std::string out;
  out.reserve(32);
  push_hex(out, id.data(), id.size());
  return out;
}

}  // namespace marnivole
