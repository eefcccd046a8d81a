/*
 * Turns a parsed JSON value into a StoreRequest and can write an operation back as JSON. The
 * record descriptions map JSON keys to struct members, and the record reader walks them for the
 * request, its snapshot and the fields of each operation. The operation needs its own codec
 * because its type depends on a tag: read_content separates the tag from the fields, finds the
 * kind's index and calls the reader at that index. The name table, the reader table and the
 * StoreOperation alternatives share this index and must keep the same order.
 */
#include "python/bridge/memory_read_request.h"

#include <array>
#include <string_view>
#include <utility>

#include "json/json_record_error.h"
#include "json/json_writer.h"

namespace marnivole {

namespace err = json_read_error;

namespace {

// The position is the kind's number: "vector_query" is 2, which selects
// read_kind<VectorQueryOperation> below and is the index() of that alternative. A new kind needs
// an entry at the same place in all three lists.
constexpr std::array<std::string_view, 8> kKindNames = {
    "graph_record",    "graph_records",    "vector_query",     "replay_events",
    "replay_cursor",   "latest_event_seq", "named_projection", "named_projections",
};

// The kind named by the tag value.
std::expected<std::size_t, JsonError> kind_of(const JsonValue& tag) {
  // A tag that is not a string is a type error, distinct from a string that names no kind, which
  // is answered with the list of known names.
  const std::string* name = tag.if_string();
  if (name == nullptr) return std::unexpected(err::invalid_type(err::found_text(tag), "variant identifier"));
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == *name) return i;
  }
  return std::unexpected(err::unknown_variant(*name, kKindNames));
}

// Reads the fields of one kind out of the operation's remaining content.
template <class Operation>
JsonReadResult read_kind(const JsonValue& fields, StoreOperation& out) {
  // Value-initialized, so members start from their declared initializers, such as a limit of 0 and
  // the cosine metric. `out` is assigned only after a successful read and keeps its former value
  // on failure.
  Operation operation{};
  if (auto read = JsonCodec<Operation>::read_value(fields, JsonReadPath::kBuffered, operation); !read) return read;
  out = std::move(operation);
  return {};
}

using KindReader = JsonReadResult (*)(const JsonValue&, StoreOperation&);
// One instantiation per kind, all with the same signature, so the index found at run time can pick
// the type to read.
constexpr std::array<KindReader, 8> kKindReaders = {
    &read_kind<GraphRecordOperation>,    &read_kind<GraphRecordsOperation>,   &read_kind<VectorQueryOperation>,
    &read_kind<ReplayEventsOperation>,   &read_kind<ReplayCursorOperation>,   &read_kind<LatestEventSeqOperation>,
    &read_kind<NamedProjectionOperation>, &read_kind<NamedProjectionsOperation>,
};

}  // namespace

// ---- descriptions ---------------------------------------------------------------

