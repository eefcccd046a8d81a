// Typed JSON records: one table-driven reader and writer for every typed
// record of the system. A record is added by writing its description, never
// a parser.
//
// DESCRIBING A RECORD
//
// A record is a plain struct. Its description lists its keys in declaration
// order (the order of the array form, of the name list of the undeclared-key
// error and of writing) and is found by argument-dependent lookup of
// json_description, declared next to the struct:
//
//   struct RuntimeStaticRoute {
//     std::string edge_id;
//     std::string source_node_id;
//     std::vector<std::string> aliases;
//     std::optional<std::string> predicate;
//     std::int64_t priority = 100;       // the default of a defaulted key
//   };
//   const JsonRecordDescription& json_description(std::type_identity<RuntimeStaticRoute>);
//
//   // in the .cpp: built once, on first use (thread-safe static)
//   const JsonRecordDescription& json_description(std::type_identity<RuntimeStaticRoute>) {
//     using R = RuntimeStaticRoute;
//     static const JsonRecordDescription d = json_struct<R>("RuntimeStaticRoute", {
//         json_defaulted<&R::edge_id>("edge_id"),
//         json_required<&R::source_node_id>("source_node_id"),
//         json_defaulted<&R::aliases>("aliases"),
//         json_optional<&R::predicate>("predicate"),
//         json_defaulted<&R::priority>("priority"),
//     });
//     return d;
//   }
//
// Key kinds:
//   json_required    the key must be present (array form: its element).
//   json_optional    the member is std::optional<T>; an absent key and null
//                    both give nullopt. A nullopt is written as null, or left
//                    out with .omitted_when_none().
//   json_optional_in_array
//                    as json_optional, but the array form must hold the
//                    element (null allowed); it counts as required there.
//   json_defaulted   an absent key (or an array form that ends before it)
//                    leaves the member as a value-initialised record has it:
//                    defaults are the struct's default member initialisers.
//                    null is read by the key's type (and so usually fails).
//
// A key may also reach into a member record through a path of member
// pointers, so that a flat JSON object reads into a struct that holds
// records (a store operation holding the record its store takes):
//
//   json_required<&ReplaceOp::write, &NamedProjectionWrite::payload>("payload")
//
// The keys of one description may go into different member records in any
// order; defaults are then those of the outer struct's initialisers.
//
// json_field_as<Codec, &R::member...>(name, kind) reads and writes a member
// with another codec than its type's: JsonUsizeCodec reads a std::uint64_t
// with the word "usize" in its errors, the request formats' unsigned count.
//
// Record forms:
//   json_struct<R>(name, fields)          object form and array form;
//                                         expected text "struct {name}".
//   json_struct_variant<R>(name, fields)  the same, "struct variant {name}"
//                                         (for example "StoreOperation::GraphRecord").
//   json_tuple<R>(fields)                 fixed list: a JSON array of exactly
//                                         that many elements (optional ones
//                                         given as null), no object form;
//                                         expected text "a tuple of size {n}".
//   .skipping_undeclared_keys()           the object form skips keys it does
//                                         not declare, values unread.
//
// Value types, chosen by the member's C++ type (expected text in quotes):
//   std::string "a string", bool "a boolean", std::uint32_t "u32",
//   std::int64_t "i64", std::uint64_t "u64", double "f64", float "f32"
//   (any number; nearest float), JsonValue (anything, null included),
//   JsonObject "a map" (any members, held in reading order, a repeated key
//   keeping its first place and its later value), std::vector<T> "a
//   sequence", std::map<std::string, T> "a map" (sorted map: byte order, a
//   repeated key keeps its later value), std::optional<T> (null or T; the
//   text of T), a described record (nested record or fixed list), a described
//   unit enum.
//
// Unit enums: an enum class whose enumerators are 0..n-1 in declaration
// order, described by its variant strings:
//
//   enum class RecordedRunStatus : std::uint8_t { kRunning, kSuspended, ... };
//   const JsonEnumDescription& json_description(std::type_identity<RecordedRunStatus>);
//   ... static const JsonEnumDescription d{{"running", "suspended", ...}}; return d;
//
// read from a string naming a variant or an object with that one key and
// value null (buffered path: also {}); written as the string.
//
// Other value types (a choice made on the whole buffered value, such as an
// untagged pair-or-object) specialise JsonCodec<T>; a type read from its
// whole content derives from JsonBufferedCodec (below) and supplies
// read_content and write_value only.
//
// READING
//
//   record_from_text<T>(text)       the text path; the record is the whole
//                                   text (white space around it only).
//                                   Characters and UTF-8 bytes alike.
//   record_from_reader<T>(reader)   the text path, one value at the reader's
//                                   point inside a larger text; an error may
//                                   come back without position, for the
//                                   caller's container to place
//                                   (json_error_leaving_object/array).
//   record_from_value<T>(value)     the parsed-value path; no positions.
//                                   Given an rvalue, content is moved out
//                                   of the value instead of copied.
//   record_from_buffered<T>(value)  the buffered path; no positions of its
//                                   own; repeated keys in the buffer give the
//                                   duplicate-key error.
// A format may also read a parsed value by the buffered path's rules
// (JsonReadPath::kBufferedValue, through the codecs' read_value/take_value).
// T may be any type above: a record, a list of records, an enum, ...
//
// The rules: the object form matches keys exactly after unescaping; an
// undeclared key fails before its value is read; a repeated key fails when
// met; required keys are tested in declaration order after the object. The
// array form takes element i as key i; when it ends early the first missing
// required position fails with "invalid length {position}, expected struct
// {name} with {n} elements". Surplus elements: "trailing characters" /
// "trailing comma" (text), "invalid length {count}, expected fewer elements
// in array" (value), "invalid length {count}, expected {n} elements in
// sequence" (buffered). Error texts: json_record_error.h. Positions: scalar
// errors just after the value (just before a '[' or '{' met in its place);
// other errors where the innermost container read from text stands when the
// error leaves it. Nesting counts toward the reader's 127 levels; the text
// path never recurses deeper than that.
//
// WRITING
//
//   record_to_text<T>(v), push_record_text(out, v[, given])
//                                                    compact JSON text
//   record_to_value<T>(v)                            a JsonValue
//   record_canonical_text<T>(v),                     canonical text
//   push_record_canonical(out, v[, given])           (json_writer.h; ASCII off)
// Object form, every key in declaration order (a nullopt as null unless
// omitted), fixed lists as arrays, sorted maps in byte order, JSON values as
// held, enums as their string. The canonical text is the canonical text of
// record_to_value's value, written straight from the record: keys in byte
// order, no tree built (digests are taken over it). `given` hands over a
// top-level member's canonical text written beforehand, so that a member
// the caller also needs on its own is canonicalised once. Writing cannot
// fail. push_record_text's `given` does the same for the compact text: the
// texts of top-level members written beforehand, so that members which many
// texts repeat are written once (a given text stands as it is: it must be
// the member's compact text).
//
// Thread-safety: descriptions are immutable after their first use; all
// functions are reentrant.
#ifndef MARNIVOLE_JSON_JSON_RECORD_H_
#define MARNIVOLE_JSON_JSON_RECORD_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "json/json_record_error.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace marnivole {

