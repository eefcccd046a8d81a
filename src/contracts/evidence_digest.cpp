#include "contracts/evidence_digest.h"

#include <algorithm>

#include "json/json_reader.h"
#include "json/json_tape.h"
#include "json/json_writer.h"
#include "contracts/python_value.h"
#include "contracts/sha_digest.h"

namespace marnivole {

namespace {

// Sort key of an id text: its first eight bytes as a big-endian integer
// (zero-padded), the whole text deciding between equal prefixes. The order is
// the byte order of the texts.
struct IdKey {
  std::uint64_t prefix;
  std::string_view text;
  std::size_t index;  // of the text's owner

  friend bool operator<(const IdKey& a, const IdKey& b) noexcept {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.text < b.text;
  }
};

IdKey id_key(std::string_view text, std::size_t index) noexcept {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(text.size(), 8);
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (7 - i));
  return IdKey{prefix, text, index};
}

// normalized_id_array of `member` as a JSON array, taking over the
// member's own strings (the caller owns the pack); absent members give [].
// The item texts are made in place and sorted by reference; each string
// moves once, into the answer.
JsonValue normalized_id_value(JsonValue* member) {
  JsonArray ids;
  if (JsonArray* items = member != nullptr ? member->if_array() : nullptr) {
    std::vector<IdKey> keys;
    keys.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      JsonValue& item = (*items)[i];
      if (!item.is_string()) item = JsonValue(python_string(item));
      if (!item.as_string().empty()) keys.push_back(id_key(item.as_string(), i));
    }
    std::sort(keys.begin(), keys.end());  // equal strings are interchangeable
    ids.reserve(keys.size());
    for (const IdKey& key : keys) ids.emplace_back(std::move((*items)[key.index].as_string()));
  } else if (member != nullptr) {
    std::vector<std::string> texts = normalized_id_array(member);
    ids.reserve(texts.size());
    for (std::string& text : texts) ids.emplace_back(std::move(text));
  }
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

namespace {

constexpr std::size_t kAbsent = JsonTape::kNoNode;

// normalized_id_array of the member at tape node `node` (kAbsent: absent), as
// sorted views of the tape's strings and of texts kept in `owned`.
std::vector<std::string_view> tape_ids(const JsonTape& tape, std::size_t node, std::vector<std::string>& owned) {
  std::vector<std::string_view> ids;
  if (node == kAbsent) return ids;
  if (tape.nodes[node].kind() != JsonTapeNode::kArray) {
    const JsonValue value = json_tape_value(tape, node);
    owned = normalized_id_array(&value);
    ids.assign(owned.begin(), owned.end());
    return ids;
  }
  ids.reserve(tape.nodes[node].b);
  owned.reserve(tape.nodes[node].b);  // no reallocation: the views stay valid
  for (std::size_t j = node + 1; j < tape.nodes[node].a(); j = tape.next(j)) {
    std::string_view text;
    if (tape.is_string(j)) {
      text = tape.string_at(j);
    } else {
      text = owned.emplace_back(python_string(json_tape_value(tape, j)));
    }
    if (!text.empty()) ids.push_back(text);
  }
  std::vector<IdKey> keys;
  keys.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) keys.push_back(id_key(ids[i], i));
  std::sort(keys.begin(), keys.end());  // equal texts are interchangeable
  for (std::size_t i = 0; i < keys.size(); ++i) ids[i] = keys[i].text;
  return ids;
}

void write_ids(CanonicalWriter& writer, const std::vector<std::string_view>& ids) {
  writer.put('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) writer.put(',');
    writer.write_string(ids[i]);
  }
  writer.put(']');
}

}  // namespace

// The steps of evidence_pack_digest_hash on the text's tape: the canonical
// pack is written straight from the tape, no tree is built.
std::expected<std::string, ContractError> evidence_pack_digest_hash_from_str(std::string_view text) {
  JsonTape tape;
  if (auto read = read_json_tape(text, tape); !read) {
    return std::unexpected(ContractError::InvalidJson(std::move(read.error())));
  }
  if (tape.nodes[0].kind() != JsonTapeNode::kObject) return std::unexpected(ContractError::EvidenceDigestObject());

  std::vector<std::string> owned_node_ids;
  std::vector<std::string> owned_edge_ids;
  const std::size_t node_ids_member = tape.member(0, "node_ids");
  const std::size_t edge_ids_member = tape.member(0, "edge_ids");
  const std::vector<std::string_view> node_ids = tape_ids(tape, node_ids_member, owned_node_ids);
  const std::vector<std::string_view> edge_ids = tape_ids(tape, edge_ids_member, owned_edge_ids);

  std::string canonical;
  canonical.reserve(json_text_reserve(text.size()));
  {
    CanonicalWriter writer(canonical, /*ensure_ascii=*/true);
    CanonicalKeyOrder& order = writer.order();
    // Members by key node; absent id members get handles past the tape.
    order.add_tape_keys(tape, 0);
    const std::size_t added_node_ids = tape.nodes.size();
    const std::size_t added_edge_ids = tape.nodes.size() + 1;
    if (node_ids_member == kAbsent) order.add("node_ids", added_node_ids);
    if (edge_ids_member == kAbsent) order.add("edge_ids", added_edge_ids);
    order.sort(0);
    writer.put('{');
    bool written = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order.repeated_next(i)) continue;
      const std::string_view key = order[i].key;
      if (key == "evidence_pack_hash") continue;
      if (written) writer.put(',');
      written = true;
      writer.write_string(key);
      writer.put(':');
      if (key == "node_ids") {
        write_ids(writer, node_ids);
      } else if (key == "edge_ids") {
        write_ids(writer, edge_ids);
      } else {
        writer.write(tape, order[i].index + 1);
      }
    }
    writer.put('}');
  }
  return sha256_hex(canonical);
}

}  // namespace marnivole
