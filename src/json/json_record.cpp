/*
 * Reads and writes records by walking a table of field descriptions, each with a name, a kind and
 * operations that act on an untyped record pointer. make_description has to build that table
 * first, because the readers and writers rely on the masks, orders and prefixes it derives. Text
 * is read through a JsonReader, which gives errors their position; parsed values take a parallel
 * path that copies or moves members and returns errors without one. Unit enums map names to
 * indexes, and the scalar codecs at the end convert single values. Fields are stored as they are
 * read, so a failure can leave a record partly filled.
 */
#include "json/json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace marnivole {
namespace json_record_detail {

namespace err = json_read_error;

// Derives everything that can be worked out once per record type, so that reading and writing need
// not repeat it. A tuple ignores the `expecting` passed in and describes itself by its number of
// fields.
JsonRecordDescription make_description(JsonRecordForm form, std::string expecting,
                                       std::vector<JsonFieldDescription> fields) {
  JsonRecordDescription description;
  description.form = form;
  if (form == JsonRecordForm::kTuple) {
    description.expecting = err::tuple_of_size(fields.size());
    description.expecting_elements = description.expecting;
  } else {
    // Has to come before the next line, which moves `expecting` away.
    description.expecting_elements = err::with_elements(expecting, fields.size());
    description.expecting = std::move(expecting);
  }
  description.names.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    description.names.push_back(fields[i].name);
    // Bit i stands for field i: required, optional, required gives binary 101. Fields from index
    // 64 on have no bit, as the shift would be undefined; records that large are checked field by
    // field in missing_key.
    if (i < 64 && fields[i].kind == JsonFieldKind::kRequired) description.required_mask |= std::uint64_t{1} << i;
  }
  // Holds positions in `fields`, not names, so the declaration order stays available: fields named
  // b, a, c give 1, 0, 2.
  description.canonical_order.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) description.canonical_order[i] = i;
  // string_view compares bytes unsigned, a prefix first: the canonical order.
  std::stable_sort(description.canonical_order.begin(), description.canonical_order.end(),
                   [&](std::size_t a, std::size_t b) { return fields[a].name < fields[b].name; });
  description.member_prefixes.reserve(fields.size());
  for (const JsonFieldDescription& field : fields) {
    // The comma, the quoted name and the colon are joined ahead of time, as in `,"id":`.
    // write_record_text drops the leading comma for the first member it writes.
    std::string prefix(1, ',');
    push_compact_json_string(prefix, field.name);
    prefix += ':';
    description.member_prefixes.push_back(std::move(prefix));
  }
  // Moved last because the names, the order and the prefixes above are all made from `fields`.
  description.fields = std::move(fields);
  return description;
}

// Builds the error for a value of the wrong type. The value is read first so that the message can
// say what was found; if that reading fails, its own error is returned instead of the mismatch.
JsonError mismatch_text(JsonReader& reader, std::string_view expected) {
  auto scalar = reader.read_scalar();
  if (!scalar) return std::move(scalar.error());
  return reader.error_here(err::invalid_type(err::found_text(*scalar), expected));
}

// Makes a deep copy in which each object holds a key once, the later value replacing the earlier:
// {"a":1,"a":2} becomes {"a":2}. Nested values are merged before they are inserted, and the
// recursion goes as deep as the value does.
JsonValue merge_repeated_keys(const JsonValue& content) {
  if (const JsonArray* array = content.if_array()) {
    JsonArray out;
    out.reserve(array->size());
    for (const JsonValue& element : *array) out.push_back(merge_repeated_keys(element));
    return JsonValue(std::move(out));
  }
  if (const JsonObject* object = content.if_object()) {
    JsonObject out;
    out.reserve(object->size());
    for (const JsonMember& member : *object) out.insert_or_assign(member.key, merge_repeated_keys(member.value));
    return JsonValue(std::move(out));
  }
  return content;
}

