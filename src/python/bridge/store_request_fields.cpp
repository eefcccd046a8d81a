/*
 * Binds the JSON fields of store requests to the C++ members that hold them, with one kind_fields
 * overload per store operation. The std::type_identity argument carries no data and serves only to
 * pick the overload, so a table can be fetched before an operation object exists. An overload
 * lists its fields through table, which erases the operation type so that the results share one
 * vector type. Requests also have an array form in which fields go by place, so the order inside a
 * table is part of the wire format: reordering or inserting entries changes what existing arrays
 * mean. Required, defaulted and optional-in-array entries differ in what a caller may leave out.
 */
#include "python/bridge/store_request_fields.h"

#include <initializer_list>
#include <utility>

#include "json/json_record_error.h"
#include "store/metadata_filter.h"

namespace marnivole::store_request_detail {

namespace {

namespace op = store_op;
using Usize = JsonUsizeCodec;

// Callers name R explicitly and pass a braced list of fields that all belong to that one operation
// type; a member pointer into an unrelated struct does not compile. The order of the list is the
// order of the description.
template <class R>
std::vector<JsonFieldDescription> table(std::initializer_list<JsonField<R>> fields) {
  // The array behind the initializer list lives only until the caller's return statement ends, so
  // the returned vector must not keep pointers into it.
  return json_record_detail::erase_fields<R>(fields);
}

// The nested records (compare-and-swap items, graph records) and the metric
// read by their own descriptions (store/event_records.h, graph_records.h).

// A metadata filter: a JSON object ("a map"), held by key.
struct MetadataFilterCodec {
  // Goes through a plain JsonObject, so the syntax and type checks are those of the ordinary
  // object codec, and only the last step is specific to filters.
  static JsonReadResult read_text(JsonReader& reader, MetadataFilter& out) {
    JsonObject object;
    // A failed read returns before out is assigned, so the caller's filter keeps its earlier
    // content and the error passes up unchanged.
    if (auto read = JsonCodec<JsonObject>::read_text(reader, object); !read) return read;
    // The local object is not needed again, so it is moved into the conversion rather than copied.
    out = metadata_filter_from_object(std::move(object));
    return {};
  }
  // Reads from an already parsed value that must stay intact, hence the const reference. The path
  // goes to the object codec with the value, and a failure leaves out untouched.
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, MetadataFilter& out) {
    JsonObject object;
    if (auto read = JsonCodec<JsonObject>::read_value(value, path, object); !read) return read;
    out = metadata_filter_from_object(std::move(object));
    return {};
  }
  // Same result as read_value, but the value is taken by non-const reference, so its content may
  // be consumed. Callers must not rely on the value afterwards.
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, MetadataFilter& out) {
    JsonObject object;
    if (auto read = JsonCodec<JsonObject>::take_value(value, path, object); !read) return read;
    out = metadata_filter_from_object(std::move(object));
    return {};
  }
  // Builds an object from the filter's pairs, the reverse of the read methods. The filter is
  // const, so keys and values are copied, and an empty filter gives an empty object rather than
  // null.
  static JsonValue write_value(const MetadataFilter& filter) {
    JsonObject object;
    object.reserve(filter.size());
    // Assigning by key means that if a key came up twice the later value would win, so the object
    // holds one entry per key.
    for (const auto& [key, value] : filter) object.insert_or_assign(key, value);
    return JsonValue(std::move(object));
  }
  // Writes by way of write_value, so the text form and the value form of a filter cannot drift
  // apart. The text is added to out through the compact writer.
  static void write_text(std::string& out, const MetadataFilter& filter) {
    push_compact_json(out, write_value(filter));
  }
};

}  // namespace

// ---- sequences and the raw event log -----------------------------------------------

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CurrentGlobalSeq>) { return {}; }
// An empty table means the operation takes no arguments. The overload is still needed, because the
// tag for one operation does not convert to the tag for another.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::NextGlobalSeq>) { return {}; }

// The table has the same shape as the one for NextUserSeq. Only the operation type tells reading
// from advancing, so the two cannot be told apart by their fields.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CurrentUserSeq>) {
  using R = op::CurrentUserSeq;
  return table<R>({json_required<&R::user_id>("user_id")});
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::NextUserSeq>) {
  using R = op::NextUserSeq;
  return table<R>({json_required<&R::user_id>("user_id")});
}

// The user id comes first and the number second. In array form a swap of the two entries would put
// the id where the value belongs.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::SetUserSeq>) {
  using R = op::SetUserSeq;
  return table<R>({json_required<&R::user_id>("user_id"), json_required<&R::value>("value")});
}

// The scoped operations mirror the user ones but use the key scope_id, so an object written for a
// user sequence does not supply the field required here.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CurrentScopedSeq>) {
  using R = op::CurrentScopedSeq;
  return table<R>({json_required<&R::scope_id>("scope_id")});
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::NextScopedSeq>) {
  using R = op::NextScopedSeq;
  return table<R>({json_required<&R::scope_id>("scope_id")});
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::SetScopedSeq>) {
  using R = op::SetScopedSeq;
  return table<R>({json_required<&R::scope_id>("scope_id"), json_required<&R::value>("value")});
}

