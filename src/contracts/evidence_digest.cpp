#include "contracts/evidence_digest.h"

#include <algorithm>

#include "contracts/json_reader.h"
#include "contracts/json_writer.h"
#include "contracts/python_value.h"
#include "contracts/sha_digest.h"

namespace marnivole {

namespace {

JsonValue id_array_value(std::vector<std::string> ids) {
  JsonArray items;
  items.reserve(ids.size());
  for (std::string& id : ids) items.emplace_back(std::move(id));
  return JsonValue(std::move(items));
}

// The canonical pack built in place in `pack` (which the caller owns).
void canonicalize_in_place(JsonObject& pack) {
  for (std::string_view key : {std::string_view("node_ids"), std::string_view("edge_ids")}) {
    JsonValue normalized = id_array_value(normalized_id_array(pack.find(key)));
    if (JsonValue* member = pack.find(key)) {
      *member = std::move(normalized);
    } else {
      pack.insert_or_assign(std::string(key), std::move(normalized));
    }
  }
  pack.shift_remove("evidence_pack_hash");
}

}  // namespace

std::vector<std::string> normalized_id_array(const JsonValue* member) {
  std::vector<std::string> ids;
  if (member == nullptr || member->is_null()) return ids;
  if (const JsonArray* items = member->if_array()) {
    ids.reserve(items->size());
    for (const JsonValue& item : *items) {
      std::string text = python_string(item);
      if (!text.empty()) ids.push_back(std::move(text));
    }
    std::stable_sort(ids.begin(), ids.end());
    return ids;
  }
  std::string text = python_string(*member);
  if (!text.empty()) ids.push_back(std::move(text));
  return ids;
}

std::expected<JsonObject, ContractError> canonicalize_evidence_pack_digest(const JsonValue& pack) {
  if (!pack.is_object()) return std::unexpected(ContractError::EvidenceDigestObject());
  JsonObject canonical = pack.as_object();
  canonicalize_in_place(canonical);
  return canonical;
}

std::expected<std::string, ContractError> evidence_pack_digest_hash(const JsonValue& pack) {
  std::expected<JsonObject, ContractError> canonical = canonicalize_evidence_pack_digest(pack);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return sha256_hex(canonical_json(JsonValue(std::move(*canonical)), /*ensure_ascii=*/true));
}

std::expected<std::string, ContractError> evidence_pack_digest_hash_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> parsed = parse_json(text);
  if (!parsed) return std::unexpected(ContractError::InvalidJson(std::move(parsed.error())));
  JsonObject* pack = parsed->if_object();
  if (pack == nullptr) return std::unexpected(ContractError::EvidenceDigestObject());
  // Our own parse: canonicalise it in place rather than copying it.
  canonicalize_in_place(*pack);
  return sha256_hex(canonical_json(*parsed, /*ensure_ascii=*/true));
}

}  // namespace marnivole