namespace {

// Index of a declared key, or -1.
int find_field(const JsonRecordDescription& description, std::string_view key) {
  const std::size_t n = key.size();
  // A linear search in declaration order; the position it finds is also the index used for
  // SeenKeys and the required mask.
  for (std::size_t i = 0; i < description.fields.size(); ++i) {
    const std::string_view name = description.fields[i].name;
    // Sizes are compared first, so memcmp stays within both strings. The test for an empty key
    // keeps name[0] and key[0] from being read when there is no first byte.
    if (name.size() == n && (n == 0 || (name[0] == key[0] && std::memcmp(name.data(), key.data(), n) == 0))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Which declared keys an object form has met: bits on the stack for the
// usual few keys, a vector beyond.
class SeenKeys {
 public:
  // Up to 64 keys `many_` stays empty, and that emptiness is what the other methods test to choose
  // between the bits and the vector.
  explicit SeenKeys(std::size_t count) {
    if (count > kInline) many_.assign(count, 0);
  }
  // In the bit form `i` has to be below 64, which holds for an index of the description whose
  // field count was given to the constructor.
  bool test(std::size_t i) const noexcept { return many_.empty() ? (bits_ >> i) & 1 : many_[i] != 0; }
  // Whether every key of `mask` was met (for at most 64 keys).
  bool inline_all(std::uint64_t mask) const noexcept { return many_.empty() && (mask & ~bits_) == 0; }
  // Setting a key twice changes nothing, so a repeat has to be looked for with test before this
  // call.
  void set(std::size_t i) noexcept {
    if (many_.empty()) {
      bits_ |= std::uint64_t{1} << i;
    } else {
      many_[i] = 1;
    }
  }

 private:
  // Equals the width of `bits_` and the limit used for required_mask in make_description; the
  // three have to change together.
  static constexpr std::size_t kInline = 64;
  std::uint64_t bits_ = 0;
  std::vector<char> many_;
};

// Whether an array form must hold the element of this field.
bool needs_element(const JsonRecordDescription& description, const JsonFieldDescription& field) {
  // A tuple has no names by which an element could be left out, so each one is needed. In a
  // struct, kOptionalInArray marks a field that may be absent from the object form but not from
  // the array form.
  if (description.form == JsonRecordForm::kTuple) return true;
  return field.kind == JsonFieldKind::kRequired || field.kind == JsonFieldKind::kOptionalInArray;
}

// After the object form: the first required key that was not met.
std::optional<JsonError> missing_key(const JsonRecordDescription& description, const SeenKeys& seen) {
  // The usual case in one operation. With required bits 101 and only bit 0 met, 100 is left over
  // and the loop below finds field 2. Beyond 64 fields inline_all answers false, and the loop
  // decides alone.
  if (seen.inline_all(description.required_mask)) return std::nullopt;
  for (std::size_t i = 0; i < description.fields.size(); ++i) {
    // Goes in declaration order, so with several keys missing the error names the first one
    // declared.
    if (!seen.test(i) && description.fields[i].kind == JsonFieldKind::kRequired) {
      return err::missing_field(description.fields[i].name);
    }
  }
  return std::nullopt;
}

// An array form that ended after `present` elements: the first element it
// needed, as the invalid-length error.
std::optional<JsonError> short_array(const JsonRecordDescription& description, std::size_t present) {
  // Elements up to `present` were read; a gap of fields that need no element is passed over and
  // those fields keep what the record already held.
  for (std::size_t i = present; i < description.fields.size(); ++i) {
    if (needs_element(description, description.fields[i])) {
      // Take a struct whose fields are needed, not needed, needed, and an array of one element:
      // the first needed element is at index 2, so the reported length is 2 and not 1. For a tuple
      // it is the number of elements present.
      const std::size_t count = description.form == JsonRecordForm::kTuple ? present : i;
      return err::invalid_length(count, description.expecting_elements);
    }
  }
  return std::nullopt;
}

// Reads members in whatever order the text has them. Errors found inside the object pass through
// json_error_leaving_object, while those from the reader's own steps are returned as they are.
JsonReadResult read_object_text(JsonReader& reader, const JsonRecordDescription& description, void* record) {
  if (auto begun = reader.begin_object(); !begun) return begun;
  SeenKeys seen(description.fields.size());
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->has_key) break;
    // The key is looked up before the reader moves on; from here the index stands for it.
    const int index = find_field(description, key->key);
    if (index < 0) {
      if (description.skip_undeclared_keys) {
        // The value of an undeclared key is skipped but still has to be well formed. Such keys are
        // not recorded, so a repeated one is no error.
        if (auto colon = reader.object_colon(); !colon) return colon;
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      return std::unexpected(
          json_error_leaving_object(reader, err::unknown_field(key->key, description.names)));
    }
    const JsonFieldDescription& field = description.fields[static_cast<std::size_t>(index)];
    // A declared key may come once, unlike in parse_json, where a repeat replaces the value. The
    // check comes before the value is read, so the first value is not overwritten.
    if (seen.test(static_cast<std::size_t>(index))) {
      return std::unexpected(json_error_leaving_object(reader, err::duplicate_field(field.name)));
    }
    seen.set(static_cast<std::size_t>(index));
    if (auto colon = reader.object_colon(); !colon) return colon;
    // The operation knows the field's type and where it lies in the record; this function passes
    // the pointer on without looking into it.
    if (auto read = field.ops->read_text(reader, record); !read) {
      return std::unexpected(json_error_leaving_object(reader, std::move(read.error())));
    }
  }
  if (auto ended = reader.end_object(); !ended) return ended;
  // Checked after the closing brace was taken, so the error carries the position behind the
  // object.
  if (auto missing = missing_key(description, seen)) return std::unexpected(reader.error_here(std::move(*missing)));
  return {};
}

// Elements are matched to fields by position, in declaration order, and carry no names.
JsonReadResult read_array_text(JsonReader& reader, const JsonRecordDescription& description, void* record) {
  if (auto begun = reader.begin_array(); !begun) return begun;
  for (std::size_t i = 0; i < description.fields.size(); ++i) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      // Ending early is an error only if a field that needs an element is left; otherwise the
      // array is closed as usual after the break.
      if (auto short_error = short_array(description, i)) {
        return std::unexpected(json_error_leaving_array(reader, std::move(*short_error)));
      }
      break;
    }
    if (auto read = description.fields[i].ops->read_text(reader, record); !read) {
      return std::unexpected(json_error_leaving_array(reader, std::move(read.error())));
    }
  }
  // Surplus elements fail here with "trailing characters" / "trailing comma".
  return reader.end_array();
}

// Reads a record out of a parsed value in object or array form. `Value` is
// `const JsonValue` (members are copied, `read_value`) or `JsonValue` (their
// content is taken over, `take_value`); `read_field(field, member)` reads one.
template <class Value, class ReadField>
JsonReadResult record_from_parsed(Value& value, JsonReadPath path, const JsonRecordDescription& description,
                                  ReadField&& read_field, const std::string_view* tag = nullptr) {
  // The array form is accepted for structs as well as tuples. Errors leave this function without a
  // position, since a parsed value no longer knows its text.
  if (auto* array = value.if_array()) {
    const std::size_t declared = description.fields.size();
    for (std::size_t i = 0; i < declared; ++i) {
      // Tested before the element is accessed, so index `i` is always within the array below.
      if (i == array->size()) {
        if (auto short_error = short_array(description, i)) return std::unexpected(std::move(*short_error));
        return {};
      }
      if (auto read = read_field(description.fields[i], (*array)[i]); !read) return read;
    }
    // The path goes into the error as well as the two counts, here 3 and 2 for three elements
    // given to two fields.
    if (array->size() > declared) return std::unexpected(err::too_many_elements(path, array->size(), declared));
    return {};
  }
  auto* object = value.if_object();
  // A scalar gives a null pointer here, and a tuple refuses an object even though it could be
  // walked; both get the same invalid-type error.
  if (object == nullptr || description.form != JsonRecordForm::kStruct) {
    return std::unexpected(err::invalid_type(err::found_text(value), description.expecting));
  }
  SeenKeys seen(description.fields.size());
  for (auto& member : *object) {
    // The tag is passed over before the lookup, so it counts neither as an undeclared key nor as a
    // repeated field. In the array form above the tag plays no part.
    if (tag != nullptr && member.key == *tag) continue;
    const int index = find_field(description, member.key);
    if (index < 0) {
      if (description.skip_undeclared_keys) continue;
      return std::unexpected(err::unknown_field(member.key, description.names));
    }
    const JsonFieldDescription& field = description.fields[static_cast<std::size_t>(index)];
    // Two equal keys can still be present when the parsed value was read with repeats kept.
    if (seen.test(static_cast<std::size_t>(index))) return std::unexpected(err::duplicate_field(field.name));
    seen.set(static_cast<std::size_t>(index));
    // When content is taken over, members read before a failure have already given theirs away.
    if (auto read = read_field(field, member.value); !read) return read;
  }
  if (auto missing = missing_key(description, seen)) return std::unexpected(std::move(*missing));
  return {};
}

}  // namespace