// The JSON key is "namespace", a reserved word in C++, which is why the member is called
// namespace_name here and in the tables below.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::AllocEventSeq>) {
  using R = op::AllocEventSeq;
  return table<R>({json_required<&R::namespace_name>("namespace")});
}

// The request holds neither a sequence number nor a creation time, unlike RawRestore, where the
// caller must supply both. The member pointer &R::op is looked up inside R, so it does not clash
// with the namespace alias op.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RawAppend>) {
  using R = op::RawAppend;
  return table<R>({
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::event_id>("event_id"),
      json_required<&R::entity_kind>("entity_kind"),
      json_required<&R::entity_id>("entity_id"),
      json_required<&R::op>("op"),
      json_required<&R::payload_json>("payload_json"),
  });
}

// This is not RawAppend with extras at the end: seq sits in second place, so event_id moves from
// place two to place three. An array built for one operation must not be sent as the other.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RawRestore>) {
  using R = op::RawRestore;
  return table<R>({
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::seq>("seq"),
      json_required<&R::event_id>("event_id"),
      json_required<&R::entity_kind>("entity_kind"),
      json_required<&R::entity_id>("entity_id"),
      json_required<&R::op>("op"),
      json_required<&R::payload_json>("payload_json"),
      json_required<&R::created_at>("created_at"),
  });
}

// The limit is required here, while the listing operations further down default theirs. It names
// the Usize codec explicitly, and json_field_as then needs the field kind spelled out as an
// argument.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ExclusiveRawReplay>) {
  using R = op::ExclusiveRawReplay;
  return table<R>({
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::after_seq>("after_seq"),
      json_field_as<Usize, &R::limit>("limit", JsonFieldKind::kRequired),
  });
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::LatestRetainedEventSeq>) {
  using R = op::LatestRetainedEventSeq;
  return table<R>({json_required<&R::namespace_name>("namespace")});
}

// Both fields are required, so a prune request cannot be read without an explicit sequence bound.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::PruneEntityEventsAfter>) {
  using R = op::PruneEntityEventsAfter;
  return table<R>({json_required<&R::namespace_name>("namespace"), json_required<&R::to_seq>("to_seq")});
}

// ---- cursors and entity projection recovery ----------------------------------------

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CursorGet>) {
  using R = op::CursorGet;
  return table<R>({json_required<&R::namespace_name>("namespace"), json_required<&R::consumer>("consumer")});
}

// Field names, order and presence match StrictCursorAdvance exactly. Any difference in how the two
// treat last_seq has to come from the code that runs the operation, since nothing in the table can
// express it.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::LegacyCursorSet>) {
  using R = op::LegacyCursorSet;
  return table<R>({
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::consumer>("consumer"),
      json_required<&R::last_seq>("last_seq"),
  });
}

// Kept as its own table although it equals the one for LegacyCursorSet, so a field can be added to
// one operation without changing the other's wire format.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::StrictCursorAdvance>) {
  using R = op::StrictCursorAdvance;
  return table<R>({
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::consumer>("consumer"),
      json_required<&R::last_seq>("last_seq"),
  });
}

// The JSON is flat while the C++ side is nested. Two member pointers form a path, so "consumer"
// lands in request.consumer without a "request" level in the JSON. The abort flag comes last and
// is defaulted, so an array of five entries is enough.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RecoverEntityProjection>) {
  using R = op::RecoverEntityProjection;
  using Q = EntityRecoveryRequest;
  return table<R>({
      json_required<&R::request, &Q::namespace_name>("namespace"),
      json_required<&R::request, &Q::consumer>("consumer"),
      json_required<&R::request, &Q::projection_namespace>("projection_namespace"),
      json_required<&R::request, &Q::projection_key>("projection_key"),
      json_field_as<Usize, &R::request, &Q::batch_limit>("batch_limit", JsonFieldKind::kRequired),
      json_defaulted<&R::request, &Q::abort_after_projection>("abort_after_projection"),
  });
}

// Differs from recovery by having no batch_limit, which moves abort_after_projection from place
// six to place five. In array form the fifth entry is therefore a number for recovery and the flag
// here.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RebuildEntityProjection>) {
  using R = op::RebuildEntityProjection;
  using Q = EntityRebuildRequest;
  return table<R>({
      json_required<&R::request, &Q::namespace_name>("namespace"),
      json_required<&R::request, &Q::consumer>("consumer"),
      json_required<&R::request, &Q::projection_namespace>("projection_namespace"),
      json_required<&R::request, &Q::projection_key>("projection_key"),
      json_defaulted<&R::request, &Q::abort_after_projection>("abort_after_projection"),
  });
}

// ---- named and stage-1 node projections ------------------------------------------

