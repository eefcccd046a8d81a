/*
 * Runs one workflow design change, an entity mutation or an undo or redo step, as a single store
 * transaction. The body locks the workflow, rereads the event stream if newer events exist, then
 * appends either an entity event with its control records or one control record that moves the
 * current version. Unless an undo or redo has nowhere to go, it ends by folding the history again
 * from the stream and storing its projection, and the answer draws on that history. A refusal or
 * store failure comes back as an error, which run_design_change turns into a 404 or 409 answer.
 */
#include "workflow/design/design_change.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "json/error_text.h"
#include "json/json_writer.h"
#include "workflow/design/design_events.h"
#include "workflow/design/design_history.h"
#include "workflow/design/design_json.h"
#include "workflow/design/design_projection.h"
#include "workflow/design/design_replay.h"

namespace marnivole {
namespace {

constexpr std::string_view kEntityNotFound = "MARNIVOLE_DESIGN_ENTITY_NOT_FOUND";
constexpr std::string_view kDesignConflict = "MARNIVOLE_WORKFLOW_DESIGN_CONFLICT";

// The fallback is static, so the returned reference stays valid when the key is missing or holds
// another kind. Otherwise it refers into object and lives no longer than that.
const JsonArray& array_member(const JsonObject& object, std::string_view key) {
  static const JsonArray kEmpty;
  const JsonValue* value = object.find(key);
  return value != nullptr && value->is_array() ? value->as_array() : kEmpty;
}

// The body of one change transaction. Holds what the mend may refresh (the
// events and the history) and the refusal of the mutation, if any.
class ChangeBody {
 public:
  // The store, rules and request are held by reference and must outlive the body. The request is
  // changed in place: catch_up may replace its events and history, and a noop undo or redo moves
  // the history out.
  ChangeBody(DatabaseStore& store, const DesignStoreRules& rules, DesignChangeRequest& request, UuidSource uuids)
      : store_(store),
        rules_(rules),
        request_(request),
        uuids_(uuids),
        namespace_(design_namespace(request.workflow_id)) {}

  // Set only when mutate_design_graph refuses the change; a store failure leaves it empty.
  const std::optional<DesignAnswer>& refusal() const noexcept { return refusal_; }

  DatabaseResult<JsonObject> operator()(UnitOfWork& uow) {
    // The lock comes before any read, so another change of this workflow that takes it cannot slip
    // in between the catch-up check and the appends.
    if (DatabaseResult<void> locked = uow.run(store_op::Lock{.scope = StoreLockScope::kWorkflowDesign,
                                                             .key = request_.workflow_id,
                                                             .mode = StoreLockMode::kExclusive});
        !locked) {
      return std::unexpected(std::move(locked.error()));
    }
    if (DatabaseResult<void> fresh = catch_up(uow); !fresh) return std::unexpected(std::move(fresh.error()));
    // Read only after catch_up, which may have replaced the history; the version decisions below
    // rest on these two numbers.
    current_ = design_member_integer(request_.history, "current_version");
    tip_ = design_member_integer(request_.history, "active_tip_version");
    switch (request_.route.target) {
      case DesignTarget::kUndo:
      case DesignTarget::kRedo:
        return move_current(uow);
      default:
        return change_entity(uow);
    }
  }

 private:
  // Gives a refusal reached in this body the same error type as a store failure, since a
  // DatabaseError is all the body can return besides its answer.
  DatabaseError aborted(std::string reason) const {
    return DatabaseError(store_.backend(), DatabaseError::TransactionAborted{std::move(reason)});
  }

  // The versions were decided from the stream read before the transaction;
  // a change that committed since then makes the body read them again.
  DatabaseResult<void> catch_up(UnitOfWork& uow) {
    // One event past latest_seq is enough to show that the history is stale, so the probe asks for
    // at most one and the full replay runs only then.
    DatabaseResult<std::vector<EntityEventEnvelope>> newer = replay_design_events(
        uow, namespace_, design_member_integer(request_.history, "latest_seq"), 1, DesignPayloads::kControlOnly);
    if (!newer) return std::unexpected(std::move(newer.error()));
    if (newer->empty()) return {};
    // Unlike the probe, this replay loads the payloads the route calls for, because change_entity
    // rebuilds the graph from these events.
    DatabaseResult<std::vector<EntityEventEnvelope>> events =
        replay_design_events(uow, namespace_, 0, kDesignReplayWhole, design_route_payloads(request_.route));
    if (!events) return std::unexpected(std::move(events.error()));
    std::expected<JsonObject, std::string> history = workflow_design_history_value(request_.workflow_id, *events, "ready");
    if (!history) return std::unexpected(aborted(std::move(history.error())));
    request_.events = std::move(*events);
    request_.history = std::move(*history);
    return {};
  }