// Result of reading into an existing object.
using JsonReadResult = std::expected<void, JsonError>;

// The codec of one value type:
//   static JsonReadResult read_text(JsonReader&, T& out);
//   static JsonReadResult read_value(const JsonValue&, JsonReadPath, T& out);
//   static void write_text(std::string& out, const T&);
//   static JsonValue write_value(const T&);
// `out` starts value-initialised. Specialised below for the value types of
// the file comment, described records and described enums.
template <class T>
struct JsonCodec;

namespace json_record_detail {
// read_value on a value the caller gives up: the same result, but content
// (strings, JSON values, elements) may be moved out of `value` instead of
// copied. Codecs that can move supply
//   static JsonReadResult take_value(JsonValue&, JsonReadPath, T& out);
// the others are read as usual. `value` is left valid but unspecified.
// take_with<C> does the same through codec C.
template <class C, class T>
JsonReadResult take_with(JsonValue& value, JsonReadPath path, T& out) {
  if constexpr (requires { C::take_value(value, path, out); }) {
    return C::take_value(value, path, out);
  } else {
    return C::read_value(value, path, out);
  }
}
template <class T>
JsonReadResult take_value(JsonValue& value, JsonReadPath path, T& out) {
  return take_with<JsonCodec<T>>(value, path, out);
}
}  // namespace json_record_detail