// Chooses the form from the next byte without consuming it. An object offered to a tuple goes to
// the mismatch error, as does any scalar.
JsonReadResult read_record_text(JsonReader& reader, const JsonRecordDescription& description, void* record) {
  const int next = reader.peek();
  if (next == '[') return read_array_text(reader, description, record);
  if (next == '{' && description.form == JsonRecordForm::kStruct) return read_object_text(reader, description, record);
  return std::unexpected(mismatch_text(reader, description.expecting));
}

// The lambda fixes the copying operation; the member is const, so the value can be read again
// afterwards.
JsonReadResult read_record_value(const JsonValue& value, JsonReadPath path, const JsonRecordDescription& description,
                                 void* record) {
  return record_from_parsed(value, path, description, [&](const JsonFieldDescription& field, const JsonValue& member) {
    return field.ops->read_value(member, path, record);
  });
}

// Same walk, but the operations may move content out of `value`, which should then not be relied
// on, even after an error.
JsonReadResult take_record_value(JsonValue& value, JsonReadPath path, const JsonRecordDescription& description,
                                 void* record) {
  return record_from_parsed(value, path, description, [&](const JsonFieldDescription& field, JsonValue& member) {
    return field.ops->take_value(member, path, record);
  });
}

// For a record whose object also carries a tag that was dealt with before: that key is ignored
// wherever it stands among the members.
JsonReadResult take_record_value_after_tag(JsonValue& value, JsonReadPath path,
                                           const JsonRecordDescription& description, void* record,
                                           std::string_view tag) {
  return record_from_parsed(
      value, path, description,
      [&](const JsonFieldDescription& field, JsonValue& member) { return field.ops->take_value(member, path, record); },
      &tag);
}