namespace {

// Shared by the get and clear operations of both projection families. It compiles only for an
// operation with direct members namespace_name and key, and a change here alters the wire format
// of all its users at once.
template <class R>
std::vector<JsonFieldDescription> namespace_and_key() {
  return table<R>({json_required<&R::namespace_name>("namespace"), json_required<&R::key>("key")});
}

// Serves the two list operations and ClearProjectionNamespace. Other tables that hold only a
// namespace are written out separately and do not follow a change made here.
template <class R>
std::vector<JsonFieldDescription> namespace_only() {
  return table<R>({json_required<&R::namespace_name>("namespace")});
}

// Both replace operations keep their projection data in a member named write of the same type, so
// one template covers them. Namespace and key sit on the operation itself, while the remaining
// five fields are reached through write. All seven are required, so a replace cannot leave part of
// the stored state unstated.
template <class R>
std::vector<JsonFieldDescription> projection_replace() {
  using W = NamedProjectionWrite;
  return table<R>({
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::key>("key"),
      json_required<&R::write, &W::payload>("payload"),
      json_required<&R::write, &W::last_authoritative_seq>("last_authoritative_seq"),
      json_required<&R::write, &W::last_materialized_seq>("last_materialized_seq"),
      json_required<&R::write, &W::projection_schema_version>("projection_schema_version"),
      json_required<&R::write, &W::materialization_status>("materialization_status"),
  });
}

}  // namespace

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetNamedProjection>) {
  return namespace_and_key<op::GetNamedProjection>();
}
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ListNamedProjections>) {
  return namespace_only<op::ListNamedProjections>();
}
// Unlike the compare-and-swap request, a replace has no expected sequence fields, so it cannot
// carry a condition on the state it overwrites.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ReplaceNamedProjection>) {
  return projection_replace<op::ReplaceNamedProjection>();
}

// The paths reach up to three levels, as in update.write.payload, yet the JSON stays flat. The two
// expected values stand in places four and five, ahead of the new ones. In a replace array, place
// four is already the new last_authoritative_seq, so the two layouts are not interchangeable.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CompareAndSwapNamedProjection>) {
  using R = op::CompareAndSwapNamedProjection;
  using C = NamedProjectionCas;
  using W = NamedProjectionWrite;
  return table<R>({
      json_required<&R::update, &C::namespace_name>("namespace"),
      json_required<&R::update, &C::key>("key"),
      json_required<&R::update, &C::write, &W::payload>("payload"),
      json_optional_in_array<&R::update, &C::expected_last_authoritative_seq>("expected_last_authoritative_seq"),
      json_optional_in_array<&R::update, &C::expected_last_materialized_seq>("expected_last_materialized_seq"),
      json_required<&R::update, &C::write, &W::last_authoritative_seq>("last_authoritative_seq"),
      json_required<&R::update, &C::write, &W::last_materialized_seq>("last_materialized_seq"),
      json_required<&R::update, &C::write, &W::projection_schema_version>("projection_schema_version"),
      json_required<&R::update, &C::write, &W::materialization_status>("materialization_status"),
  });
}

// The batch form is one field holding the list of updates, not the flat fields of the single form.
// The items are read by their own description, so a field added to the single operation above does
// not appear here by itself.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CompareAndSwapNamedProjections>) {
  using R = op::CompareAndSwapNamedProjections;
  return table<R>({json_required<&R::updates>("updates")});
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClearNamedProjection>) {
  return namespace_and_key<op::ClearNamedProjection>();
}
// Takes no key, so the request addresses a namespace as a whole. Clearing a single projection is a
// separate operation with a required key.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClearProjectionNamespace>) {
  return namespace_only<op::ClearProjectionNamespace>();
}
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetStage1NodeProjection>) {
  return namespace_and_key<op::GetStage1NodeProjection>();
}
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ListStage1NodeProjections>) {
  return namespace_only<op::ListStage1NodeProjections>();
}
// Uses the same template as the named projections, so both families accept identical replace
// fields while the operation type keeps them apart.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ReplaceStage1NodeProjection>) {
  return projection_replace<op::ReplaceStage1NodeProjection>();
}
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClearStage1NodeProjection>) {
  return namespace_and_key<op::ClearStage1NodeProjection>();
}

// ---- workflow design versions ------------------------------------------------------

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::PutWorkflowDesignSnapshot>) {
  using R = op::PutWorkflowDesignSnapshot;
  return table<R>({
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::version>("version"),
      json_required<&R::seq>("seq"),
      json_required<&R::payload_json>("payload_json"),
      json_required<&R::schema_version>("schema_version"),
  });
}

// Asks with max_version, not version as in the put request. The key differs on purpose of the
// lookup: the caller gives an upper bound rather than the number of a stored snapshot.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetWorkflowDesignSnapshot>) {
  using R = op::GetWorkflowDesignSnapshot;
  return table<R>({
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::max_version>("max_version"),
      json_required<&R::schema_version>("schema_version"),
  });
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClearWorkflowDesignSnapshots>) {
  using R = op::ClearWorkflowDesignSnapshots;
  return table<R>({json_required<&R::workflow_id>("workflow_id")});
}

