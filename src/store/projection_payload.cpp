#include "store/projection_payload.h"

#include <algorithm>
#include <vector>

#include "json/json_writer.h"

namespace marnivole {

std::string projection_payload_json(const JsonObject& payload) {
  std::vector<const JsonMember*> members;
  members.reserve(payload.size());
  for (const JsonMember& member : payload) members.push_back(&member);
  // Byte order of UTF-8 keys is code point order; stable keeps repeated
  // keys in document order, and the last of them counts.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
  std::string out;
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    const JsonMember* member = members[i];
    if (i + 1 < members.size() && members[i + 1]->key == member->key) continue;
    if (out.size() > 1) out.push_back(',');
    push_python_json_string(out, member->key, /*ensure_ascii=*/true);
    out.push_back(':');
    push_compact_json(out, member->value, /*ensure_ascii=*/true);
  }
  out.push_back('}');
  return out;
}

}  // namespace marnivole