// `given` supplies ready text for named members in place of what the field would write. It has
// effect in the object form alone, and a name that no field has is ignored.
void write_record_text(std::string& out, const JsonRecordDescription& description, const void* record,
                       std::span<const JsonTextMember> given) {
  if (description.form == JsonRecordForm::kTuple) {
    out += '[';
    for (std::size_t i = 0; i < description.fields.size(); ++i) {
      if (i != 0) out += ',';
      description.fields[i].ops->write_text(out, record);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < description.fields.size(); ++i) {
    const JsonFieldDescription& field = description.fields[i];
    // Comes before the look at `given`, so a field omitted as none is left out even if text was
    // supplied for it.
    if (field.omit_when_none && !field.ops->has_value(record)) continue;
    const std::string_view prefix = description.member_prefixes[i];
    // Each prefix begins with its comma, so the first member written skips one byte: `,"id":`
    // becomes `"id":`. The flag and not the index decides, because leading fields may be omitted.
    out += first ? prefix.substr(1) : prefix;
    first = false;
    const auto text = std::find_if(given.begin(), given.end(),
                                   [&](const JsonTextMember& member) { return member.name == field.name; });
    if (text != given.end()) {
      // Added unchanged, so it has to be compact JSON already.
      out += text->text;
    } else {
      field.ops->write_text(out, record);
    }
  }
  out += '}';
}

// Differs from the compact writer in that members go out in the byte order of their names and at
// most one ready member can be given, with null for none.
void write_record_canonical(CanonicalWriter& writer, const JsonRecordDescription& description, const void* record,
                            const JsonCanonicalMember* given) {
  if (description.form == JsonRecordForm::kTuple) {
    writer.put('[');
    for (std::size_t i = 0; i < description.fields.size(); ++i) {
      if (i != 0) writer.put(',');
      description.fields[i].ops->write_canonical(writer, record);
    }
    writer.put(']');
    return;
  }
  writer.put('{');
  bool first = true;
  // The order was sorted in make_description, so nothing is sorted while writing.
  for (const std::size_t index : description.canonical_order) {
    const JsonFieldDescription& field = description.fields[index];
    if (field.omit_when_none && !field.ops->has_value(record)) continue;
    if (!first) writer.put(',');
    first = false;
    // Goes through the writer and not through the prepared prefix, which holds compact text and a
    // comma placed for declaration order.
    writer.write_string(field.name);
    writer.put(':');
    if (given != nullptr && field.name == given->name) {
      // Appended as it stands; the text has to be canonical and in the writer's own mode for the
      // whole to be canonical.
      writer.append(given->text);
    } else {
      field.ops->write_canonical(writer, record);
    }
  }
  writer.put('}');
}

// Builds the tree counterpart of the compact text: an array for a tuple, otherwise an object
// without the fields omitted as none. Each operation returns a value of its own, so the tree does
// not depend on the record later.
JsonValue write_record_value(const JsonRecordDescription& description, const void* record) {
  if (description.form == JsonRecordForm::kTuple) {
    JsonArray array;
    array.reserve(description.fields.size());
    for (const JsonFieldDescription& field : description.fields) array.push_back(field.ops->write_value(record));
    return JsonValue(std::move(array));
  }
  JsonObject object;
  object.reserve(description.fields.size());
  for (const JsonFieldDescription& field : description.fields) {
    if (field.omit_when_none && !field.ops->has_value(record)) continue;
    object.insert_or_assign(std::string(field.name), field.ops->write_value(record));
  }
  return JsonValue(std::move(object));
}

// ---------------------------------------------------------------------------
// Unit enums.

namespace {

// Names are compared byte for byte and the answer is the position in `variants`. The error lists
// the known names; it has no position, which the text reader adds.
std::expected<std::size_t, JsonError> match_variant(const JsonEnumDescription& description, std::string_view name) {
  for (std::size_t i = 0; i < description.variants.size(); ++i) {
    if (description.variants[i] == name) return i;
  }
  return std::unexpected(err::unknown_variant(name, description.variants));
}

// What a variant without content is expected to hold, as worded in the errors.
constexpr std::string_view kExpectedUnit = "unit";

}  // namespace

// Accepts a variant as a plain string or as an object with one key and null, so "a" and {"a":
// null} give the same index.
std::expected<std::size_t, JsonError> read_enum_text(JsonReader& reader, const JsonEnumDescription& description) {
  const int next = reader.peek();
  if (next == '"') {
    auto scalar = reader.read_scalar();
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    // Matched while the scalar just read is still at hand; an unknown name is then reported at the
    // point behind the string.
    auto index = match_variant(description, scalar->string);
    if (!index) return std::unexpected(reader.error_here(std::move(index.error())));
    return index;
  }
  // peek answers -1 at the end of input, which gets its own reason apart from that of a wrong
  // byte.
  if (next == -1) return std::unexpected(reader.error_after_peek(JsonError::Syntax{json_reason::kEofValue}));
  if (next != '{') return std::unexpected(reader.error_after_peek(JsonError::Syntax{json_reason::kExpectedValue}));

  // Object form: {"variant": null}, one level deep.
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  // An empty object names no variant. next_key would answer it without an error and without a key,
  // so it is refused here, and has_key need not be tested below.
  if (reader.peek() == '}') return std::unexpected(reader.error_after_peek(JsonError::Syntax{json_reason::kExpectedValue}));
  auto key = reader.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto index = match_variant(description, key->key);
  if (!index) return std::unexpected(reader.error_here(std::move(index.error())));
  if (auto colon = reader.object_colon(); !colon) return std::unexpected(std::move(colon.error()));
  // Containers are refused by their first byte and not read, so the error stands at the opening
  // bracket or brace.
  if (reader.peek() == '{' || reader.peek() == '[') {
    const char* found = reader.peek() == '{' ? "map" : "sequence";
    return std::unexpected(reader.error_here(err::invalid_type(found, kExpectedUnit)));
  }
  auto value = reader.read_scalar();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind != JsonKind::kNull) {
    return std::unexpected(reader.error_here(err::invalid_type(err::found_text(*value), kExpectedUnit)));
  }
  // Nothing but the closing brace may follow the null: a comma, as in {"a": null, "b": null}, is
  // refused here before any second key is read.
  const int after = reader.peek();
  if (after == -1) return std::unexpected(reader.error_here(JsonError::Syntax{json_reason::kEofObject}));
  if (after != '}') return std::unexpected(reader.error_here(JsonError::Syntax{json_reason::kExpectedValue}));
  if (auto ended = reader.end_object(); !ended) return std::unexpected(std::move(ended.error()));
  return index;
}

