// canonical_json_from_str: the contract entry point behind the module's
// canonical_json. Reads one JSON text (json_reader.h rules) and answers its
// canonical text with ASCII mode off (json_writer.h); malformed text gives
// ContractError::InvalidJson carrying the reader's error.
//
// Thread-safety: reentrant.
#ifndef MARNIVOLE_CONTRACTS_CANONICAL_JSON_H_
#define MARNIVOLE_CONTRACTS_CANONICAL_JSON_H_

#include <expected>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"

namespace marnivole {

std::expected<std::string, ContractError> canonical_json_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_CANONICAL_JSON_H_