  // {designer_id, source, ts_ms}: the head of every control record.
  JsonObject control_payload() const {
    JsonObject payload;
    payload.insert_or_assign("designer_id", JsonValue(request_.designer_id));
    payload.insert_or_assign("source", JsonValue("rest"));
    payload.insert_or_assign("ts_ms", JsonValue(request_.ts_ms));
    return payload;
  }

  DatabaseResult<AppendedRawEvent> append(UnitOfWork& uow, std::string entity_kind, std::string entity_id,
                                          std::string op, const JsonValue& payload) {
    return uow.run(store_op::RawAppend{
        .namespace_name = namespace_,
        .event_id = uuid_hyphenated(uuids_()),
        .entity_kind = std::move(entity_kind),
        .entity_id = std::move(entity_id),
        .op = std::move(op),
        .payload_json = compact_json(payload),
    });
  }

  // Control records share the namespace of the entity events and carry the workflow id as entity
  // id, so one replay yields both kinds in stream order.
  DatabaseResult<AppendedRawEvent> append_control(UnitOfWork& uow, std::string op, JsonObject payload) {
    return append(uow, "design_control", request_.workflow_id, std::move(op), JsonValue(std::move(payload)));
  }

  // Records which versions a new change abandons. With current_ 2, tip_ 5 and listed versions 1,
  // 2, 4 and 5, kListedAboveCurrent writes the range 4 to 5 and kCurrentToTip writes 3 to 5; both
  // take drop_from_seq from version 4.
  DatabaseResult<void> append_branch_drop(UnitOfWork& uow) {
    const JsonArray& versions = array_member(request_.history, "versions");
    const JsonValue* first_above = nullptr;
    const JsonValue* last_above = nullptr;
    for (const JsonValue& entry : versions) {
      // The list is taken to be in ascending order: the first match gives the low end of the range
      // and the last match the high end.
      if (design_member_integer(entry, "version") <= current_) continue;
      if (first_above == nullptr) first_above = &entry;
      last_above = &entry;
    }
    // These bounds stand unchanged under kCurrentToTip; the listed rule replaces them when an
    // entry above current_ exists.
    std::int64_t from_version = current_ + 1;
    std::int64_t to_version = tip_;
    std::int64_t from_seq = first_above != nullptr ? design_member_integer(*first_above, "seq") : 0;
    std::int64_t to_seq = 0;
    if (rules_.branch_drop == BranchDropRule::kListedAboveCurrent) {
      if (first_above != nullptr) from_version = design_member_integer(*first_above, "version", current_ + 1);
      if (last_above != nullptr) {
        to_version = design_member_integer(*last_above, "version", tip_);
        to_seq = design_member_integer(*last_above, "seq");
      }
    } else if (!versions.empty()) {
      to_seq = design_member_integer(versions.back(), "seq");
    }
    JsonObject payload = control_payload();
    payload.insert_or_assign("drop_from_version", JsonValue(from_version));
    payload.insert_or_assign("drop_to_version", JsonValue(to_version));
    payload.insert_or_assign("drop_from_seq", JsonValue(from_seq));
    payload.insert_or_assign("drop_to_seq", JsonValue(to_seq));
    DatabaseResult<AppendedRawEvent> appended = append_control(uow, "BRANCH_DROPPED", std::move(payload));
    if (!appended) return std::unexpected(std::move(appended.error()));
    return {};
  }