// Takes the same two forms from a parsed value, with errors that have no position.
std::expected<std::size_t, JsonError> read_enum_value(const JsonValue& value, JsonReadPath path,
                                                      const JsonEnumDescription& description) {
  if (const std::string* name = value.if_string()) return match_variant(description, *name);
  const JsonObject* object = value.if_object();
  if (object == nullptr) return std::unexpected(err::invalid_type(err::found_text(value), "string or map"));
  // Refuses both the empty object and one with several keys, which also makes the access to member
  // 0 below valid.
  if (object->size() != 1) return std::unexpected(err::invalid_value("map", "map with a single key"));
  const JsonMember& member = object->member_at(0);
  auto index = match_variant(description, member.key);
  if (!index) return index;
  if (member.value.is_null()) return index;
  // Under the buffered rules an empty object counts as no content too, so {"a": {}} is taken;
  // read_enum_text refuses it.
  if (json_buffered_rules(path) && member.value.is_object() && member.value.as_object().empty()) return index;
  return std::unexpected(err::invalid_type(err::found_text(member.value), kExpectedUnit));
}

}  // namespace json_record_detail

// ---------------------------------------------------------------------------
// Scalar codecs.

namespace err = json_read_error;

namespace {

// Reads the scalar at the reader's point; an array or object there fails
// with the invalid-type error of `expected`.
std::expected<JsonScalar, JsonError> scalar_for(JsonReader& reader, std::string_view expected) {
  // The end of input, seen as -1, is not a container and goes on to read_scalar, which gives the
  // error for it.
  const int next = reader.peek();
  if (next == '[' || next == '{') {
    return std::unexpected(
        reader.error_here(err::invalid_type(next == '[' ? "sequence" : "map", expected)));
  }
  return reader.read_scalar();
}

// Called once the scalar has been read, so the position is the one behind it.
JsonError scalar_mismatch(const JsonReader& reader, const JsonScalar& scalar, std::string_view expected) {
  return reader.error_here(err::invalid_type(err::found_text(scalar), expected));
}

// Integers of one range, from a number already classified.
template <class T>
std::expected<T, JsonError> integer_from(JsonKind kind, std::uint64_t u, std::int64_t i, double f,
                                         std::string_view expected) {
  // The kind says which of the three number arguments counts; the others are ignored.
  if (kind == JsonKind::kU64) {
    // The largest T is never negative, so the cast keeps its value. For u32, 4294967295 passes and
    // 4294967296 is refused as a value, not as a type.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected(err::invalid_value(err::found_integer(u), expected));
  }
  if (kind == JsonKind::kI64) {
    // Checks the lower bound alone, relying on kI64 standing for negative numbers, as the reader
    // gives them. For the same reason an unsigned T refuses each of them.
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(i);
    }
    return std::unexpected(err::invalid_value(err::found_integer(i), expected));
  }
  // Doubles are not converted even when whole: `1.0` and `1e2` are refused as the wrong type.
  return std::unexpected(err::invalid_type(err::found_float(f), expected));
}