// ---------------------------------------------------------------------------
// Descriptions

enum class JsonFieldKind : std::uint8_t { kRequired, kOptional, kOptionalInArray, kDefaulted };

enum class JsonRecordForm : std::uint8_t {
  kStruct,  // object form or array form
  kTuple,   // fixed list: array of exactly the declared number of elements
};

namespace json_record_detail {
// Type-erased access to one member of a record.
struct FieldOps {
  JsonReadResult (*read_text)(JsonReader& reader, void* record);
  JsonReadResult (*read_value)(const JsonValue& value, JsonReadPath path, void* record);
  JsonReadResult (*take_value)(JsonValue& value, JsonReadPath path, void* record);
  bool (*has_value)(const void* record);  // false only for a nullopt
  void (*write_text)(std::string& out, const void* record);
  JsonValue (*write_value)(const void* record);
  void (*write_canonical)(CanonicalWriter& writer, const void* record);
};

// The canonical text of a value through Codec: its own write_canonical, or
// the canonical text of its JSON value for codecs without one.
template <class Codec, class T>
void write_canonical(CanonicalWriter& writer, const T& value) {
  if constexpr (requires { Codec::write_canonical(writer, value); }) {
    Codec::write_canonical(writer, value);
  } else {
    writer.write(Codec::write_value(value));
  }
}

template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Record = C;
  using Type = M;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The member that a path of member pointers reaches from `object`: one
// pointer is a member of the record, more walk into nested records
// (&Op::write, &NamedProjectionWrite::payload).
template <auto Member, auto... Path, class Object>
constexpr auto& member_at(Object& object) {
  if constexpr (sizeof...(Path) == 0) {
    return object.*Member;
  } else {
    return member_at<Path...>(object.*Member);
  }
}

template <auto Member, auto... Path>
using MemberType = std::remove_cvref_t<decltype(member_at<Member, Path...>(
    std::declval<typename MemberTraits<decltype(Member)>::Record&>()))>;

// The field operations of one member, read and written by Codec.
template <class Codec, auto Member, auto... Path>
struct MemberOps {
  using Record = typename MemberTraits<decltype(Member)>::Record;
  using Type = MemberType<Member, Path...>;

  static Type& of(void* record) { return member_at<Member, Path...>(*static_cast<Record*>(record)); }
  static const Type& of(const void* record) {
    return member_at<Member, Path...>(*static_cast<const Record*>(record));
  }

  static JsonReadResult read_text(JsonReader& reader, void* record) { return Codec::read_text(reader, of(record)); }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, void* record) {
    return Codec::read_value(value, path, of(record));
  }
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, void* record) {
    return json_record_detail::take_with<Codec>(value, path, of(record));
  }
  static bool has_value(const void* record) {
    if constexpr (IsOptional<Type>::value) {
      return of(record).has_value();
    } else {
      return true;
    }
  }
  static void write_text(std::string& out, const void* record) { Codec::write_text(out, of(record)); }
  static JsonValue write_value(const void* record) { return Codec::write_value(of(record)); }
  static void write_canonical(CanonicalWriter& writer, const void* record) {
    json_record_detail::write_canonical<Codec>(writer, of(record));
  }

  static constexpr FieldOps kOps{&read_text,  &read_value,  &take_value,     &has_value,
                                 &write_text, &write_value, &write_canonical};
};

template <auto Member, auto... Path>
constexpr const FieldOps* default_ops() {
  return &MemberOps<JsonCodec<MemberType<Member, Path...>>, Member, Path...>::kOps;
}
}  // namespace json_record_detail

struct JsonFieldDescription {
  std::string_view name;
  JsonFieldKind kind = JsonFieldKind::kRequired;
  bool omit_when_none = false;  // writers leave the key out when it is nullopt
  const json_record_detail::FieldOps* ops = nullptr;
};