  // Replays the stream with this transaction's appends, folds the new
  // history and stores its projection.
  DatabaseResult<JsonObject> refresh(UnitOfWork& uow) {
    // Folding the history needs no entity payloads, so only the control payloads are loaded,
    // whatever the route.
    DatabaseResult<std::vector<EntityEventEnvelope>> events =
        replay_design_events(uow, namespace_, 0, kDesignReplayWhole, DesignPayloads::kControlOnly);
    if (!events) return std::unexpected(std::move(events.error()));
    std::expected<JsonObject, std::string> history = workflow_design_history_value(request_.workflow_id, *events, "ready");
    if (!history) return std::unexpected(aborted(std::move(history.error())));
    // Written in the same transaction as the appends, so the projection and the events are
    // committed or dropped together.
    DatabaseResult<void> stored = uow.run(store_op::ReplaceNamedProjection{
        .namespace_name = std::string(kDesignProjectionNamespace),
        .key = request_.workflow_id,
        .write = workflow_design_projection_write(*history),
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    return std::move(*history);
  }

  DatabaseResult<JsonObject> change_entity(UnitOfWork& uow) {
    // The graph is taken at current_, not at the tip, so a change made after an undo builds on the
    // version undone to. The original is kept beside the edited copy because both deltas are
    // computed from the pair.
    const JsonValue before(graph_at_version(request_.events, current_));
    JsonValue after = before;
    std::expected<DesignMutation, DesignAnswer> mutation =
        mutate_design_graph(request_.workflow_id, request_.route, request_.input, after.as_object(), uuids_);
    if (!mutation) {
      // The reason is serialized before the refusal is moved away. The refusal itself is kept
      // because run_design_change needs its code, which the returned error does not carry as a
      // field. Nothing has been appended yet at this point.
      std::string reason = compact_json(mutation.error().body);
      refusal_ = std::move(mutation.error());
      return std::unexpected(aborted(std::move(reason)));
    }

    // Versions above current_ could still be redone. The new change replaces that branch, and its
    // drop is recorded ahead of the new version's own events.
    if (current_ < tip_) {
      if (DatabaseResult<void> dropped = append_branch_drop(uow); !dropped) {
        return std::unexpected(std::move(dropped.error()));
      }
    }
    // Numbering continues from the highest allocated version, not from current_ or tip_, so
    // dropped numbers are not given out again. With allocated_max_version 5 and current_ 3, the
    // new version is 6 with prev_version 3.
    const std::int64_t allocated = design_member_integer(request_.history, "allocated_max_version");
    // Tested before the addition, because overflow of a signed integer is undefined.
    if (allocated == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(
          aborted(error_text("Workflow design version space exhausted at version={}", {allocated})));
    }
    const std::int64_t version = allocated + 1;

    EntityEventEnvelope event = design_entity_event(mutation->action, mutation->entity_id, after.as_object(), uuids_);
    // Sent directly rather than through append, which would draw a second event id in place of the
    // one design_entity_event made.
    DatabaseResult<AppendedRawEvent> stored = uow.run(store_op::RawAppend{
        .namespace_name = namespace_,
        .event_id = std::move(event.event_id),
        .entity_kind = std::move(event.entity_kind),
        .entity_id = std::move(event.entity_id),
        .op = std::move(event.op),
        .payload_json = compact_json(event.payload),
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The store assigns this number on append, and the commit record, the delta and any snapshot
    // refer to it, so the entity event has to be stored before them.
    const std::int64_t seq = stored->event.seq;

    JsonObject commit = control_payload();
    commit.insert_or_assign("action", JsonValue(design_action_text(mutation->action)));
    commit.insert_or_assign("entity_id", JsonValue(mutation->entity_id));
    commit.insert_or_assign("version", JsonValue(version));
    commit.insert_or_assign("prev_version", JsonValue(current_));
    commit.insert_or_assign("target_seq", JsonValue(seq));
    if (DatabaseResult<AppendedRawEvent> committed = append_control(uow, "MUTATION_COMMITTED", std::move(commit));
        !committed) {
      return std::unexpected(std::move(committed.error()));
    }

    // The two deltas come from the same pair with the arguments swapped: the forward one leads
    // from current_ to the new version, the inverse one leads back.
    DatabaseResult<void> delta = uow.run(store_op::PutWorkflowDesignDelta{
        .workflow_id = request_.workflow_id,
        .delta = WorkflowDesignDeltaWrite{.version = version,
                                          .prev_version = current_,
                                          .target_seq = seq,
                                          .forward_json = compact_json(JsonValue(visible_delta(before, after))),
                                          .inverse_json = compact_json(JsonValue(visible_delta(after, before))),
                                          .schema_version = 1},
    });
    if (!delta) return std::unexpected(std::move(delta.error()));
    // The whole graph is stored only for version numbers that are multiples of the interval; the
    // versions between them get just their delta.
    if (version % kDesignSnapshotInterval == 0) {
      DatabaseResult<void> snapshot = uow.run(store_op::PutWorkflowDesignSnapshot{
          .workflow_id = request_.workflow_id,
          .version = version,
          .seq = seq,
          .payload_json = compact_json(after),
          .schema_version = 1,
      });
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    }

    // Has to follow the appends, since the version and the undo and redo flags in the answer are
    // read from this refolded history.
    DatabaseResult<JsonObject> history = refresh(uow);
    if (!history) return history;
    JsonObject answer;
    answer.insert_or_assign("workflow_id", JsonValue(request_.workflow_id));
    answer.insert_or_assign("namespace", JsonValue(namespace_));
    answer.insert_or_assign(design_action_is_node(mutation->action) ? "node_id" : "edge_id",
                            JsonValue(mutation->entity_id));
    answer.insert_or_assign("designer_id", JsonValue(request_.designer_id));
    answer.insert_or_assign("deleted", JsonValue(mutation->deleted));
    answer.insert_or_assign("version", design_member_or_null(*history, "current_version"));
    answer.insert_or_assign("seq", JsonValue(seq));
    answer.insert_or_assign("can_undo", design_member_or_null(*history, "can_undo"));
    answer.insert_or_assign("can_redo", design_member_or_null(*history, "can_redo"));
    return answer;
  }

  // Undo follows prev_version of the selected entry for current_, while redo takes the entry
  // listed after current_. With versions 1, 2, 3 and 6, where 6 has prev_version 3, undo from 6
  // goes to 3 and redo from 3 goes to 6.
  DatabaseResult<JsonObject> move_current(UnitOfWork& uow) {
    const bool undo = request_.route.target == DesignTarget::kUndo;
    // The starting value decides what happens without a match: undo falls back to version 0, while
    // redo stays at current_ and becomes a noop.
    std::int64_t target = undo ? 0 : current_;
    if (undo) {
      for (const JsonValue& entry : array_member(request_.history, "selected_versions")) {
        const JsonValue* version = entry.find("version");
        if (version != nullptr && version->get_i64() == current_) {
          target = design_member_integer(entry, "prev_version");
          break;
        }
      }
    } else {
      std::vector<std::int64_t> versions;
      for (const JsonValue& entry : array_member(request_.history, "versions")) {
        const JsonValue* version = entry.find("version");
        if (version == nullptr) continue;
        if (std::optional<std::int64_t> number = version->get_i64()) versions.push_back(*number);
      }
      auto at = std::find(versions.begin(), versions.end(), current_);
      // The last listed version has no successor, so the iterator is checked against the end
      // before it is read.
      if (at != versions.end() && at + 1 != versions.end()) target = *(at + 1);
    }
    // A noop appends nothing and leaves the stored projection alone. It answers with the history
    // already at hand, in the same shape as a real move. The second test keeps an undo at version
    // 0 a noop whatever the entries say.
    if (target == current_ || (undo && current_ == 0)) {
      JsonObject answer = std::move(request_.history);
      answer.insert_or_assign("status", JsonValue("noop"));
      return answer;
    }

    const JsonValue* commits = request_.history.find("commits");
    // Commits are keyed by the version in decimal text. A target without an entry there gets
    // target_seq 0.
    const JsonValue* commit = commits != nullptr ? commits->find(std::to_string(target)) : nullptr;
    JsonObject payload = control_payload();
    payload.insert_or_assign("from_version", JsonValue(current_));
    payload.insert_or_assign("to_version", JsonValue(target));
    payload.insert_or_assign("target_seq",
                             JsonValue(commit != nullptr ? design_member_integer(*commit, "target_seq") : 0));
    // This single control record is the whole move: no entity event, delta or new version number
    // is made, so the versions stay available for later steps.
    if (DatabaseResult<AppendedRawEvent> appended =
            append_control(uow, undo ? "UNDO_APPLIED" : "REDO_APPLIED", std::move(payload));
        !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    DatabaseResult<JsonObject> history = refresh(uow);
    if (!history) return history;
    history->insert_or_assign("status", JsonValue("ok"));
    return history;
  }

  DatabaseStore& store_;
  const DesignStoreRules& rules_;
  DesignChangeRequest& request_;
  UuidSource uuids_;
  std::string namespace_;
  // Both are set at the start of each run of the body, once the history is up to date; 0 also
  // stands for a missing member.
  std::int64_t current_ = 0;
  std::int64_t tip_ = 0;
  // Outlives the failed transaction, so the code of the refusal can still be read afterwards.
  std::optional<DesignAnswer> refusal_;
};

}  // namespace

DesignStoreRules sqlite_design_store_rules() {
  return DesignStoreRules{.branch_drop = BranchDropRule::kListedAboveCurrent};
}

DesignStoreRules postgres_design_store_rules() {
  return DesignStoreRules{.branch_drop = BranchDropRule::kCurrentToTip};
}

// A backend other than kPostgres gets the SQLite rules.
DesignStoreRules design_store_rules(DatabaseBackend backend) {
  return backend == DatabaseBackend::kPostgres ? postgres_design_store_rules() : sqlite_design_store_rules();
}

// The request is taken by value because the body rewrites it and may move its history into the
// answer.
DesignAnswer run_design_change(DatabaseStore& store, const DesignStoreRules& rules, DesignChangeRequest request,
                               UuidSource uuids) {
  ChangeBody body(store, rules, request, uuids);
  DatabaseResult<JsonObject> outcome = store.transaction(body);
  if (outcome) return DesignAnswer{.status = 200, .body = JsonValue(std::move(*outcome))};
  // Only the two codes for a missing node or edge give 404; other refusals and store failures, a
  // failed lock included, give 409. The refusal's own status and code are not passed on as such:
  // the answer carries kEntityNotFound or kDesignConflict instead.
  const std::string_view refused = body.refusal() ? design_error_code(*body.refusal()) : std::string_view();
  const bool not_found = refused == "MARNIVOLE_NODE_NOT_FOUND" || refused == "MARNIVOLE_EDGE_NOT_FOUND";
  return design_store_error(not_found ? 404 : 409, not_found ? kEntityNotFound : kDesignConflict, outcome.error());
}

}  // namespace marnivole
