// MetadataFilter: the exact-equality filter over a graph record's metadata.
//
// A filter is an ordered map from keys to expected JSON values (each key
// once, keys in ascending order of their UTF-8 bytes). `matches` is true when
// every key of the filter is present in the metadata with an equal value;
// metadata keys the filter does not name are ignored, and the empty filter
// matches everything.
//
// Equality here is strict JSON equality: same kind, integers by value,
// doubles as IEEE doubles (0.0 equals -0.0), an integer never equals a
// double, strings by bytes, arrays element by element, objects as maps
// (member order ignored). It is not the Python-compatible equality of the
// `where` language: true differs from 1 and 1 from 1.0.
//
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_METADATA_FILTER_H_
#define MARNIVOLE_STORE_METADATA_FILTER_H_

#include <functional>
#include <map>
#include <string>

#include "json/json_value.h"

namespace marnivole {

using MetadataFilter = std::map<std::string, JsonValue, std::less<>>;

// The filter holding the members of `object` (its keys are unique).
MetadataFilter metadata_filter_from_object(const JsonObject& object);
MetadataFilter metadata_filter_from_object(JsonObject&& object);

// Walks the filter in key order and stops at the first key that is absent
// from `metadata` or holds an unequal value.
bool matches(const MetadataFilter& filter, const JsonObject& metadata) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_METADATA_FILTER_H_