// One key of record R (made by json_required & co.).
template <class R>
struct JsonField : JsonFieldDescription {
  // Writers leave the key out when it holds no value (optional keys only).
  JsonField omitted_when_none() const {
    JsonField field = *this;
    field.omit_when_none = true;
    return field;
  }
};

struct JsonRecordDescription {
  JsonRecordForm form = JsonRecordForm::kStruct;
  bool skip_undeclared_keys = false;
  std::string expecting;           // "struct X", "struct variant X", "a tuple of size 4"
  std::string expecting_elements;  // "struct X with 3 elements"; for a tuple its `expecting`
  std::vector<JsonFieldDescription> fields;
  std::vector<std::string_view> names;  // the keys, for the undeclared-key error
  // Bit i set when fields[i] is required (records of at most 64 keys).
  std::uint64_t required_mask = 0;
  // The field indices in the byte order of their names: the canonical order.
  std::vector<std::size_t> canonical_order;
  // Per field, the compact text that stands before its value in the object
  // form: the comma, the quoted key and the colon (`,"key":`); the first
  // member written leaves the comma out. Computed once, so that writing a
  // record copies its keys rather than escaping them again.
  std::vector<std::string> member_prefixes;

  JsonRecordDescription skipping_undeclared_keys() && {
    skip_undeclared_keys = true;
    return std::move(*this);
  }
};

struct JsonEnumDescription {
  std::vector<std::string_view> variants;  // index i names enumerator i
};

template <auto Member, auto... Path>
JsonField<typename json_record_detail::MemberTraits<decltype(Member)>::Record> json_required(std::string_view name) {
  return {{name, JsonFieldKind::kRequired, false, json_record_detail::default_ops<Member, Path...>()}};
}

template <auto Member, auto... Path>
JsonField<typename json_record_detail::MemberTraits<decltype(Member)>::Record> json_optional(std::string_view name) {
  static_assert(json_record_detail::IsOptional<json_record_detail::MemberType<Member, Path...>>::value,
                "an optional key needs a std::optional member");
  return {{name, JsonFieldKind::kOptional, false, json_record_detail::default_ops<Member, Path...>()}};
}

template <auto Member, auto... Path>
JsonField<typename json_record_detail::MemberTraits<decltype(Member)>::Record> json_optional_in_array(
    std::string_view name) {
  static_assert(json_record_detail::IsOptional<json_record_detail::MemberType<Member, Path...>>::value,
                "an optional key needs a std::optional member");
  return {{name, JsonFieldKind::kOptionalInArray, false, json_record_detail::default_ops<Member, Path...>()}};
}

template <auto Member, auto... Path>
JsonField<typename json_record_detail::MemberTraits<decltype(Member)>::Record> json_defaulted(std::string_view name) {
  return {{name, JsonFieldKind::kDefaulted, false, json_record_detail::default_ops<Member, Path...>()}};
}

// A key whose member is read and written by Codec rather than by its type's
// codec (json_usize_count below, say); `kind` as for the makers above.
template <class Codec, auto Member, auto... Path>
JsonField<typename json_record_detail::MemberTraits<decltype(Member)>::Record> json_field_as(std::string_view name,
                                                                                            JsonFieldKind kind) {
  return {{name, kind, false, &json_record_detail::MemberOps<Codec, Member, Path...>::kOps}};
}

namespace json_record_detail {
JsonRecordDescription make_description(JsonRecordForm form, std::string expecting,
                                       std::vector<JsonFieldDescription> fields);
template <class R>
std::vector<JsonFieldDescription> erase_fields(std::initializer_list<JsonField<R>> fields) {
  return std::vector<JsonFieldDescription>(fields.begin(), fields.end());
}
}  // namespace json_record_detail

template <class R>
JsonRecordDescription json_struct(std::string_view name, std::initializer_list<JsonField<R>> fields) {
  return json_record_detail::make_description(JsonRecordForm::kStruct, "struct " + std::string(name),
                                              json_record_detail::erase_fields<R>(fields));
}

