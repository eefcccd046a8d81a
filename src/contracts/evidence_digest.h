// Evidence-pack digest: a content hash of an evidence pack (a JSON object)
// that does not depend on the order of its node and edge ids, on how each id
// was typed (a number and its decimal text count the same), on empty ids, or
// on a digest the pack already carries.
//
// The canonical pack is a copy with "node_ids" and "edge_ids" replaced by
// normalized_id_array of the original member (added at the end when absent)
// and "evidence_pack_hash" removed; every other member is kept as it is. The
// digest is the SHA-256, as 64 lowercase hexadecimal characters, of the
// canonical pack's canonical JSON text with ASCII mode on.
//
// normalized_id_array: absent or null gives []; an array gives the Python
// str() text (python_value.h) of each item, empty texts dropped, sorted by
// bytes, duplicates kept; any other value gives its text alone (or [] when it
// is empty).
//
// Errors: InvalidJson for malformed text, EvidenceDigestObject when the pack
// is not an object. Pure functions; reentrant.
#ifndef MARNIVOLE_CONTRACTS_EVIDENCE_DIGEST_H_
#define MARNIVOLE_CONTRACTS_EVIDENCE_DIGEST_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

std::expected<std::string, ContractError> evidence_pack_digest_hash_from_str(std::string_view text);
std::expected<std::string, ContractError> evidence_pack_digest_hash(const JsonValue& pack);
std::expected<JsonObject, ContractError> canonicalize_evidence_pack_digest(const JsonValue& pack);
std::vector<std::string> normalized_id_array(const JsonValue* member);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_EVIDENCE_DIGEST_H_