// Mixes path lengths: workflow_id is a member of the operation itself, while the other six fields
// go into its delta member. In JSON they all stand side by side.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::PutWorkflowDesignDelta>) {
  using R = op::PutWorkflowDesignDelta;
  using D = WorkflowDesignDeltaWrite;
  return table<R>({
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::delta, &D::version>("version"),
      json_required<&R::delta, &D::prev_version>("prev_version"),
      json_required<&R::delta, &D::target_seq>("target_seq"),
      json_required<&R::delta, &D::forward_json>("forward_json"),
      json_required<&R::delta, &D::inverse_json>("inverse_json"),
      json_required<&R::delta, &D::schema_version>("schema_version"),
  });
}

// Uses the plain version key, in contrast to max_version in the snapshot lookup, so the two get
// requests cannot share one table.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetWorkflowDesignDelta>) {
  using R = op::GetWorkflowDesignDelta;
  return table<R>({
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::version>("version"),
      json_required<&R::schema_version>("schema_version"),
  });
}

// Takes the workflow id alone, with no version or schema version to narrow the request. Snapshots
// have a clear operation of their own with the same shape.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClearWorkflowDesignDeltas>) {
  using R = op::ClearWorkflowDesignDeltas;
  return table<R>({json_required<&R::workflow_id>("workflow_id")});
}

// ---- server runs and recorded runtime transitions -------------------------------

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CreateServerRun>) {
  using R = op::CreateServerRun;
  using C = ServerRunCreate;
  return table<R>({
      json_required<&R::run, &C::run_id>("run_id"),
      json_required<&R::run, &C::conversation_id>("conversation_id"),
      json_required<&R::run, &C::workflow_id>("workflow_id"),
      json_optional_in_array<&R::run, &C::user_id>("user_id"),
      json_required<&R::run, &C::user_turn_node_id>("user_turn_node_id"),
      json_defaulted<&R::run, &C::status>("status"),
  });
}

// A run is looked up by its id only; the workflow and conversation ids are not part of the
// request.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetServerRun>) {
  using R = op::GetServerRun;
  return table<R>({json_required<&R::run_id>("run_id")});
}

// Nothing is required, so a request without any filter is valid. In array form the filters go by
// place: giving only a limit still means filling the three places before it.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ListServerRuns>) {
  using R = op::ListServerRuns;
  return table<R>({
      json_defaulted<&R::status>("status"),
      json_defaulted<&R::workflow_id>("workflow_id"),
      json_defaulted<&R::conversation_id>("conversation_id"),
      json_field_as<Usize, &R::limit>("limit", JsonFieldKind::kDefaulted),
  });
}

// The caller does not supply a sequence number for the event. The listing request below has an
// after_seq field to continue from one.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::AppendServerRunEvent>) {
  using R = op::AppendServerRunEvent;
  return table<R>({
      json_required<&R::run_id>("run_id"),
      json_required<&R::event_type>("event_type"),
      json_required<&R::payload_json>("payload_json"),
  });
}

// Only the run id is required. An array with just that entry leaves after_seq and limit at the
// defaults held by the operation type.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ListServerRunEvents>) {
  using R = op::ListServerRunEvents;
  return table<R>({
      json_required<&R::run_id>("run_id"),
      json_defaulted<&R::after_seq>("after_seq"),
      json_field_as<Usize, &R::limit>("limit", JsonFieldKind::kDefaulted),
  });
}

// The run id and the new status are required, and the other six may be absent. They are marked
// optional in array rather than defaulted, which is a different presence rule, so do not swap one
// helper for the other as a tidy-up.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::UpdateServerRun>) {
  using R = op::UpdateServerRun;
  using U = ServerRunUpdate;
  return table<R>({
      json_required<&R::run_id>("run_id"),
      json_required<&R::update, &U::status>("status"),
      json_optional_in_array<&R::update, &U::assistant_turn_node_id>("assistant_turn_node_id"),
      json_optional_in_array<&R::update, &U::result_json>("result_json"),
      json_optional_in_array<&R::update, &U::error_json>("error_json"),
      json_optional_in_array<&R::update, &U::started_at_ms>("started_at_ms"),
      json_optional_in_array<&R::update, &U::finished_at_ms>("finished_at_ms"),
      json_optional_in_array<&R::update, &U::cancel_requested>("cancel_requested"),
  });
}

// Carries only the run id. UpdateServerRun has its own cancel_requested field, so a cancel can
// also be expressed there together with a status.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RequestServerRunCancel>) {
  using R = op::RequestServerRunCancel;
  return table<R>({json_required<&R::run_id>("run_id")});
}

// The transition is one nested JSON value, not flattened like the run fields above, so its inner
// layout is set by its own type and not by this table.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ApplyRecordedRuntimeTransition>) {
  using R = op::ApplyRecordedRuntimeTransition;
  return table<R>({
      json_required<&R::transition>("transition"),
      json_defaulted<&R::abort_after_writes>("abort_after_writes"),
  });
}

// The handoff is put in front of the transition, so the two transition operations differ from the
// first array entry on. It is required, which means a claimed transition cannot be read without
// its claim data.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ApplyClaimedRecordedRuntimeTransition>) {
  using R = op::ApplyClaimedRecordedRuntimeTransition;
  return table<R>({
      json_required<&R::handoff>("handoff"),
      json_required<&R::transition>("transition"),
      json_defaulted<&R::abort_after_writes>("abort_after_writes"),
  });
}

