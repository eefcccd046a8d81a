#include "json_writer.h"

namespace marnivole {

std::string canonical_json(const JsonValue& value, bool ensure_ascii) { return std::string(); }

}  // namespace marnivole