const JsonRecordDescription& json_description(std::type_identity<NamespacedGraphRecord>) {
  using R = NamespacedGraphRecord;
  using G = GraphRecord;
  // The two-step member paths let flat JSON keys fill the nested GraphRecord. The order of the
  // entries matters as well, because the array form assigns its elements by position.
  static const JsonRecordDescription description = json_struct<R>("SnapshotRecord", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::record, &G::id>("id"),
      json_optional<&R::record, &G::document>("document"),
      json_defaulted<&R::record, &G::metadata>("metadata"),
      json_optional<&R::record, &G::embedding>("embedding"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<StoreSnapshot>) {
  using R = StoreSnapshot;
  // With all four lists defaulted, an empty object is a valid snapshot and gives an empty store.
  static const JsonRecordDescription description = json_struct<R>("StoreSnapshot", {
      json_defaulted<&R::records>("records"),
      json_defaulted<&R::events>("events"),
      json_defaulted<&R::cursors>("cursors"),
      json_defaulted<&R::projections>("projections"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<GraphRecordOperation>) {
  using R = GraphRecordOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::GraphRecord", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::id>("id"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<GraphRecordsOperation>) {
  using R = GraphRecordsOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::GraphRecords", {
      json_required<&R::namespace_name>("namespace"),
      json_defaulted<&R::metadata>("metadata"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<VectorQueryOperation>) {
  using R = VectorQueryOperation;
  // `limit` names its codec explicitly so that it is read as a count, with that codec's range and
  // error text; the other members use the codec of their type.
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::VectorQuery", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::embedding>("embedding"),
      json_field_as<JsonUsizeCodec, &R::limit>("limit", JsonFieldKind::kRequired),
      json_defaulted<&R::metadata>("metadata"),
      json_defaulted<&R::metric>("metric"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ReplayEventsOperation>) {
  using R = ReplayEventsOperation;
  // In array form the entries line up with what follows the tag: ["replay_events", "ns", 5, 10]
  // gives namespace "ns", after_seq 5 and limit 10. Reordering them would change the meaning of
  // such requests.
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::ReplayEvents", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::after_seq>("after_seq"),
      json_field_as<JsonUsizeCodec, &R::limit>("limit", JsonFieldKind::kRequired),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ReplayCursorOperation>) {
  using R = ReplayCursorOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::ReplayCursor", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::consumer>("consumer"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<LatestEventSeqOperation>) {
  using R = LatestEventSeqOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::LatestEventSeq", {
      json_required<&R::namespace_name>("namespace"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<NamedProjectionOperation>) {
  using R = NamedProjectionOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::NamedProjection", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::key>("key"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<NamedProjectionsOperation>) {
  using R = NamedProjectionsOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::NamedProjections", {
      json_required<&R::namespace_name>("namespace"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<StoreRequest>) {
  using R = StoreRequest;
  // The array form of a request is therefore the snapshot followed by the operation.
  static const JsonRecordDescription description = json_struct<R>("StoreRequest", {
      json_required<&R::snapshot>("snapshot"),
      json_required<&R::operation>("operation"),
  });
  return description;
}

// ---- operations -------------------------------------------------------------------

std::string_view store_operation_kind(const StoreOperation& operation) noexcept {
  // The variant must hold a value; a valueless one has the index variant_npos, far outside the
  // table.
  return kKindNames[operation.index()];
}

// The read path argument is ignored, since read_kind reads the fields as buffered content in
// either form. The tag is judged before any field, so an unknown kind is reported even when the
// fields are wrong too.
JsonReadResult JsonCodec<StoreOperation>::read_content(const JsonValue& content, JsonReadPath, StoreOperation& out) {
  if (const JsonObject* object = content.if_object()) {
    // The whole object is scanned for the tag first; the other members, in
    // their order, are the kind's fields.
    std::optional<std::size_t> kind;
    JsonObject fields;
    fields.reserve(object->size());
    for (const JsonMember& member : *object) {
      if (member.key != "kind") {
        fields.push_back_unchecked(member.key, member.value);
        continue;
      }
      // A second tag is refused even if it names the same kind, and before its value is looked at.
      if (kind) return std::unexpected(err::duplicate_field("kind"));
      auto found = kind_of(member.value);
      if (!found) return std::unexpected(std::move(found.error()));
      kind = *found;
    }
    // Reached without a kind when the object is empty or has only other keys.
    if (!kind) return std::unexpected(err::missing_field("kind"));
    return kKindReaders[*kind](JsonValue(std::move(fields)), out);
  }
  if (const JsonArray* array = content.if_array()) {
    // Also protects front() and begin() + 1 below, which need at least one element.
    if (array->empty()) return std::unexpected(err::missing_field("kind"));
    auto kind = kind_of(array->front());
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Drops the tag and keeps the rest in order: ["graph_record", "ns", "a"] leaves ["ns", "a"],
    // read as namespace and id. A lone tag leaves an empty array, which lacks the required
    // namespace.
    JsonArray fields(array->begin() + 1, array->end());
    return kKindReaders[*kind](JsonValue(std::move(fields)), out);
  }
  return std::unexpected(err::invalid_type(err::found_text(content), "internally tagged enum StoreOperation"));
}

JsonValue JsonCodec<StoreOperation>::write_value(const StoreOperation& value) {
  JsonObject object;
  // Inserted first so that the tag leads the object.
  object.insert_or_assign("kind", JsonValue(store_operation_kind(value)));
  JsonValue fields = std::visit([](const auto& operation) { return record_to_value(operation); }, value);
  // Assigning would overwrite the tag if a field were called "kind"; none of the eight
  // descriptions declares such a key, and a new one must not either. A LatestEventSeqOperation for
  // "a" becomes {"kind":"latest_event_seq","namespace":"a"}.
  for (JsonMember& member : fields.as_object()) object.insert_or_assign(std::move(member.key), std::move(member.value));
  return JsonValue(std::move(object));
}

std::expected<StoreRequest, JsonError> read_store_request(const JsonValue& value) {
  return record_from_value<StoreRequest>(value);
}

std::expected<StoreRequest, JsonError> read_store_request(JsonValue&& value) {
  return record_from_value<StoreRequest>(std::move(value));
}

}  // namespace marnivole