// All three ids are required even though the run id comes first, so a caller cannot read the state
// knowing only the run.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ReadRecordedRuntimeState>) {
  using R = op::ReadRecordedRuntimeState;
  return table<R>({
      json_required<&R::run_id>("run_id"),
      json_required<&R::workflow_id>("workflow_id"),
      json_required<&R::conversation_id>("conversation_id"),
  });
}

// ---- index jobs and applied fingerprints -------------------------------------------

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetIndexAppliedFingerprint>) {
  using R = op::GetIndexAppliedFingerprint;
  return table<R>({
      json_defaulted<&R::namespace_name>("namespace"),
      json_required<&R::coalesce_key>("coalesce_key"),
  });
}

// In array form the namespace must hold its place because the required coalesce_key follows it. An
// array of two entries is enough, leaving applied_fingerprint and last_job_id at their defaults.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::SetIndexAppliedFingerprint>) {
  using R = op::SetIndexAppliedFingerprint;
  return table<R>({
      json_defaulted<&R::namespace_name>("namespace"),
      json_required<&R::coalesce_key>("coalesce_key"),
      json_defaulted<&R::applied_fingerprint>("applied_fingerprint"),
      json_defaulted<&R::last_job_id>("last_job_id"),
  });
}

// The fields fill the nested job member. The namespace is defaulted yet stands second, so an
// object may omit it, but an array must keep that place for entity_kind to land in the third.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::EnqueueIndexJob>) {
  using R = op::EnqueueIndexJob;
  using J = NewIndexJob;
  return table<R>({
      json_required<&R::job, &J::job_id>("job_id"),
      json_defaulted<&R::job, &J::namespace_name>("namespace"),
      json_required<&R::job, &J::entity_kind>("entity_kind"),
      json_required<&R::job, &J::entity_id>("entity_id"),
      json_required<&R::job, &J::index_kind>("index_kind"),
      json_required<&R::job, &J::op>("op"),
      json_optional_in_array<&R::job, &J::payload_json>("payload_json"),
      json_defaulted<&R::job, &J::max_retries>("max_retries"),
  });
}

// Here limit comes first and namespace last, the reverse of ListIndexJobs. An array with a single
// number is therefore a valid claim request but not a valid way to limit a listing.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClaimIndexJobs>) {
  using R = op::ClaimIndexJobs;
  return table<R>({
      json_field_as<Usize, &R::limit>("limit", JsonFieldKind::kDefaulted),
      json_defaulted<&R::lease_seconds>("lease_seconds"),
      json_defaulted<&R::namespace_name>("namespace"),
  });
}

// The claim token may be absent here, while AcceptIndexJobResult and RenewIndexJobLease insist on
// it. Making it required would refuse callers that now finish a job by id alone.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::MarkIndexJobDone>) {
  using R = op::MarkIndexJobDone;
  return table<R>({
      json_required<&R::job_id>("job_id"),
      json_optional_in_array<&R::claim_token>("claim_token"),
  });
}

// All four fields are required, so a result always arrives together with its hash and the token of
// the claim it was produced under.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::AcceptIndexJobResult>) {
  using R = op::AcceptIndexJobResult;
  return table<R>({
      json_required<&R::job_id>("job_id"),
      json_required<&R::claim_token>("claim_token"),
      json_required<&R::result_json>("result_json"),
      json_required<&R::result_sha256>("result_sha256"),
  });
}

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetIndexJobResult>) {
  using R = op::GetIndexJobResult;
  return table<R>({json_required<&R::job_id>("job_id")});
}

// The flag final is an ordinary member name, since C++ reserves that word only in certain
// positions. It stands before claim_token, so an array that gives a token must also fill the place
// of the flag.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::MarkIndexJobFailed>) {
  using R = op::MarkIndexJobFailed;
  return table<R>({
      json_required<&R::job_id>("job_id"),
      json_required<&R::error>("error"),
      json_defaulted<&R::final>("final"),
      json_optional_in_array<&R::claim_token>("claim_token"),
  });
}

// The third place is a required time for the next run, where MarkIndexJobFailed has its optional
// flag. The time is a point given by next_run_at_seconds, unlike the delay_seconds used when
// requeueing at the tail.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::BumpRetryAndRequeue>) {
  using R = op::BumpRetryAndRequeue;
  return table<R>({
      json_required<&R::job_id>("job_id"),
      json_required<&R::error>("error"),
      json_required<&R::next_run_at_seconds>("next_run_at_seconds"),
      json_optional_in_array<&R::claim_token>("claim_token"),
  });
}

// Both the token and the new lease length are required. ClaimIndexJobs defaults lease_seconds, but
// a renewal has to state it.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RenewIndexJobLease>) {
  using R = op::RenewIndexJobLease;
  return table<R>({
      json_required<&R::job_id>("job_id"),
      json_required<&R::claim_token>("claim_token"),
      json_required<&R::lease_seconds>("lease_seconds"),
  });
}

