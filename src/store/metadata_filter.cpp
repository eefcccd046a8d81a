/*
 * Builds filters from JSON objects, by copy or by move, and tests metadata against one with a
 * lookup per filter key.
 */
#include "store/metadata_filter.h"

#include <utility>

namespace marnivole {

MetadataFilter metadata_filter_from_object(const JsonObject& object) {
  MetadataFilter filter;
  // Should a key repeat, insert_or_assign keeps the later value, where insert would keep the
  // first.
  for (const JsonMember& member : object) filter.insert_or_assign(member.key, member.value);
  return filter;
}

MetadataFilter metadata_filter_from_object(JsonObject&& object) {
  MetadataFilter filter;
  for (JsonMember& member : object) filter.insert_or_assign(std::move(member.key), std::move(member.value));
  return filter;
}

bool matches(const MetadataFilter& filter, const JsonObject& metadata) noexcept {
  for (const auto& [key, expected] : filter) {
    const JsonValue* actual = metadata.find(key);
    if (actual == nullptr) return false;
    if (!(*actual == expected)) return false;
  }
  return true;
}

}  // namespace marnivole
