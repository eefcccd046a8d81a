/*
 * Turns a design's history view into the record stored as its projection. The version list is put
 * together in two steps: selected entries are copied whole while their numbers are gathered in a
 * set, then that set decides which of the other entries are added in a shorter form, with the
 * parent version looked up in the commit map. The remaining payload members are set around that
 * list.
 */
#include "workflow/design/design_projection.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "workflow/design/design_json.h"

namespace marnivole {
namespace {

const JsonArray* projected_array_member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value != nullptr ? value->if_array() : nullptr;
}

}  // namespace

NamedProjectionWrite workflow_design_projection_write(const JsonObject& history) {
  JsonArray versions;
  std::unordered_set<std::int64_t> selected;
  if (const JsonArray* entries = projected_array_member(history, "selected_versions")) {
    versions = *entries;
    for (const JsonValue& entry : *entries) {
      const JsonValue* version = entry.find("version");
      if (version == nullptr) continue;
      // Only a real integer counts as selected. A selected entry with "version":"0" is still
      // copied, but it does not hold back a later entry that reads as version 0.
      if (std::optional<std::int64_t> number = version->get_i64()) selected.insert(*number);
    }
  }
  const JsonValue* commits = history.find("commits");
  if (const JsonArray* entries = projected_array_member(history, "versions")) {
    for (const JsonValue& entry : *entries) {
      const std::int64_t version = design_member_integer(entry, "version");
      // The set is not extended in this loop, so two unselected entries with the same number both
      // stay.
      if (selected.contains(version)) continue;
      // Commits are keyed by the decimal text of the version, so 3 is looked up as "3".
      const JsonValue* commit = commits != nullptr ? commits->find(std::to_string(version)) : nullptr;
      JsonObject unselected;
      unselected.insert_or_assign("version", JsonValue(version));
      unselected.insert_or_assign("prev_version",
                                  JsonValue(commit != nullptr ? design_member_integer(*commit, "prev_version") : 0));
      unselected.insert_or_assign("target_seq", JsonValue(design_member_integer(entry, "seq")));
      unselected.insert_or_assign("created_at_ms", JsonValue(design_member_integer(entry, "created_at_ms")));
      versions.push_back(JsonValue(std::move(unselected)));
    }
  }

  JsonObject payload;
  payload.insert_or_assign("current_version", design_member_or_null(history, "current_version"));
  payload.insert_or_assign("active_tip_version", design_member_or_null(history, "active_tip_version"));
  payload.insert_or_assign("snapshot_schema_version", JsonValue(1));
  payload.insert_or_assign("versions", JsonValue(std::move(versions)));
  payload.insert_or_assign("dropped_ranges", design_member_or_null(history, "dropped_ranges"));
  return NamedProjectionWrite{
      .payload = std::move(payload),
      .last_authoritative_seq = design_member_integer(history, "latest_seq"),
      .last_materialized_seq = design_member_integer(history, "current_seq"),
      .projection_schema_version = 1,
      .materialization_status = "native_event_only",
  };
}

NamedProjectionWrite workflow_design_projection_write(const JsonValue& history) {
  static const JsonObject kEmpty;
  // Anything but an object, such as [1,2], is treated as an empty history.
  return workflow_design_projection_write(history.is_object() ? history.as_object() : kEmpty);
}

}  // namespace marnivole