// The payload must be sent again with the request, since it is required. The delay may be left out
// of an object, yet an array with a claim token needs an entry for it in third place.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RequeueIndexJobAtTail>) {
  using R = op::RequeueIndexJobAtTail;
  return table<R>({
      json_required<&R::job_id>("job_id"),
      json_required<&R::payload_json>("payload_json"),
      json_defaulted<&R::delay_seconds>("delay_seconds"),
      json_optional_in_array<&R::claim_token>("claim_token"),
  });
}

// Six independent filters, none required. The order follows the fields of the enqueue request only
// loosely, so take array places from this table and not from EnqueueIndexJob.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ListIndexJobs>) {
  using R = op::ListIndexJobs;
  return table<R>({
      json_defaulted<&R::namespace_name>("namespace"),
      json_defaulted<&R::status>("status"),
      json_defaulted<&R::entity_kind>("entity_kind"),
      json_defaulted<&R::entity_id>("entity_id"),
      json_defaulted<&R::index_kind>("index_kind"),
      json_field_as<Usize, &R::limit>("limit", JsonFieldKind::kDefaulted),
  });
}

// ---- lane messages --------------------------------------------------------------------

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ProjectLaneMessage>) {
  using R = op::ProjectLaneMessage;
  using M = NewProjectedLaneMessage;
  return table<R>({
      json_required<&R::message, &M::message_id>("message_id"),
      json_defaulted<&R::message, &M::namespace_name>("namespace"),
      json_defaulted<&R::message, &M::purpose>("purpose"),
      json_required<&R::message, &M::inbox_id>("inbox_id"),
      json_required<&R::message, &M::conversation_id>("conversation_id"),
      json_required<&R::message, &M::recipient_id>("recipient_id"),
      json_required<&R::message, &M::sender_id>("sender_id"),
      json_required<&R::message, &M::msg_type>("msg_type"),
      json_required<&R::message, &M::status>("status"),
      json_required<&R::message, &M::created_at>("created_at"),
      json_required<&R::message, &M::available_at>("available_at"),
      json_defaulted<&R::message, &M::run_id>("run_id"),
      json_defaulted<&R::message, &M::step_id>("step_id"),
      json_defaulted<&R::message, &M::correlation_id>("correlation_id"),
      json_defaulted<&R::message, &M::payload_json>("payload_json"),
      json_defaulted<&R::message, &M::error_json>("error_json"),
  });
}

// A message is found by its id alone, without namespace or inbox, so message_id has to identify it
// by itself.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GetProjectedLaneMessage>) {
  using R = op::GetProjectedLaneMessage;
  return table<R>({json_required<&R::message_id>("message_id")});
}

// The error text is defaulted here, but optional in array for requeue and dead-letter below. This
// request also has no claimed_by field, so it cannot say who holds the message.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::UpdateProjectedLaneMessageStatus>) {
  using R = op::UpdateProjectedLaneMessageStatus;
  return table<R>({
      json_required<&R::message_id>("message_id"),
      json_required<&R::status>("status"),
      json_defaulted<&R::error_json>("error_json"),
  });
}

// The four links are defaulted one by one, so an object may name just the one it means. An array
// cannot skip: to give inbox_tail_message_id, the fourth entry, it must also fill the previous and
// next links.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::UpdateProjectedLaneMessageLinks>) {
  using R = op::UpdateProjectedLaneMessageLinks;
  return table<R>({
      json_required<&R::message_id>("message_id"),
      json_defaulted<&R::prev_message_id>("prev_message_id"),
      json_defaulted<&R::next_message_id>("next_message_id"),
      json_defaulted<&R::inbox_tail_message_id>("inbox_tail_message_id"),
      json_defaulted<&R::conversation_tail_message_id>("conversation_tail_message_id"),
  });
}

// Nothing is required, and all but one field go into the nested filter. The exception is run_id,
// which is a member of the operation itself but stands fifth among the filter fields. It must stay
// there, since moving it next to other direct members would shift the array places from status
// onward.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ListProjectedLaneMessages>) {
  using R = op::ListProjectedLaneMessages;
  using F = LaneMessageFilter;
  return table<R>({
      json_defaulted<&R::filter, &F::namespace_name>("namespace"),
      json_defaulted<&R::filter, &F::purpose>("purpose"),
      json_defaulted<&R::filter, &F::inbox_id>("inbox_id"),
      json_defaulted<&R::filter, &F::conversation_id>("conversation_id"),
      json_defaulted<&R::run_id>("run_id"),
      json_defaulted<&R::filter, &F::status>("status"),
      json_defaulted<&R::filter, &F::msg_type>("msg_type"),
      json_defaulted<&R::filter, &F::sender_id>("sender_id"),
      json_defaulted<&R::filter, &F::recipient_id>("recipient_id"),
      json_defaulted<&R::filter, &F::correlation_id>("correlation_id"),
      json_defaulted<&R::filter, &F::reply_to_message_id>("reply_to_message_id"),
      json_defaulted<&R::filter, &F::created_at_gte>("created_at_gte"),
      json_defaulted<&R::filter, &F::created_at_lte>("created_at_lte"),
      json_defaulted<&R::filter, &F::available_at_gte>("available_at_gte"),
      json_defaulted<&R::filter, &F::available_at_lte>("available_at_lte"),
      json_field_as<Usize, &R::filter, &F::limit>("limit", JsonFieldKind::kDefaulted),
      json_defaulted<&R::filter, &F::newest_first>("newest_first"),
  });
}

