/*
 * Folds the control records in one pass into the current, tip and allocated versions, a commit
 * table and the dropped ranges, then follows the prev_version links from tip and current to get
 * two lineages. Both views start from fold_stream and hand on its error text; the history view
 * renders the fold itself, while the graph view replays the events at the current version. The
 * fold borrows from the caller's events, so they must outlive it.
 */
#include "workflow/design/design_history.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/error_text.h"
#include "workflow/design/design_json.h"
#include "workflow/design/design_replay.h"

namespace marnivole {
namespace {

// One committed version. The prev_version links form the chain that lineage walks, and a link of
// zero or less ends it at the root.
struct CommitRecord {
  std::int64_t version = 0;
  std::int64_t prev_version = 0;
  std::int64_t target_seq = 0;
  std::int64_t created_at_ms = 0;
  JsonValue entity_id;  // text or null
  JsonValue action;     // text or null
};

// The head of every lineage: the empty design.
const CommitRecord kRootRecord{};

// Both ends are inclusive, for versions and for seqs alike.
struct DroppedRange {
  std::int64_t start_version = 0;
  std::int64_t end_version = 0;
  std::int64_t start_seq = 0;
  std::int64_t end_seq = 0;
};

using CommitTable = std::map<std::int64_t, CommitRecord>;
using Lineage = std::vector<const CommitRecord*>;

// The lineages point into commits, so the table must not change once they are built. Moving a Fold
// keeps those pointers good because a moved std::map keeps its nodes; a copy would still point
// into the source's table.
struct Fold {
  std::int64_t current = 0;
  std::int64_t tip = 0;
  // Highest version ever committed. A dropped branch lowers the tip but not this, so the next
  // commit cannot reuse a dropped number: after versions 1 to 3, an undo to 2 and a drop of 3, the
  // tip is 2 and this stays 3, so the next version is 4 with prev_version 2.
  std::int64_t allocated = 0;
  std::int64_t latest_seq = 0;
  CommitTable commits;
  std::vector<DroppedRange> dropped;
  std::vector<const EntityEventEnvelope*> controls;  // every control record, stream order
  Lineage active;
  Lineage selected;
};

// The result refers either to the event's own payload or to a shared empty object, so it is valid
// only as long as the event is.
const JsonObject& payload_object(const EntityEventEnvelope& event) {
  static const JsonObject kEmpty;
  return event.payload.is_object() ? event.payload.as_object() : kEmpty;
}

JsonValue text_or_null(const JsonObject& payload, std::string_view key) {
  const JsonValue* value = payload.find(key);
  return value != nullptr && value->is_string() ? *value : JsonValue();
}

void fold_control(const EntityEventEnvelope& event, Fold& fold) {
  const JsonObject& payload = payload_object(event);
  if (event.op == "MUTATION_COMMITTED") {
    // The fallback to "seq" depends on the key being absent. A "target_seq" that is present but
    // not an integer still goes to design_integer and does not fall back.
    const JsonValue* target_seq = payload.find("target_seq");
    CommitRecord record{
        .version = design_member_integer(payload, "version"),
        .prev_version = design_member_integer(payload, "prev_version"),
        .target_seq = target_seq != nullptr ? design_integer(target_seq) : design_member_integer(payload, "seq"),
        .created_at_ms = design_member_integer(payload, "ts_ms"),
        .entity_id = text_or_null(payload, "entity_id"),
        .action = text_or_null(payload, "action"),
    };
    const std::int64_t version = record.version;
    fold.commits.insert_or_assign(version, std::move(record));
    fold.allocated = std::max(fold.allocated, version);
    fold.current = version;
    fold.tip = version;
  } else if (event.op == "UNDO_APPLIED" || event.op == "REDO_APPLIED") {
    // Only current moves; the tip stays, which is what leaves a redo possible. The target is not
    // checked here: a positive version without a commit record makes fold_stream fail later, when
    // it builds the selected lineage.
    const JsonValue* to_version = payload.find("to_version");
    if (to_version != nullptr) {
      if (std::optional<std::int64_t> target = to_version->get_i64()) fold.current = *target;
    }
  } else if (event.op == "BRANCH_DROPPED") {
    // The default of -1 for the upper ends makes a record that lacks either of them fail the check
    // below, since an accepted start is at least 0.
    DroppedRange range{
        .start_version = design_member_integer(payload, "drop_from_version"),
        .end_version = design_member_integer(payload, "drop_to_version", -1),
        .start_seq = design_member_integer(payload, "drop_from_seq"),
        .end_seq = design_member_integer(payload, "drop_to_seq", -1),
    };
    if (range.start_version < 0 || range.end_version < range.start_version || range.start_seq < 0 ||
        range.end_seq < range.start_seq) {
      return;
    }
    // With current 2 and tip 3, a drop of 3 to 3 brings the tip back to 2, so nothing is left to
    // redo. The dropped commit records stay in the table.
    if (range.start_version <= fold.tip && fold.tip <= range.end_version) fold.tip = fold.current;
    fold.dropped.push_back(range);
  }
}

// Collects records newest first and reverses at the end, so the root, pushed last, comes out
// first. With 4 linked to 2, 2 to 1 and 1 to 0, version 4 gives root, 1, 2, 4. A version of zero
// or less gives the root alone.
std::expected<Lineage, std::string> lineage(const CommitTable& commits, std::int64_t version) {
  Lineage chain;
  if (version > 0) {
    std::unordered_set<std::int64_t> visited;
    for (std::int64_t at = version;;) {
      // Without this check a record whose links lead back to itself would keep the walk going
      // forever. A version 5 with prev_version 5 is reported on its second visit.
      if (!visited.insert(at).second) {
        return std::unexpected(error_text("Workflow design lineage loop detected at version={}", {at}));
      }
      auto found = commits.find(at);
      if (found == commits.end()) {
        return std::unexpected(error_text("Workflow design history missing committed version={}", {at}));
      }
      chain.push_back(&found->second);
      at = found->second.prev_version;
      if (at <= 0) break;
    }
  }
  chain.push_back(&kRootRecord);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::expected<Fold, std::string> fold_stream(std::span<const EntityEventEnvelope> events) {
  Fold fold;
  for (const EntityEventEnvelope& event : events) {
    // Taken before the kind filter, so entity events count too. The first event sets the value
    // outright, so the initial 0 is no floor for it and remains only for an empty stream.
    fold.latest_seq = &event == events.data() ? event.seq : std::max(fold.latest_seq, event.seq);
    if (event.entity_kind != "design_control") continue;
    // Recorded before folding, so a control record that fold_control ignores, such as a drop with
    // a bad range, still shows in the timeline.
    fold.controls.push_back(&event);
    fold_control(event, fold);
  }
  // Lineages wait until the whole stream is read, because a later record can replace a commit or
  // move current and tip.
  std::expected<Lineage, std::string> active = lineage(fold.commits, fold.tip);
  if (!active) return std::unexpected(std::move(active.error()));
  std::expected<Lineage, std::string> selected = lineage(fold.commits, fold.current);
  if (!selected) return std::unexpected(std::move(selected.error()));
  fold.active = std::move(*active);
  fold.selected = std::move(*selected);
  return fold;
}

bool can_undo(const Fold& fold) { return fold.current > 0; }

// The current version stands in the active lineage before its last record.
bool can_redo(const Fold& fold) {
  // With an active lineage of 0, 1, 2, 3, current 2 can redo and current 3 cannot. A current
  // version outside the active lineage cannot redo either.
  auto at = std::find_if(fold.active.begin(), fold.active.end(),
                         [&](const CommitRecord* record) { return record->version == fold.current; });
  return at != fold.active.end() && at + 1 != fold.active.end();
}

JsonObject timeline_entry(const EntityEventEnvelope& event) {
  JsonObject entry = payload_object(event);
  // Overwrites any "seq" in the payload. For a commit without "target_seq", the payload's value
  // was used as the target, while the timeline shows the seq of the control record itself.
  entry.insert_or_assign("seq", JsonValue(event.seq));
  entry.insert_or_assign("op", JsonValue(event.op));
  if (!entry.contains("designer_id")) entry.insert_or_assign("designer_id", JsonValue(""));
  if (!entry.contains("ts_ms")) entry.insert_or_assign("ts_ms", JsonValue(0));
  return entry;
}

JsonObject commit_value(const CommitRecord& record) {
  JsonObject value;
  value.insert_or_assign("version", JsonValue(record.version));
  value.insert_or_assign("prev_version", JsonValue(record.prev_version));
  value.insert_or_assign("target_seq", JsonValue(record.target_seq));
  value.insert_or_assign("created_at_ms", JsonValue(record.created_at_ms));
  value.insert_or_assign("entity_id", record.entity_id);
  value.insert_or_assign("action", record.action);
  return value;
}

// The "seq" of an entry is the commit's target_seq, not the seq of its control record. Every
// lineage starts with the root, so the list is never empty and its first entry is all zeros.
JsonArray version_entries(const Lineage& records, bool selected) {
  JsonArray entries;
  entries.reserve(records.size());
  for (const CommitRecord* record : records) {
    JsonObject entry;
    entry.insert_or_assign("version", JsonValue(record->version));
    entry.insert_or_assign("seq", JsonValue(record->target_seq));
    entry.insert_or_assign("created_at_ms", JsonValue(record->created_at_ms));
    if (selected) {
      entry.insert_or_assign("prev_version", JsonValue(record->prev_version));
      entry.insert_or_assign("target_seq", JsonValue(record->target_seq));
    }
    entries.push_back(JsonValue(std::move(entry)));
  }
  return entries;
}

JsonArray dropped_ranges(const Fold& fold) {
  JsonArray ranges;
  ranges.reserve(fold.dropped.size());
  for (const DroppedRange& range : fold.dropped) {
    JsonObject value;
    value.insert_or_assign("start_version", JsonValue(range.start_version));
    value.insert_or_assign("end_version", JsonValue(range.end_version));
    value.insert_or_assign("start_seq", JsonValue(range.start_seq));
    value.insert_or_assign("end_seq", JsonValue(range.end_seq));
    ranges.push_back(JsonValue(std::move(value)));
  }
  return ranges;
}

}  // namespace

std::string design_namespace(std::string_view workflow_id) {
  std::string name = "wf_design:";
  name += workflow_id;
  return name;
}

std::expected<JsonObject, std::string> workflow_design_history_value(std::string_view workflow_id,
                                                                     std::span<const EntityEventEnvelope> events,
                                                                     std::string_view materialization_status) {
  std::expected<Fold, std::string> folded = fold_stream(events);
  if (!folded) return std::unexpected(std::move(folded.error()));
  const Fold& fold = *folded;

  auto current_record = fold.commits.find(fold.current);
  // A successful fold guarantees a record for a positive current version; the 0 serves the empty
  // design.
  const std::int64_t current_seq = current_record != fold.commits.end() ? current_record->second.target_seq : 0;

  JsonArray timeline;
  // Comparing first keeps the unsigned subtraction from wrapping on short streams. With 620
  // control records this starts at index 120 and keeps the last 500.
  const std::size_t first = fold.controls.size() > kDesignTimelineLimit ? fold.controls.size() - kDesignTimelineLimit : 0;
  timeline.reserve(fold.controls.size() - first);
  for (std::size_t i = first; i < fold.controls.size(); ++i) {
    timeline.push_back(JsonValue(timeline_entry(*fold.controls[i])));
  }

  JsonObject commits;
  commits.reserve(fold.commits.size());
  // Walks the whole table, so commits on dropped branches are listed too. The integer keys put 2
  // before 10, which their text forms would not.
  for (const auto& [version, record] : fold.commits) {
    commits.insert_or_assign(std::to_string(version), JsonValue(commit_value(record)));
  }

  JsonObject history;
  history.insert_or_assign("workflow_id", JsonValue(workflow_id));
  history.insert_or_assign("namespace", JsonValue(design_namespace(workflow_id)));
  history.insert_or_assign("current_version", JsonValue(fold.current));
  history.insert_or_assign("active_tip_version", JsonValue(fold.tip));
  // Follows the tip and can therefore lie below allocated_max_version after a drop; a new version
  // number must be derived from the latter.
  history.insert_or_assign("max_version", JsonValue(fold.tip));
  history.insert_or_assign("allocated_max_version", JsonValue(fold.allocated));
  history.insert_or_assign("current_seq", JsonValue(current_seq));
  history.insert_or_assign("can_undo", JsonValue(can_undo(fold)));
  history.insert_or_assign("can_redo", JsonValue(can_redo(fold)));
  history.insert_or_assign("versions", JsonValue(version_entries(fold.active, false)));
  history.insert_or_assign("selected_versions", JsonValue(version_entries(fold.selected, true)));
  history.insert_or_assign("dropped_ranges", JsonValue(dropped_ranges(fold)));
  history.insert_or_assign("latest_seq", JsonValue(fold.latest_seq));
  history.insert_or_assign("timeline", JsonValue(std::move(timeline)));
  history.insert_or_assign("commits", JsonValue(std::move(commits)));
  history.insert_or_assign("materialization_status", JsonValue(materialization_status));
  return history;
}

// The events must carry their entity payloads here, because the graph is rebuilt from them.
// Folding first means a broken lineage is reported before any replay.
std::expected<JsonObject, std::string> workflow_design_graph_value(std::string_view workflow_id,
                                                                   std::span<const EntityEventEnvelope> events) {
  std::expected<Fold, std::string> folded = fold_stream(events);
  if (!folded) return std::unexpected(std::move(folded.error()));
  const Fold& fold = *folded;
  JsonObject graph = graph_at_version(events, fold.current);

  JsonObject view;
  view.insert_or_assign("workflow_id", JsonValue(workflow_id));
  view.insert_or_assign("current_version", JsonValue(fold.current));
  view.insert_or_assign("active_tip_version", JsonValue(fold.tip));
  view.insert_or_assign("can_undo", JsonValue(can_undo(fold)));
  view.insert_or_assign("can_redo", JsonValue(can_redo(fold)));
  view.insert_or_assign("materialization_status", JsonValue("ready"));
  for (std::string_view key : {std::string_view("nodes"), std::string_view("edges")}) {
    // The lookup is mutable so that the list can be moved out of the local graph. A missing or
    // non-array member becomes an empty array, so the view has both keys in every case.
    JsonValue* list = graph.find(key);
    view.insert_or_assign(std::string(key),
                          list != nullptr && list->is_array() ? std::move(*list) : JsonValue(JsonArray()));
  }
  return view;
}

}  // namespace marnivole
