#include "python/bridge/memory_read_request.h"

#include <array>
#include <string_view>
#include <utility>

#include "json/json_record_error.h"
#include "json/json_writer.h"

namespace marnivole {

namespace err = json_read_error;

namespace {

constexpr std::string_view kExpectedCount = "usize";

std::expected<std::uint64_t, JsonError> count_from_number(JsonKind kind, std::uint64_t u, std::int64_t i, double f) {
  if (kind == JsonKind::kU64) return u;
  if (kind == JsonKind::kI64) return std::unexpected(err::invalid_value(err::found_integer(i), kExpectedCount));
  return std::unexpected(err::invalid_type(err::found_float(f), kExpectedCount));
}

constexpr std::array<std::string_view, 8> kKindNames = {
    "graph_record",    "graph_records",    "vector_query",     "replay_events",
    "replay_cursor",   "latest_event_seq", "named_projection", "named_projections",
};

// The kind named by the tag value.
std::expected<std::size_t, JsonError> kind_of(const JsonValue& tag) {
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
  Operation operation{};
  if (auto read = JsonCodec<Operation>::read_value(fields, JsonReadPath::kBuffered, operation); !read) return read;
  out = std::move(operation);
  return {};
}

using KindReader = JsonReadResult (*)(const JsonValue&, StoreOperation&);
constexpr std::array<KindReader, 8> kKindReaders = {
    &read_kind<GraphRecordOperation>,    &read_kind<GraphRecordsOperation>,   &read_kind<VectorQueryOperation>,
    &read_kind<ReplayEventsOperation>,   &read_kind<ReplayCursorOperation>,   &read_kind<LatestEventSeqOperation>,
    &read_kind<NamedProjectionOperation>, &read_kind<NamedProjectionsOperation>,
};

}  // namespace

// ---- counts -------------------------------------------------------------------

JsonReadResult JsonCodec<UsizeCount>::read_text(JsonReader& reader, UsizeCount& out) {
  const int next = reader.peek();
  if (next != '-' && (next < '0' || next > '9')) {
    return std::unexpected(json_record_detail::mismatch_text(reader, kExpectedCount));
  }
  auto scalar = reader.read_scalar();
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  auto count = count_from_number(scalar->number.kind, scalar->number.u64, scalar->number.i64, scalar->number.f64);
  if (!count) return std::unexpected(reader.error_here(std::move(count.error().reason)));
  out.value = *count;
  return {};
}

JsonReadResult JsonCodec<UsizeCount>::read_value(const JsonValue& value, JsonReadPath, UsizeCount& out) {
  if (!value.is_number()) return std::unexpected(err::invalid_type(err::found_text(value), kExpectedCount));
  auto count = count_from_number(value.kind(), value.is_u64() ? value.as_u64() : 0,
                                 value.is_i64() ? value.as_i64() : 0, value.is_double() ? value.as_double() : 0.0);
  if (!count) return std::unexpected(std::move(count.error()));
  out.value = *count;
  return {};
}

void JsonCodec<UsizeCount>::write_text(std::string& out, const UsizeCount& value) { push_u64(out, value.value); }

JsonValue JsonCodec<UsizeCount>::write_value(const UsizeCount& value) { return JsonValue(value.value); }

// ---- descriptions ---------------------------------------------------------------

const JsonRecordDescription& json_description(std::type_identity<NamespacedGraphRecord>) {
  using R = NamespacedGraphRecord;
  using G = GraphRecord;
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
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::VectorQuery", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::embedding>("embedding"),
      json_required<&R::limit>("limit"),
      json_defaulted<&R::metadata>("metadata"),
      json_defaulted<&R::metric>("metric"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<ReplayEventsOperation>) {
  using R = ReplayEventsOperation;
  static const JsonRecordDescription description = json_struct_variant<R>("StoreOperation::ReplayEvents", {
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::after_seq>("after_seq"),
      json_required<&R::limit>("limit"),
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
  static const JsonRecordDescription description = json_struct<R>("StoreRequest", {
      json_required<&R::snapshot>("snapshot"),
      json_required<&R::operation>("operation"),
  });
  return description;
}

// ---- operations -------------------------------------------------------------------

std::string_view store_operation_kind(const StoreOperation& operation) noexcept {
  return kKindNames[operation.index()];
}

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
      if (kind) return std::unexpected(err::duplicate_field("kind"));
      auto found = kind_of(member.value);
      if (!found) return std::unexpected(std::move(found.error()));
      kind = *found;
    }
    if (!kind) return std::unexpected(err::missing_field("kind"));
    return kKindReaders[*kind](JsonValue(std::move(fields)), out);
  }
  if (const JsonArray* array = content.if_array()) {
    if (array->empty()) return std::unexpected(err::missing_field("kind"));
    auto kind = kind_of(array->front());
    if (!kind) return std::unexpected(std::move(kind.error()));
    JsonArray fields(array->begin() + 1, array->end());
    return kKindReaders[*kind](JsonValue(std::move(fields)), out);
  }
  return std::unexpected(err::invalid_type(err::found_text(content), "internally tagged enum StoreOperation"));
}

JsonValue JsonCodec<StoreOperation>::write_value(const StoreOperation& value) {
  JsonObject object;
  object.insert_or_assign("kind", JsonValue(store_operation_kind(value)));
  JsonValue fields = std::visit([](const auto& operation) { return record_to_value(operation); }, value);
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
