#include "contracts/evidence_digest.h"

#include <algorithm>

#include "contracts/json_reader.h"
#include "contracts/json_writer.h"
#include "contracts/python_value.h"
#include "contracts/sha_digest.h"

namespace marnivole {

namespace {

// normalized_id_array of `member` as a JSON array, taking over the
// member's own strings (the caller owns the pack); absent members give [].
// Sorting is done on plain strings, which move more cheaply than values.
JsonValue normalized_id_value(JsonValue* member) {
  std::vector<std::string> texts;
  if (JsonArray* items = member != nullptr ? member->if_array() : nullptr) {
    texts.reserve(items->size());
    for (JsonValue& item : *items) {
      std::string text = item.is_string() ? std::move(item.as_string()) : python_string(item);
      if (!text.empty()) texts.push_back(std::move(text));
    }
    std::sort(texts.begin(), texts.end());  // equal strings are interchangeable
  } else if (member != nullptr) {
    texts = normalized_id_array(member);
  }
  JsonArray ids;
  ids.reserve(texts.size());
  for (std::string& text : texts) ids.emplace_back(std::move(text));
  return JsonValue(std::move(ids));
}

// The canonical pack built in place in `pack` (which the caller owns).
void canonicalize_in_place(JsonObject& pack) {
  for (std::string_view key : {std::string_view("node_ids"), std::string_view("edge_ids")}) {
    if (JsonValue* member = pack.find(key)) {
      *member = normalized_id_value(member);
    } else {
      pack.insert_or_assign(std::string(key), normalized_id_value(nullptr));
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