template <class T>
JsonReadResult read_integer_text(JsonReader& reader, T& out, std::string_view expected) {
  auto scalar = scalar_for(reader, expected);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  const JsonKind kind = scalar->kind;
  // The number part has meaning for these three kinds only, so strings, booleans and null are
  // turned away before it is used.
  if (kind != JsonKind::kU64 && kind != JsonKind::kI64 && kind != JsonKind::kDouble) {
    return std::unexpected(scalar_mismatch(reader, *scalar, expected));
  }
  auto value = integer_from<T>(scalar->number.kind, scalar->number.u64, scalar->number.i64, scalar->number.f64,
                               expected);
  // integer_from knows no reader, so its range and type errors get their position here. `out` is
  // untouched unless the number fits.
  if (!value) return std::unexpected(reader.error_here(std::move(value.error())));
  out = *value;
  return {};
}

template <class T>
JsonReadResult read_integer_value(const JsonValue& value, T& out, std::string_view expected) {
  if (!value.is_number()) return std::unexpected(err::invalid_type(err::found_text(value), expected));
  // Each accessor is called just for its own kind, with zero in place of the other two, which
  // integer_from does not look at.
  auto number = integer_from<T>(value.kind(), value.is_u64() ? value.as_u64() : 0,
                                value.is_i64() ? value.as_i64() : 0, value.is_double() ? value.as_double() : 0.0,
                                expected);
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}

// Floating-point fields take any number.
double number_as_double(const JsonNumber& number) {
  // Integers beyond 53 bits are rounded to a double: 9007199254740993 becomes 9007199254740992.
  switch (number.kind) {
    case JsonKind::kU64:
      return static_cast<double>(number.u64);
    case JsonKind::kI64:
      return static_cast<double>(number.i64);
    default:
      return number.f64;
  }
}

// Converts any number to the nearest float, going to infinity for doubles too large for one.
float number_as_float(JsonKind kind, std::uint64_t u, std::int64_t i, double f) {
  // Integers convert straight to the nearest float (no double rounding).
  if (kind == JsonKind::kU64) return static_cast<float>(u);
  if (kind == JsonKind::kI64) return static_cast<float>(i);
  if (std::fabs(f) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Beyond the float range: the nearest float is infinite once the value
    // is past the rounding boundary; static_cast would be undefined.
    const double boundary = static_cast<double>(std::numeric_limits<float>::max()) +
                            std::ldexp(1.0, std::numeric_limits<float>::max_exponent - 1 -
                                                 std::numeric_limits<float>::digits);
    // The largest float is 2^128 - 2^104, and adding half a step, 2^103, gives the boundary of
    // about 3.40282357e38. Exactly there the tie goes to the even neighbour, which is infinity,
    // hence >=. Between the largest float and the boundary the result stays finite, and 1e39
    // becomes infinite.
    if (std::fabs(f) >= boundary) {
      return f < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return f < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  }
  // NaN also arrives here, as its comparison above is false, and stays NaN.
  return static_cast<float>(f);
}

}  // namespace

// std::string

JsonReadResult JsonCodec<std::string>::read_text(JsonReader& reader, std::string& out) {
  // Strings take the direct way; anything else goes through scalar_for, which serves to work out
  // the right error.
  if (reader.peek() == '"') {
    auto text = reader.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    // Copied into the record's own string, which lets it outlive the reader and reuse memory it
    // already has.
    out.assign(*text);
    return {};
  }
  auto scalar = scalar_for(reader, "a string");
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  if (scalar->kind != JsonKind::kString) return std::unexpected(scalar_mismatch(reader, *scalar, "a string"));
  out.assign(scalar->string);
  return {};
}

JsonReadResult JsonCodec<std::string>::read_value(const JsonValue& value, JsonReadPath, std::string& out) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(err::invalid_type(err::found_text(value), "a string"));
  out = *text;
  return {};
}

JsonReadResult JsonCodec<std::string>::take_value(JsonValue& value, JsonReadPath, std::string& out) {
  std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(err::invalid_type(err::found_text(value), "a string"));
  // Leaves `value` a string whose content is unspecified, so the caller must not use it again
  // without assigning to it.
  out = std::move(*text);
  return {};
}

void JsonCodec<std::string>::write_text(std::string& out, const std::string& value) {
  push_compact_json_string(out, value);
}

JsonValue JsonCodec<std::string>::write_value(const std::string& value) { return JsonValue(value); }

void JsonCodec<std::string>::write_canonical(CanonicalWriter& writer, const std::string& value) {
  writer.write_string(value);
}

// bool

JsonReadResult JsonCodec<bool>::read_text(JsonReader& reader, bool& out) {
  auto scalar = scalar_for(reader, "a boolean");
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  // Numbers and strings are not converted: 0, 1 and "true" are refused.
  if (scalar->kind != JsonKind::kBool) return std::unexpected(scalar_mismatch(reader, *scalar, "a boolean"));
  out = scalar->boolean;
  return {};
}