template <class R>
JsonRecordDescription json_struct_variant(std::string_view name, std::initializer_list<JsonField<R>> fields) {
  return json_record_detail::make_description(JsonRecordForm::kStruct, "struct variant " + std::string(name),
                                              json_record_detail::erase_fields<R>(fields));
}

template <class R>
JsonRecordDescription json_tuple(std::initializer_list<JsonField<R>> fields) {
  return json_record_detail::make_description(JsonRecordForm::kTuple, {}, json_record_detail::erase_fields<R>(fields));
}

// Types with a description.
template <class T>
concept JsonRecordType = requires {
  { json_description(std::type_identity<T>{}) } -> std::same_as<const JsonRecordDescription&>;
};
template <class T>
concept JsonEnumType = std::is_enum_v<T> && requires {
  { json_description(std::type_identity<T>{}) } -> std::same_as<const JsonEnumDescription&>;
};

// The variant string of an enumerator, and the enumerator of a string.
template <JsonEnumType E>
std::string_view json_enum_name(E value) {
  return json_description(std::type_identity<E>{}).variants[static_cast<std::size_t>(value)];
}
template <JsonEnumType E>
std::optional<E> json_enum_from_name(std::string_view name) {
  const auto& variants = json_description(std::type_identity<E>{}).variants;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A top-level member's canonical text, written by the caller beforehand
// (push_record_canonical).
struct JsonCanonicalMember {
  std::string_view name;
  std::string_view text;
};

// A top-level member's compact text, written by the caller beforehand
// (push_record_text).
struct JsonTextMember {
  std::string_view name;
  std::string_view text;
};

// ---------------------------------------------------------------------------
// The machinery behind the codecs (json_record.cpp).

namespace json_record_detail {
JsonReadResult read_record_text(JsonReader& reader, const JsonRecordDescription& description, void* record);
JsonReadResult read_record_value(const JsonValue& value, JsonReadPath path,
                                 const JsonRecordDescription& description, void* record);
JsonReadResult take_record_value(JsonValue& value, JsonReadPath path, const JsonRecordDescription& description,
                                 void* record);
// The same, passing over the object form's member named `tag` (a key its
// caller has read already, such as the kind of a tagged record) as if the
// object did not hold it; every other key is read by the description.
JsonReadResult take_record_value_after_tag(JsonValue& value, JsonReadPath path,
                                           const JsonRecordDescription& description, void* record,
                                           std::string_view tag);
void write_record_text(std::string& out, const JsonRecordDescription& description, const void* record,
                       std::span<const JsonTextMember> given = {});
JsonValue write_record_value(const JsonRecordDescription& description, const void* record);
void write_record_canonical(CanonicalWriter& writer, const JsonRecordDescription& description, const void* record,
                            const JsonCanonicalMember* given = nullptr);

std::expected<std::size_t, JsonError> read_enum_text(JsonReader& reader, const JsonEnumDescription& description);
std::expected<std::size_t, JsonError> read_enum_value(const JsonValue& value, JsonReadPath path,
                                                      const JsonEnumDescription& description);

// On the text path, where a value of another kind than `expected` starts:
// reads the scalar there (or notes the container) and fails with the
// invalid-type error placed as the file comment says.
JsonError mismatch_text(JsonReader& reader, std::string_view expected);
// Copy of buffered content with repeated keys merged (later value, first
// place), as a JSON value inside a record holds it.
JsonValue merge_repeated_keys(const JsonValue& content);

}  // namespace json_record_detail

// ---------------------------------------------------------------------------
// Codecs of the value types.

#define MARNIVOLE_JSON_SCALAR_CODEC(T)                                            \
  template <>                                                                     \
  struct JsonCodec<T> {                                                           \
    static JsonReadResult read_text(JsonReader& reader, T& out);                  \
    static JsonReadResult read_value(const JsonValue& value, JsonReadPath, T& out); \
    static void write_text(std::string& out, const T& value);                     \
    static JsonValue write_value(const T& value);                                 \
    static void write_canonical(CanonicalWriter& writer, const T& value);         \
  }

MARNIVOLE_JSON_SCALAR_CODEC(bool);
MARNIVOLE_JSON_SCALAR_CODEC(std::uint32_t);
MARNIVOLE_JSON_SCALAR_CODEC(std::int64_t);
MARNIVOLE_JSON_SCALAR_CODEC(std::uint64_t);
MARNIVOLE_JSON_SCALAR_CODEC(double);
MARNIVOLE_JSON_SCALAR_CODEC(float);

#undef MARNIVOLE_JSON_SCALAR_CODEC

// An unsigned count of the request formats: a std::uint64_t read like a u64
// whose errors name it "usize". A codec for json_field_as:
//   json_field_as<JsonUsizeCodec, &Op::limit>("limit", JsonFieldKind::kDefaulted)
struct JsonUsizeCodec {
  static JsonReadResult read_text(JsonReader& reader, std::uint64_t& out);
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, std::uint64_t& out);
  static void write_text(std::string& out, const std::uint64_t& value) { JsonCodec<std::uint64_t>::write_text(out, value); }
  static JsonValue write_value(const std::uint64_t& value) { return JsonCodec<std::uint64_t>::write_value(value); }
  static void write_canonical(CanonicalWriter& writer, const std::uint64_t& value) { writer.write_u64(value); }
};