// The namespace is required, although projecting, listing and claiming lane messages default it. A
// clear request therefore has to say what it clears and cannot fall back on a default namespace.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClearProjectedLaneMessages>) {
  using R = op::ClearProjectedLaneMessages;
  return table<R>({json_required<&R::namespace_name>("namespace")});
}

// Inbox and claimant are required, so a claim cannot be read without saying where it looks and on
// whose behalf. The defaulted namespace precedes them and still needs its place in an array. The
// last four fields narrow the claim and may be absent.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::ClaimProjectedLaneMessages>) {
  using R = op::ClaimProjectedLaneMessages;
  using F = LaneMessageClaimFilter;
  return table<R>({
      json_defaulted<&R::filter, &F::namespace_name>("namespace"),
      json_required<&R::filter, &F::inbox_id>("inbox_id"),
      json_required<&R::filter, &F::claimed_by>("claimed_by"),
      json_field_as<Usize, &R::filter, &F::limit>("limit", JsonFieldKind::kDefaulted),
      json_defaulted<&R::filter, &F::lease_seconds>("lease_seconds"),
      json_optional_in_array<&R::filter, &F::message_ids>("message_ids"),
      json_optional_in_array<&R::filter, &F::run_id>("run_id"),
      json_optional_in_array<&R::filter, &F::msg_type>("msg_type"),
      json_optional_in_array<&R::filter, &F::recipient_id>("recipient_id"),
  });
}

// Requires claimed_by next to the message id, as requeue and dead-letter do, so these requests
// name the holder of the claim as well as the message.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::AckProjectedLaneMessage>) {
  using R = op::AckProjectedLaneMessage;
  return table<R>({json_required<&R::message_id>("message_id"), json_required<&R::claimed_by>("claimed_by")});
}

// The error stands before the delay, so an array that sets a delay must also hold an entry for the
// error. An object can give the delay alone.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::RequeueProjectedLaneMessage>) {
  using R = op::RequeueProjectedLaneMessage;
  return table<R>({
      json_required<&R::message_id>("message_id"),
      json_required<&R::claimed_by>("claimed_by"),
      json_optional_in_array<&R::error_json>("error_json"),
      json_defaulted<&R::delay_seconds>("delay_seconds"),
  });
}

// Matches the requeue table up to the error and stops there: a dead-lettered message has no delay
// to state.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::DeadLetterProjectedLaneMessage>) {
  using R = op::DeadLetterProjectedLaneMessage;
  return table<R>({
      json_required<&R::message_id>("message_id"),
      json_required<&R::claimed_by>("claimed_by"),
      json_optional_in_array<&R::error_json>("error_json"),
  });
}

// ---- PostgreSQL schema and graph kinds ------------------------------------------------
// Every optional field of the graph kinds may be left off the end of the
// array form (it is defaulted to no value).

std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::EnsureSchema>) { return {}; }

// The one required field comes first, so an array holding just the embedding dimension is complete
// and the four table names stay without a value.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::CreateGraphSchema>) {
  using R = op::CreateGraphSchema;
  return table<R>({
      json_field_as<Usize, &R::embedding_dim>("embedding_dim", JsonFieldKind::kRequired),
      json_defaulted<&R::nodes_table>("nodes_table"),
      json_defaulted<&R::edges_table>("edges_table"),
      json_defaulted<&R::documents_table>("documents_table"),
      json_defaulted<&R::domains_table>("domains_table"),
  });
}

// The name GraphMutation is used twice: op::GraphMutation is the request, and the unqualified name
// is the record it wraps. Scope fields take a path of three steps, such as
// mutation.scope.namespace_name. The required embedding_dim comes last, so an array needs all ten
// places even when workspace and graph space have no value.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GraphMutation>) {
  using R = op::GraphMutation;
  using M = GraphMutation;
  using S = GraphScope;
  return table<R>({
      json_required<&R::mutation, &M::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::mutation, &M::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::mutation, &M::scope, &S::graph_space>("graph_space"),
      json_required<&R::mutation, &M::table>("table"),
      json_required<&R::mutation, &M::entity_kind>("entity_kind"),
      json_required<&R::mutation, &M::event_id>("event_id"),
      json_required<&R::mutation, &M::op>("op"),
      json_required<&R::mutation, &M::record>("record"),
      json_required<&R::mutation, &M::payload>("payload"),
      json_field_as<Usize, &R::mutation, &M::embedding_dim>("embedding_dim", JsonFieldKind::kRequired),
  });
}