JsonReadResult JsonCodec<bool>::read_value(const JsonValue& value, JsonReadPath, bool& out) {
  if (!value.is_bool()) return std::unexpected(err::invalid_type(err::found_text(value), "a boolean"));
  out = value.as_bool();
  return {};
}

void JsonCodec<bool>::write_text(std::string& out, const bool& value) { out += value ? "true" : "false"; }

JsonValue JsonCodec<bool>::write_value(const bool& value) { return JsonValue(value); }

void JsonCodec<bool>::write_canonical(CanonicalWriter& writer, const bool& value) { writer.write_bool(value); }

// Integers

JsonReadResult JsonCodec<std::uint32_t>::read_text(JsonReader& reader, std::uint32_t& out) {
  // The last argument is just the word for the expected type in error messages; the range comes
  // from the type of `out`.
  return read_integer_text(reader, out, "u32");
}
JsonReadResult JsonCodec<std::uint32_t>::read_value(const JsonValue& value, JsonReadPath, std::uint32_t& out) {
  return read_integer_value(value, out, "u32");
}
void JsonCodec<std::uint32_t>::write_text(std::string& out, const std::uint32_t& value) {
  push_u64(out, value);
}
JsonValue JsonCodec<std::uint32_t>::write_value(const std::uint32_t& value) { return JsonValue(value); }
void JsonCodec<std::uint32_t>::write_canonical(CanonicalWriter& writer, const std::uint32_t& value) {
  writer.write_u64(value);
}

JsonReadResult JsonCodec<std::int64_t>::read_text(JsonReader& reader, std::int64_t& out) {
  return read_integer_text(reader, out, "i64");
}
JsonReadResult JsonCodec<std::int64_t>::read_value(const JsonValue& value, JsonReadPath, std::int64_t& out) {
  return read_integer_value(value, out, "i64");
}
void JsonCodec<std::int64_t>::write_text(std::string& out, const std::int64_t& value) {
  push_i64(out, value);
}
JsonValue JsonCodec<std::int64_t>::write_value(const std::int64_t& value) { return JsonValue(value); }
void JsonCodec<std::int64_t>::write_canonical(CanonicalWriter& writer, const std::int64_t& value) {
  writer.write_i64(value);
}

JsonReadResult JsonUsizeCodec::read_text(JsonReader& reader, std::uint64_t& out) {
  // Accepts the same range as the u64 codec below and differs in the name its errors give.
  return read_integer_text(reader, out, "usize");
}
JsonReadResult JsonUsizeCodec::read_value(const JsonValue& value, JsonReadPath, std::uint64_t& out) {
  return read_integer_value(value, out, "usize");
}

JsonReadResult JsonCodec<std::uint64_t>::read_text(JsonReader& reader, std::uint64_t& out) {
  return read_integer_text(reader, out, "u64");
}
JsonReadResult JsonCodec<std::uint64_t>::read_value(const JsonValue& value, JsonReadPath, std::uint64_t& out) {
  return read_integer_value(value, out, "u64");
}
void JsonCodec<std::uint64_t>::write_text(std::string& out, const std::uint64_t& value) {
  push_u64(out, value);
}
JsonValue JsonCodec<std::uint64_t>::write_value(const std::uint64_t& value) { return JsonValue(value); }
void JsonCodec<std::uint64_t>::write_canonical(CanonicalWriter& writer, const std::uint64_t& value) {
  writer.write_u64(value);
}

// Floating point

JsonReadResult JsonCodec<double>::read_text(JsonReader& reader, double& out) {
  auto scalar = scalar_for(reader, "f64");
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  if (scalar->kind != JsonKind::kU64 && scalar->kind != JsonKind::kI64 && scalar->kind != JsonKind::kDouble) {
    return std::unexpected(scalar_mismatch(reader, *scalar, "f64"));
  }
  // Whole numbers are accepted for a floating-point field, so `3` reads as 3.0.
  out = number_as_double(scalar->number);
  return {};
}
JsonReadResult JsonCodec<double>::read_value(const JsonValue& value, JsonReadPath, double& out) {
  auto number = value.get_double();
  if (!number) return std::unexpected(err::invalid_type(err::found_text(value), "f64"));
  out = *number;
  return {};
}
void JsonCodec<double>::write_text(std::string& out, const double& value) {
  // Written by way of a JsonValue, which gives a field the same text as a tree holding that
  // number.
  push_compact_json(out, JsonValue(value));
}
JsonValue JsonCodec<double>::write_value(const double& value) { return JsonValue(value); }
// As its JSON value: NaN and the infinities are null.
void JsonCodec<double>::write_canonical(CanonicalWriter& writer, const double& value) {
  // The value is tested first because NaN and the infinities have no JSON number for write_double
  // to produce.
  if (std::isfinite(value)) {
    writer.write_double(value);
  } else {
    writer.write_null();
  }
}