// Codecs that can also take their content over (take_value above).
#define MARNIVOLE_JSON_TAKING_CODEC(T)                                              \
  template <>                                                                       \
  struct JsonCodec<T> {                                                             \
    static JsonReadResult read_text(JsonReader& reader, T& out);                    \
    static JsonReadResult read_value(const JsonValue& value, JsonReadPath, T& out); \
    static JsonReadResult take_value(JsonValue& value, JsonReadPath, T& out);       \
    static void write_text(std::string& out, const T& value);                       \
    static JsonValue write_value(const T& value);                                   \
    static void write_canonical(CanonicalWriter& writer, const T& value);           \
  }

MARNIVOLE_JSON_TAKING_CODEC(std::string);
MARNIVOLE_JSON_TAKING_CODEC(JsonValue);
MARNIVOLE_JSON_TAKING_CODEC(JsonObject);

#undef MARNIVOLE_JSON_TAKING_CODEC

template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonReadResult read_text(JsonReader& reader, std::optional<T>& out) {
    if (reader.peek() == 'n') {
      auto scalar = reader.read_scalar();  // null, or "expected ident"
      if (!scalar) return std::unexpected(std::move(scalar.error()));
      out.reset();
      return {};
    }
    return JsonCodec<T>::read_text(reader, out.emplace());
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return JsonCodec<T>::read_value(value, path, out.emplace());
  }
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return json_record_detail::take_value(value, path, out.emplace());
  }
  static void write_text(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "null";
      return;
    }
    JsonCodec<T>::write_text(out, *value);
  }
  static JsonValue write_value(const std::optional<T>& value) {
    if (!value) return JsonValue();
    return JsonCodec<T>::write_value(*value);
  }
  static void write_canonical(CanonicalWriter& writer, const std::optional<T>& value) {
    if (!value) {
      writer.write_null();
      return;
    }
    json_record_detail::write_canonical<JsonCodec<T>>(writer, *value);
  }
};

// A list whose elements codec E reads and writes (by default the element
// type's own codec; json_field_as<JsonListCodec<T, E>, ...> picks another).
template <class T, class E = JsonCodec<T>>
struct JsonListCodec {
  static JsonReadResult read_text(JsonReader& reader, std::vector<T>& out) {
    if (reader.peek() != '[') return std::unexpected(json_record_detail::mismatch_text(reader, "a sequence"));
    if (auto begun = reader.begin_array(); !begun) return begun;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Start at four elements rather than growing through one and two.
      if (out.capacity() == 0) out.reserve(4);
      if (auto read = E::read_text(reader, out.emplace_back()); !read) {
        return std::unexpected(json_error_leaving_array(reader, std::move(read.error())));
      }
    }
    return reader.end_array();
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, std::vector<T>& out) {
    const JsonArray* array = value.if_array();
    if (array == nullptr) {
      return std::unexpected(json_read_error::invalid_type(json_read_error::found_text(value), "a sequence"));
    }
    out.reserve(array->size());
    for (const JsonValue& element : *array) {
      if (auto read = E::read_value(element, path, out.emplace_back()); !read) return read;
    }
    return {};
  }
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, std::vector<T>& out) {
    JsonArray* array = value.if_array();
    if (array == nullptr) return read_value(value, path, out);  // the error
    out.reserve(array->size());
    for (JsonValue& element : *array) {
      if (auto read = json_record_detail::take_with<E>(element, path, out.emplace_back()); !read) return read;
    }
    return {};
  }
  static void write_text(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      E::write_text(out, value[i]);
    }
    out += ']';
  }
  static JsonValue write_value(const std::vector<T>& value) {
    JsonArray array;
    array.reserve(value.size());
    for (const T& element : value) array.push_back(E::write_value(element));
    return JsonValue(std::move(array));
  }
  static void write_canonical(CanonicalWriter& writer, const std::vector<T>& value) {
    writer.put('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) writer.put(',');
      json_record_detail::write_canonical<E>(writer, value[i]);
    }
    writer.put(']');
  }
};

