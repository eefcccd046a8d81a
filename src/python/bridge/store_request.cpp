/*
 * Reads and writes store operations as JSON, in which a "kind" names one alternative of the
 * protocol's variant and the remaining members are its fields. A table per protocol, built on
 * first use, maps each kind to its variant index, field description and reader. Reading finds the
 * kind first, in an object or at the front of an array, and then lets that kind's reader fill the
 * alternative from what is left. Writing goes the other way and produces the object form. The
 * codecs, the request envelopes and the public lookup functions share these tables, so the order
 * of the variant's alternatives matters throughout.
 */
#include "python/bridge/store_request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "json/json_record_error.h"
#include "json/json_writer.h"
#include "python/bridge/store_request_fields.h"

namespace marnivole {

namespace err = json_read_error;

namespace store_request_detail {

// The fields of a batch of the same protocol's operations.
template <class Operation>
std::vector<JsonFieldDescription> kind_fields(std::type_identity<store_control::Batch<Operation>>) {
  using R = store_control::Batch<Operation>;
  using Elements = JsonListCodec<Operation, StoreOperationCodec<Operation, StoreOperationPlace::kBatchElement>>;
  // The elements are read with the batch-element place, so a numeric kind is accepted inside a
  // batch but refused for the operation of a request. "operations" must be present; "abort" may be
  // left out.
  return json_record_detail::erase_fields<R>({
      json_field_as<Elements, &R::operations>("operations", JsonFieldKind::kRequired),
      json_defaulted<&R::abort>("abort"),
  });
}

namespace {

constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kVariantIdentifier = "variant identifier";

// Has no general definition, so using an operation type without a specialization fails to compile.
template <class Operation>
struct Protocol;
template <>
struct Protocol<SqliteStoreOperation> {
  using Variant = SqliteStoreOperationVariant;
  static constexpr std::string_view kName = "SqliteStoreOperation";
};
template <>
struct Protocol<PostgresStoreOperation> {
  using Variant = PostgresStoreOperationVariant;
  static constexpr std::string_view kName = "PostgresStoreOperation";
};

// "cursor_get" -> "CursorGet": the variant's name in the texts of the array form.
std::string title_case(std::string_view kind) {
  std::string out;
  bool start = true;
  for (char c : kind) {
    if (c == '_') {
      start = true;
      continue;
    }
    // The cast to unsigned char is required: passing a negative char to toupper is undefined.
    // Underscores are dropped and make the next letter upper case.
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

// Reads the fields of the kind at variant index I into `out`.
using KindReader = JsonReadResult (*)(JsonValue& fields, JsonReadPath path, const JsonRecordDescription& description,
                                      void* out);

template <class Operation, std::size_t I>
JsonReadResult read_kind(JsonValue& fields, JsonReadPath path, const JsonRecordDescription& description, void* out) {
  // Selects the alternative before its fields are read, so a failed read leaves `out` holding a
  // partly filled value. `out` must really point to an Operation, since the type is erased to give
  // the readers one signature.
  auto& operation = static_cast<Operation*>(out)->template emplace<I>();
  // A kind without fields has nothing to read, so other members of an object are not looked at
  // here. Extra elements of an array are refused earlier, in read_operation.
  if constexpr (std::is_empty_v<std::remove_reference_t<decltype(operation)>>) {
    return {};
  } else {
    // The kind member of the object form stays where it is; the fields'
    // reader passes over it.
    return json_record_detail::take_record_value_after_tag(fields, path, description, &operation, kKindKey);
  }
}

// Everything the frame needs of one protocol, built once.
template <class Operation>
struct KindTable {
  using Variant = typename Protocol<Operation>::Variant;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;

  std::array<std::string_view, kCount> names;
  // Sorted so that find can use a binary search. The second member leads back to the variant
  // index, which the other arrays use.
  std::array<std::pair<std::string_view, std::size_t>, kCount> by_name;  // sorted by name
  // True for a kind without fields. Its entry in `descriptions` stays default-constructed and is
  // not used for reading or writing fields.
  std::array<bool, kCount> unit{};
  std::array<JsonRecordDescription, kCount> descriptions;
  std::array<KindReader, kCount> readers{};
  std::string expecting_operation;  // "internally tagged enum SqliteStoreOperation"
  std::string expecting_index;      // "variant index 0 <= i < 74"

  KindTable() {
    const std::string prefix = "struct variant " + std::string(Protocol<Operation>::kName) + "::";
    fill(prefix, std::make_index_sequence<kCount>{});
    // Runs after fill, because it copies the names that fill sets. Sorting moves these pairs only;
    // `names` stays in variant order, as index-based access requires.
    for (std::size_t i = 0; i < kCount; ++i) by_name[i] = {names[i], i};
    std::sort(by_name.begin(), by_name.end());
    expecting_operation = "internally tagged enum " + std::string(Protocol<Operation>::kName);
    expecting_index = "variant index 0 <= i < " + std::to_string(kCount);
  }

  template <std::size_t... I>
  void fill(const std::string& prefix, std::index_sequence<I...>) {
    (fill_one<I>(prefix), ...);
  }

  template <std::size_t I>
  void fill_one(const std::string& prefix) {
    using Op = std::variant_alternative_t<I, Variant>;
    names[I] = Op::kKind;
    unit[I] = std::is_empty_v<Op>;
    readers[I] = &read_kind<Operation, I>;
    // Empty alternatives are skipped at compile time, so they need no kind_fields overload. A kind
    // with fields but no overload does not compile.
    if constexpr (!std::is_empty_v<Op>) {
      descriptions[I] = json_record_detail::make_description(JsonRecordForm::kStruct, prefix + title_case(Op::kKind),
                                                             kind_fields(std::type_identity<Op>{}));
    }
  }

  std::optional<std::size_t> find(std::string_view name) const {
    // lower_bound gives the first entry not less than the name, which may be a different, larger
    // name or the end; both mean that the kind is unknown.
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (it == by_name.end() || it->first != name) return std::nullopt;
    return it->second;
  }

  // The kind that the value of "kind" (or the first element) names.
  std::expected<std::size_t, JsonError> kind_of(const JsonValue& tag, StoreOperationPlace place) const {
    if (const std::string* name = tag.if_string()) {
      if (auto index = find(*name)) return *index;
      return std::unexpected(err::unknown_variant(*name, names));
    }
    // A number is the position in the variant, so reordering the alternatives changes what numeric
    // kinds mean. With 74 kinds, 73 is the last one accepted and 74 is refused with the range in
    // the message. In a request a number falls through to the type error below.
    if (place == StoreOperationPlace::kBatchElement && tag.is_u64()) {
      if (tag.as_u64() < kCount) return static_cast<std::size_t>(tag.as_u64());
      return std::unexpected(err::invalid_value(err::found_integer(tag.as_u64()), expecting_index));
    }
    return std::unexpected(err::invalid_type(err::found_text(tag), kVariantIdentifier));
  }
};

template <class Operation>
const KindTable<Operation>& kind_table() {
  // Built once, on the first call, and safe to reach from several threads at the same time.
  // Building it must not call kind_table for the same operation, because re-entering the
  // initialization of a local static is undefined.
  static const KindTable<Operation> table;
  return table;
}

// The frame: the kind first, then the kind's fields out of what is left of
// the value (which is taken apart).
template <class Operation>
JsonReadResult read_operation(JsonValue& value, JsonReadPath path, StoreOperationPlace place, Operation& out) {
  const KindTable<Operation>& table = kind_table<Operation>();
  // Parsed values hold each key once; buffered text may repeat them.
  const JsonReadPath fields_path = path == JsonReadPath::kBuffered ? path : JsonReadPath::kBufferedValue;
  if (JsonArray* array = value.if_array()) {
    // Checked before front() is called, which needs at least one element. An empty array is
    // reported as lacking its kind.
    if (array->empty()) return std::unexpected(err::missing_field(kKindKey));
    auto kind = table.kind_of(array->front(), place);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The kind itself is not counted: an array of a field-less kind and one more element is
    // reported as length 1 where 0 was expected.
    if (table.unit[*kind] && array->size() > 1) {
      return std::unexpected(err::invalid_length(array->size() - 1, err::elements_in_sequence(0)));
    }
    // Drops the kind so that the fields start at position 0 for the reader. The index has already
    // been taken out of the element, so nothing refers to it any more.
    array->erase(array->begin());
    return table.readers[*kind](value, fields_path, table.descriptions[*kind], &out);
  }
  JsonObject* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(err::invalid_type(err::found_text(value), table.expecting_operation));
  }
  std::optional<std::size_t> kind;
  // Goes through all members instead of stopping at the first match, so the kind may stand
  // anywhere and a second one is noticed. The first kind is resolved before the second is seen, so
  // an unknown first kind is reported in preference to the duplicate.
  for (const JsonMember& member : *object) {
    if (member.key != kKindKey) continue;
    if (kind) return std::unexpected(err::duplicate_field(kKindKey));
    auto named = table.kind_of(member.value, place);
    if (!named) return std::unexpected(std::move(named.error()));
    kind = *named;
  }
  if (!kind) return std::unexpected(err::missing_field(kKindKey));
  return table.readers[*kind](value, fields_path, table.descriptions[*kind], &out);
}

template <class Operation>
JsonValue write_operation(const Operation& operation) {
  const KindTable<Operation>& table = kind_table<Operation>();
  const std::size_t kind = operation.index();
  JsonObject object;
  // Inserted before the fields, so the kind is the first key of the output.
  object.insert_or_assign(std::string(kKindKey), JsonValue(table.names[kind]));
  if (!table.unit[kind]) {
    // The visit yields a pointer to the active alternative, whose type is the one that
    // descriptions[kind] was built for; both come from the same index. The cast below names the
    // variant itself, because the operation is a type of its own on top of it.
    std::visit(
        [&](const auto& alternative) {
          JsonValue fields = json_record_detail::write_record_value(table.descriptions[kind], &alternative);
          for (JsonMember& member : fields.as_object()) {
            object.insert_or_assign(std::move(member.key), std::move(member.value));
          }
        },
        static_cast<const typename Protocol<Operation>::Variant&>(operation));
  }
  return JsonValue(std::move(object));
}

}  // namespace

template <class Operation, StoreOperationPlace Place>
JsonReadResult StoreOperationCodec<Operation, Place>::read_text(JsonReader& reader, Operation& out) {
  // Repeated keys are kept so that read_operation can report a duplicate kind. Merging them here
  // would hide it, and the buffered path tells the field reader that repeats are possible.
  auto content = reader.read_value(JsonDuplicateKeys::kKeep);
  if (!content) return std::unexpected(std::move(content.error()));
  return read_operation(*content, JsonReadPath::kBuffered, Place, out);
}

template <class Operation, StoreOperationPlace Place>
JsonReadResult StoreOperationCodec<Operation, Place>::read_value(const JsonValue& value, JsonReadPath path,
                                                                 Operation& out) {
  // read_operation takes its input apart, for example by erasing the kind from an array, so a
  // const value has to be copied first. take_value avoids the copy by using up the caller's value,
  // even when the read fails.
  JsonValue copy = value;
  return read_operation(copy, path, Place, out);
}

template <class Operation, StoreOperationPlace Place>
JsonReadResult StoreOperationCodec<Operation, Place>::take_value(JsonValue& value, JsonReadPath path,
                                                                 Operation& out) {
  return read_operation(value, path, Place, out);
}

template <class Operation, StoreOperationPlace Place>
void StoreOperationCodec<Operation, Place>::write_text(std::string& out, const Operation& value) {
  push_compact_json(out, write_operation(value));
}

template <class Operation, StoreOperationPlace Place>
JsonValue StoreOperationCodec<Operation, Place>::write_value(const Operation& value) {
  return write_operation(value);
}

// The member definitions are in this source file, so each combination used elsewhere must be
// instantiated here. A new protocol or place without its line would fail at link time.
template struct StoreOperationCodec<SqliteStoreOperation, StoreOperationPlace::kRequest>;
template struct StoreOperationCodec<SqliteStoreOperation, StoreOperationPlace::kBatchElement>;
template struct StoreOperationCodec<PostgresStoreOperation, StoreOperationPlace::kRequest>;
template struct StoreOperationCodec<PostgresStoreOperation, StoreOperationPlace::kBatchElement>;

}  // namespace store_request_detail

// ---- kinds ------------------------------------------------------------------------------

template <class Operation>
std::span<const std::string_view> store_operation_kinds() {
  // The view points into the static table and stays valid after the call. The position of a name
  // equals its variant index.
  return store_request_detail::kind_table<Operation>().names;
}

template <class Operation>
std::optional<std::size_t> find_store_operation_kind(std::string_view name) {
  return store_request_detail::kind_table<Operation>().find(name);
}

template <class Operation>
std::span<const std::string_view> store_operation_fields(std::size_t kind) {
  // at() throws std::out_of_range for an index beyond the last kind. The result is a view into the
  // static table, like that of store_operation_kinds.
  return store_request_detail::kind_table<Operation>().descriptions.at(kind).names;
}

template std::span<const std::string_view> store_operation_kinds<SqliteStoreOperation>();
template std::span<const std::string_view> store_operation_kinds<PostgresStoreOperation>();
template std::optional<std::size_t> find_store_operation_kind<SqliteStoreOperation>(std::string_view);
template std::optional<std::size_t> find_store_operation_kind<PostgresStoreOperation>(std::string_view);
template std::span<const std::string_view> store_operation_fields<SqliteStoreOperation>(std::size_t);
template std::span<const std::string_view> store_operation_fields<PostgresStoreOperation>(std::size_t);

// ---- operations and envelopes --------------------------------------------------------

namespace {

template <class Operation>
std::expected<Operation, JsonError> read_one(JsonValue&& value, StoreOperationPlace place) {
  // Filled in place and returned only on success, so a partly read operation never reaches the
  // caller.
  Operation out;
  if (auto read = store_request_detail::read_operation(value, JsonReadPath::kBufferedValue, place, out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

}  // namespace

std::expected<SqliteStoreOperation, JsonError> read_sqlite_store_operation(JsonValue&& value,
                                                                           StoreOperationPlace place) {
  return read_one<SqliteStoreOperation>(std::move(value), place);
}

std::expected<PostgresStoreOperation, JsonError> read_postgres_store_operation(JsonValue&& value,
                                                                               StoreOperationPlace place) {
  return read_one<PostgresStoreOperation>(std::move(value), place);
}

const JsonRecordDescription& json_description(std::type_identity<SqliteStoreRequest>) {
  using R = SqliteStoreRequest;
  // Built on the first call and shared afterwards. Path and operation are required, the two ids
  // may be absent, and reuse_session falls back to its default when left out.
  static const JsonRecordDescription description = json_struct<R>("SqliteStoreRequest", {
      json_required<&R::path>("path"),
      json_optional<&R::context_id>("context_id"),
      json_optional<&R::transaction_id>("transaction_id"),
      json_defaulted<&R::reuse_session>("reuse_session"),
      json_required<&R::operation>("operation"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<PostgresStoreRequest>) {
  using R = PostgresStoreRequest;
  // Unlike the SQLite envelope, this one requires both a dsn and a schema and has no context_id or
  // reuse_session.
  static const JsonRecordDescription description = json_struct<R>("PostgresStoreRequest", {
      json_required<&R::dsn>("dsn"),
      json_required<&R::schema>("schema"),
      json_optional<&R::transaction_id>("transaction_id"),
      json_required<&R::operation>("operation"),
  });
  return description;
}

std::expected<SqliteStoreRequest, JsonError> read_sqlite_store_request(JsonValue&& value) {
  return record_from_value<SqliteStoreRequest>(std::move(value));
}

std::expected<PostgresStoreRequest, JsonError> read_postgres_store_request(JsonValue&& value) {
  return record_from_value<PostgresStoreRequest>(std::move(value));
}

}  // namespace marnivole