JsonReadResult JsonCodec<float>::read_text(JsonReader& reader, float& out) {
  auto scalar = scalar_for(reader, "f32");
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  if (scalar->kind != JsonKind::kU64 && scalar->kind != JsonKind::kI64 && scalar->kind != JsonKind::kDouble) {
    return std::unexpected(scalar_mismatch(reader, *scalar, "f32"));
  }
  // Passes the number with its kind, not as a double, so that large integers are rounded once.
  out = number_as_float(scalar->number.kind, scalar->number.u64, scalar->number.i64, scalar->number.f64);
  return {};
}
JsonReadResult JsonCodec<float>::read_value(const JsonValue& value, JsonReadPath, float& out) {
  if (!value.is_number()) return std::unexpected(err::invalid_type(err::found_text(value), "f32"));
  out = number_as_float(value.kind(), value.is_u64() ? value.as_u64() : 0, value.is_i64() ? value.as_i64() : 0,
                        value.is_double() ? value.as_double() : 0.0);
  return {};
}
void JsonCodec<float>::write_text(std::string& out, const float& value) {
  // Widening is exact but shows the float's real value: 0.1f is written as the double
  // 0.10000000149011612, not as 0.1.
  push_compact_json(out, JsonValue(static_cast<double>(value)));
}
JsonValue JsonCodec<float>::write_value(const float& value) { return JsonValue(static_cast<double>(value)); }
void JsonCodec<float>::write_canonical(CanonicalWriter& writer, const float& value) {
  // Shares the double's handling, so a float that is not finite becomes null too.
  JsonCodec<double>::write_canonical(writer, static_cast<double>(value));
}

// JSON values

JsonReadResult JsonCodec<JsonValue>::read_text(JsonReader& reader, JsonValue& out) {
  // Repeated keys are settled while reading, so the stored value needs no merging afterwards.
  auto value = reader.read_value(JsonDuplicateKeys::kReplace);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}
JsonReadResult JsonCodec<JsonValue>::read_value(const JsonValue& value, JsonReadPath path, JsonValue& out) {
  // A buffered value may still hold repeated keys, so it is copied through the merge; on another
  // path a plain copy does.
  out = path == JsonReadPath::kBuffered ? json_record_detail::merge_repeated_keys(value) : value;
  return {};
}
JsonReadResult JsonCodec<JsonValue>::take_value(JsonValue& value, JsonReadPath path, JsonValue& out) {
  // Merging builds a new value in any case, so nothing could be taken over on this path.
  if (path == JsonReadPath::kBuffered) return read_value(value, path, out);
  out = std::move(value);
  return {};
}
void JsonCodec<JsonValue>::write_text(std::string& out, const JsonValue& value) { push_compact_json(out, value); }
JsonValue JsonCodec<JsonValue>::write_value(const JsonValue& value) { return value; }
void JsonCodec<JsonValue>::write_canonical(CanonicalWriter& writer, const JsonValue& value) { writer.write(value); }

JsonReadResult JsonCodec<JsonObject>::read_text(JsonReader& reader, JsonObject& out) {
  // Checked before reading, so a wrong type is reported as a mismatch and as_object below meets an
  // object.
  if (reader.peek() != '{') return std::unexpected(json_record_detail::mismatch_text(reader, "a map"));
  auto value = reader.read_value(JsonDuplicateKeys::kReplace);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(value->as_object());
  return {};
}
JsonReadResult JsonCodec<JsonObject>::read_value(const JsonValue& value, JsonReadPath path, JsonObject& out) {
  if (!value.is_object()) return std::unexpected(err::invalid_type(err::found_text(value), "a map"));
  if (path == JsonReadPath::kBuffered) {
    // The merged copy is a temporary, so its object can be moved out; the source value stays as it
    // was.
    out = std::move(json_record_detail::merge_repeated_keys(value).as_object());
  } else {
    out = value.as_object();
  }
  return {};
}
JsonReadResult JsonCodec<JsonObject>::take_value(JsonValue& value, JsonReadPath path, JsonObject& out) {
  // Sends both the wrong type and the buffered path to read_value, which holds the error and the
  // merge, leaving the plain move for the rest.
  if (!value.is_object() || path == JsonReadPath::kBuffered) return read_value(value, path, out);
  out = std::move(value.as_object());
  return {};
}
void JsonCodec<JsonObject>::write_text(std::string& out, const JsonObject& value) {
  // Written member by member in the object's own order, which avoids copying it into a JsonValue
  // first. An empty object gives `{}`.
  out += '{';
  bool first = true;
  for (const JsonMember& member : value) {
    if (!first) out += ',';
    first = false;
    push_compact_json_string(out, member.key);
    out += ':';
    push_compact_json(out, member.value);
  }
  out += '}';
}
// Makes a copy of the object, as the caller keeps the original.
JsonValue JsonCodec<JsonObject>::write_value(const JsonObject& value) { return JsonValue(value); }
void JsonCodec<JsonObject>::write_canonical(CanonicalWriter& writer, const JsonObject& value) { writer.write(value); }

}  // namespace marnivole