template <class T>
struct JsonCodec<std::vector<T>> : JsonListCodec<T> {};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;

  static JsonReadResult read_text(JsonReader& reader, Map& out) {
    if (reader.peek() != '{') return std::unexpected(json_record_detail::mismatch_text(reader, "a map"));
    if (auto begun = reader.begin_object(); !begun) return begun;
    for (;;) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!key->has_key) break;
      std::string name(key->key);
      if (auto colon = reader.object_colon(); !colon) return colon;
      T element{};
      if (auto read = JsonCodec<T>::read_text(reader, element); !read) {
        return std::unexpected(json_error_leaving_object(reader, std::move(read.error())));
      }
      out.insert_or_assign(std::move(name), std::move(element));
    }
    return reader.end_object();
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, Map& out) {
    const JsonObject* object = value.if_object();
    if (object == nullptr) {
      return std::unexpected(json_read_error::invalid_type(json_read_error::found_text(value), "a map"));
    }
    for (const JsonMember& member : *object) {
      T element{};
      if (auto read = JsonCodec<T>::read_value(member.value, path, element); !read) return read;
      out.insert_or_assign(member.key, std::move(element));
    }
    return {};
  }
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, Map& out) {
    JsonObject* object = value.if_object();
    if (object == nullptr) return read_value(value, path, out);  // the error
    for (JsonMember& member : *object) {
      T element{};
      if (auto read = json_record_detail::take_value(member.value, path, element); !read) return read;
      out.insert_or_assign(member.key, std::move(element));
    }
    return {};
  }
  static void write_text(std::string& out, const Map& value) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      push_compact_json_string(out, key);
      out += ':';
      JsonCodec<T>::write_text(out, element);
    }
    out += '}';
  }
  static JsonValue write_value(const Map& value) {
    JsonObject object;
    object.reserve(value.size());
    for (const auto& [key, element] : value) object.insert_or_assign(key, JsonCodec<T>::write_value(element));
    return JsonValue(std::move(object));
  }
  // The map's order is the byte order of its keys, the canonical order.
  static void write_canonical(CanonicalWriter& writer, const Map& value) {
    writer.put('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) writer.put(',');
      first = false;
      writer.write_string(key);
      writer.put(':');
      json_record_detail::write_canonical<JsonCodec<T>>(writer, element);
    }
    writer.put('}');
  }
};

template <JsonRecordType T>
struct JsonCodec<T> {
  static const JsonRecordDescription& description() { return json_description(std::type_identity<T>{}); }

  static JsonReadResult read_text(JsonReader& reader, T& out) {
    return json_record_detail::read_record_text(reader, description(), &out);
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, T& out) {
    return json_record_detail::read_record_value(value, path, description(), &out);
  }
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, T& out) {
    return json_record_detail::take_record_value(value, path, description(), &out);
  }
  static void write_text(std::string& out, const T& value) {
    json_record_detail::write_record_text(out, description(), &value);
  }
  static JsonValue write_value(const T& value) { return json_record_detail::write_record_value(description(), &value); }
  static void write_canonical(CanonicalWriter& writer, const T& value) {
    json_record_detail::write_record_canonical(writer, description(), &value);
  }
};