// Names its target by entity_id instead of a full record and takes no embedding dimension.
// Document and patch are both defaulted, but the required payload follows them, so only the object
// form can drop them.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GraphMetadataPatchMutation>) {
  using R = op::GraphMetadataPatchMutation;
  using M = GraphMetadataPatchMutation;
  using S = GraphScope;
  return table<R>({
      json_required<&R::mutation, &M::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::mutation, &M::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::mutation, &M::scope, &S::graph_space>("graph_space"),
      json_required<&R::mutation, &M::table>("table"),
      json_required<&R::mutation, &M::entity_kind>("entity_kind"),
      json_required<&R::mutation, &M::event_id>("event_id"),
      json_required<&R::mutation, &M::op>("op"),
      json_required<&R::mutation, &M::entity_id>("entity_id"),
      json_defaulted<&R::mutation, &M::document>("document"),
      json_defaulted<&R::mutation, &M::metadata_patch>("metadata_patch"),
      json_required<&R::mutation, &M::payload>("payload"),
  });
}

// There is no op field here, since the operation type already says it is a delete, and no record
// either. In array form entity_id therefore takes the seventh place, which holds op in the other
// two mutations.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GraphDeleteMutation>) {
  using R = op::GraphDeleteMutation;
  using M = GraphDeleteMutation;
  using S = GraphScope;
  return table<R>({
      json_required<&R::mutation, &M::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::mutation, &M::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::mutation, &M::scope, &S::graph_space>("graph_space"),
      json_required<&R::mutation, &M::table>("table"),
      json_required<&R::mutation, &M::entity_kind>("entity_kind"),
      json_required<&R::mutation, &M::event_id>("event_id"),
      json_required<&R::mutation, &M::entity_id>("entity_id"),
      json_required<&R::mutation, &M::payload>("payload"),
  });
}

// Has the scope, table and record of GraphMutation but none of its event fields, so the request
// cannot supply an event id or payload.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::UpsertGraphProjection>) {
  using R = op::UpsertGraphProjection;
  using U = GraphProjectionUpsert;
  using S = GraphScope;
  return table<R>({
      json_required<&R::upsert, &U::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::upsert, &U::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::upsert, &U::scope, &S::graph_space>("graph_space"),
      json_required<&R::upsert, &U::table>("table"),
      json_required<&R::upsert, &U::record>("record"),
      json_field_as<Usize, &R::upsert, &U::embedding_dim>("embedding_dim", JsonFieldKind::kRequired),
  });
}

// The last three fields are defaulted, so five array entries up to entity_id are enough. Unlike
// GraphMetadataPatchMutation, it has a patch_document_metadata flag and no event fields.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::PatchGraphProjectionMetadata>) {
  using R = op::PatchGraphProjectionMetadata;
  using P = GraphProjectionMetadataPatch;
  using S = GraphScope;
  return table<R>({
      json_required<&R::patch, &P::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::patch, &P::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::patch, &P::scope, &S::graph_space>("graph_space"),
      json_required<&R::patch, &P::table>("table"),
      json_required<&R::patch, &P::entity_id>("entity_id"),
      json_defaulted<&R::patch, &P::document>("document"),
      json_defaulted<&R::patch, &P::metadata_patch>("metadata_patch"),
      json_defaulted<&R::patch, &P::patch_document_metadata>("patch_document_metadata"),
  });
}

// The metadata field names MetadataFilterCodec because the member is a filter, while the JSON
// holds an object. Ids, metadata and limit close the table and are all defaulted, so an array may
// stop after the table name, its fourth entry.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GraphProjectionRecords>) {
  using R = op::GraphProjectionRecords;
  using Q = GraphProjectionRead;
  using S = GraphScope;
  return table<R>({
      json_required<&R::read, &Q::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::read, &Q::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::read, &Q::scope, &S::graph_space>("graph_space"),
      json_required<&R::read, &Q::table>("table"),
      json_defaulted<&R::read, &Q::ids>("ids"),
      json_field_as<MetadataFilterCodec, &R::read, &Q::metadata>("metadata", JsonFieldKind::kDefaulted),
      json_field_as<Usize, &R::read, &Q::limit>("limit", JsonFieldKind::kDefaulted),
  });
}

// Limit comes before metadata here and after it in GraphProjectionRecords, so the two read
// requests need different arrays. The required embedding_dim stands ninth and last, so limit,
// metadata and metric can be dropped only from an object, not from an array.
std::vector<JsonFieldDescription> kind_fields(std::type_identity<op::GraphProjectionVectorQuery>) {
  using R = op::GraphProjectionVectorQuery;
  using Q = GraphProjectionVectorQuery;
  using S = GraphScope;
  return table<R>({
      json_required<&R::query, &Q::scope, &S::namespace_name>("namespace"),
      json_defaulted<&R::query, &Q::scope, &S::workspace_id>("workspace_id"),
      json_defaulted<&R::query, &Q::scope, &S::graph_space>("graph_space"),
      json_required<&R::query, &Q::table>("table"),
      json_required<&R::query, &Q::embedding>("embedding"),
      json_field_as<Usize, &R::query, &Q::limit>("limit", JsonFieldKind::kDefaulted),
      json_field_as<MetadataFilterCodec, &R::query, &Q::metadata>("metadata", JsonFieldKind::kDefaulted),
      json_defaulted<&R::query, &Q::metric>("metric"),
      json_field_as<Usize, &R::query, &Q::embedding_dim>("embedding_dim", JsonFieldKind::kRequired),
  });
}

}  // namespace marnivole::store_request_detail