template <JsonEnumType E>
struct JsonCodec<E> {
  static const JsonEnumDescription& description() { return json_description(std::type_identity<E>{}); }

  static JsonReadResult read_text(JsonReader& reader, E& out) {
    auto index = json_record_detail::read_enum_text(reader, description());
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, E& out) {
    auto index = json_record_detail::read_enum_value(value, path, description());
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static void write_text(std::string& out, const E& value) {
    push_compact_json_string(out, json_enum_name(value));
  }
  static JsonValue write_value(const E& value) { return JsonValue(json_enum_name(value)); }
  static void write_canonical(CanonicalWriter& writer, const E& value) { writer.write_string(json_enum_name(value)); }
};

// Base of the codec of a type that is read from its whole buffered content:
//
//   template <> struct JsonCodec<X> : JsonBufferedCodec<X, JsonCodec<X>> {
//     static JsonReadResult read_content(const JsonValue& content, JsonReadPath path, X& out);
//     static JsonValue write_value(const X& value);
//   };
//
// On the text path the value is first buffered (repeated keys kept, path
// kBuffered); a syntax error met there fails with its own position, and an
// error of read_content leaves without position for the enclosing container
// to place. On the value paths read_content gets the value and its path.
template <class T, class Derived>
struct JsonBufferedCodec {
  static JsonReadResult read_text(JsonReader& reader, T& out) {
    auto content = reader.read_value(JsonDuplicateKeys::kKeep);
    if (!content) return std::unexpected(std::move(content.error()));
    return Derived::read_content(*content, JsonReadPath::kBuffered, out);
  }
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, T& out) {
    return Derived::read_content(value, path, out);
  }
  static void write_text(std::string& out, const T& value) { push_compact_json(out, Derived::write_value(value)); }
};

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
std::expected<T, JsonError> record_from_reader(JsonReader& reader) {
  T out{};
  if (auto read = JsonCodec<T>::read_text(reader, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

template <class T>
std::expected<T, JsonError> record_from_text(std::string_view text) {
  JsonReader reader(text);
  T out{};
  if (auto read = JsonCodec<T>::read_text(reader, out); !read) {
    return std::unexpected(json_error_placed_here(reader, std::move(read.error())));
  }
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

template <class T>
std::expected<T, JsonError> record_from_value(const JsonValue& value) {
  T out{};
  if (auto read = JsonCodec<T>::read_value(value, JsonReadPath::kValue, out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

// The same, taking over the value's content rather than copying it; the
// value is left valid but unspecified.
template <class T>
std::expected<T, JsonError> record_from_value(JsonValue&& value) {
  T out{};
  if (auto read = json_record_detail::take_value(value, JsonReadPath::kValue, out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

template <class T>
std::expected<T, JsonError> record_from_buffered(const JsonValue& content) {
  T out{};
  if (auto read = JsonCodec<T>::read_value(content, JsonReadPath::kBuffered, out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

template <class T>
void push_record_text(std::string& out, const T& value) {
  JsonCodec<T>::write_text(out, value);
}

template <JsonRecordType T>
void push_record_text(std::string& out, const T& value, std::span<const JsonTextMember> given) {
  json_record_detail::write_record_text(out, json_description(std::type_identity<T>{}), &value, given);
}

template <class T>
std::string record_to_text(const T& value) {
  std::string out;
  JsonCodec<T>::write_text(out, value);
  return out;
}

template <class T>
JsonValue record_to_value(const T& value) {
  return JsonCodec<T>::write_value(value);
}

template <class T>
void push_record_canonical(std::string& out, const T& value, const JsonCanonicalMember* given = nullptr) {
  CanonicalWriter writer(out, /*ensure_ascii=*/false);
  if constexpr (JsonRecordType<T>) {
    json_record_detail::write_record_canonical(writer, json_description(std::type_identity<T>{}), &value, given);
  } else {
    json_record_detail::write_canonical<JsonCodec<T>>(writer, value);
  }
}

template <class T>
std::string record_canonical_text(const T& value) {
  std::string out;
  push_record_canonical(out, value);
  return out;
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_RECORD_H_
