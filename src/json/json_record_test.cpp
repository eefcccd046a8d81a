/*
 * Exercises reading and writing of described records, unit enums and a hand-written codec. Sample
 * types with their descriptions come first; then parameterized tests pass rows of input and
 * expected outcome to check_row, and plain tests cover the rest. An expected success is "="
 * followed by the record written again, so such a row checks reader and writer together. An
 * expected error is its message, wrapped in at() with column and then line where it has a point in
 * the text. A "-" stands for the value paths of rows whose input is not well-formed JSON.
 */
#include "json/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json_record_testing.h"

namespace marnivole {
// Records described for these tests, in a namespace of their own (their
// descriptions are found by argument-dependent lookup).
namespace record_test {

enum class Shade : std::uint8_t { kLight, kDark, kMid };
// The names stand in the order of the enumerators, and nothing else links the two: "mid" is the
// third name and must read as kMid, the third enumerator. The static is built once, on the first
// call, so the returned reference stays valid for later callers.
const JsonEnumDescription& json_description(std::type_identity<Shade>) {
  static const JsonEnumDescription d{{"light", "dark", "mid"}};
  return d;
}

enum class Lone : std::uint8_t { kOnly };
const JsonEnumDescription& json_description(std::type_identity<Lone>) {
  static const JsonEnumDescription d{{"only"}};
  return d;
}

enum class Duo : std::uint8_t { kLeft, kRight };
const JsonEnumDescription& json_description(std::type_identity<Duo>) {
  static const JsonEnumDescription d{{"left", "right"}};
  return d;
}

// An enum without enumerators and with an empty description. No name can match, which brings out
// the "there are no variants" form of the error.
enum class Never : std::uint8_t {};
const JsonEnumDescription& json_description(std::type_identity<Never>) {
  static const JsonEnumDescription d{};
  return d;
}

// Mixes the three kinds of field: required, optional and defaulted. The description below decides
// which is which; the initialisers here only supply what a defaulted key has when it is absent.
struct Probe {
  std::uint32_t version = 0;
  std::string id;
  std::optional<std::string> note;
  Shade shade = Shade::kLight;
  // Not zero, so that a count left at its initialiser can be told from one that was merely zeroed:
  // the rows expect "count":7 when the key is absent.
  std::int64_t count = 7;
  std::vector<std::string> tags;
  std::optional<JsonValue> extra;
};
const JsonRecordDescription& json_description(std::type_identity<Probe>) {
  // The order of this list is the order of written members, of array elements and of names in
  // messages. Because the required shade stands fourth, the array form needs at least four
  // elements, while the three after it may be left off: [1,"a",null,"dark"] reads.
  static const JsonRecordDescription d = json_struct<Probe>("Probe", {
                                                                         json_required<&Probe::version>("version"),
                                                                         json_required<&Probe::id>("id"),
                                                                         json_optional<&Probe::note>("note"),
                                                                         json_required<&Probe::shade>("shade"),
                                                                         json_defaulted<&Probe::count>("count"),
                                                                         json_defaulted<&Probe::tags>("tags"),
                                                                         json_optional<&Probe::extra>("extra"),
                                                                     });
  return d;
}

// Value types not in Probe.
struct Numbers {
  std::uint64_t u64 = 0;
  double f64 = 0;
  // Elements are narrowed to float when read and widened again when written, so 0.1 comes back as
  // 0.10000000149011612.
  std::vector<float> f32;
  JsonObject meta;
  std::map<std::string, std::int64_t> counts;
  JsonValue any;
};
const JsonRecordDescription& json_description(std::type_identity<Numbers>) {
  using N = Numbers;
  // With each field defaulted, "{}" is a complete record and a row can give just the key it is
  // about without running into a missing-field error.
  static const JsonRecordDescription d = json_struct<N>("Numbers", {
                                                                       json_defaulted<&N::u64>("u64"),
                                                                       json_defaulted<&N::f64>("f64"),
                                                                       json_defaulted<&N::f32>("f32"),
                                                                       json_defaulted<&N::meta>("meta"),
                                                                       json_defaulted<&N::counts>("counts"),
                                                                       json_defaulted<&N::any>("any"),
                                                                   });
  return d;
}

// A fixed list of two.
struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
};
const JsonRecordDescription& json_description(std::type_identity<Point>) {
  // A tuple is read and written as an array only. An object such as {"x":1} is refused as a map,
  // and the optional label must still have its element, so [1] is too short while [1,null] reads.
  static const JsonRecordDescription d = json_tuple<Point>({
      json_required<&Point::x>("x"),
      json_optional<&Point::label>("label"),
  });
  return d;
}

// One field; a struct variant name; a singular element count.
struct Single {
  std::string v;
};
const JsonRecordDescription& json_description(std::type_identity<Single>) {
  // The name given here appears unchanged in messages, after the words "struct variant" in place
  // of "struct": "expected struct variant Op::Single with 1 element".
  static const JsonRecordDescription d = json_struct_variant<Single>("Op::Single", {json_required<&Single::v>("v")});
  return d;
}

// Two fields: the second optional but needed in the array form; written
// without it when it has none.
struct Couple {
  std::string a;
  std::optional<std::string> b;
};
const JsonRecordDescription& json_description(std::type_identity<Couple>) {
  // In the object form b may be absent, so {"a":"x"} reads and is written back the same. In the
  // array form its element is needed: ["a"] stops with length 1, where a plain json_optional field
  // would be passed over and counted.
  static const JsonRecordDescription d = json_struct<Couple>(
      "Couple", {json_required<&Couple::a>("a"), json_optional_in_array<&Couple::b>("b").omitted_when_none()});
  return d;
}

// Keys that need escaping, the first one left out when it has no value.
struct OddKeys {
  std::optional<std::int64_t> first;
  std::string second;
};
const JsonRecordDescription& json_description(std::type_identity<OddKeys>) {
  // The first member may be left out, so the second is sometimes the first one written and must
  // then have no comma before it. In the literal, the hex escape ends at the letter n because that
  // is no hex digit; a letter from a to f there would become part of the escape.
  static const JsonRecordDescription d = json_struct<OddKeys>(
      "OddKeys", {json_optional<&OddKeys::first>("fir\"st").omitted_when_none(),
                  json_required<&OddKeys::second>("se\\c\x01nd")});
  return d;
}

struct Nothing {};
const JsonRecordDescription& json_description(std::type_identity<Nothing>) {
  static const JsonRecordDescription d = json_struct<Nothing>("Nothing", {});
  return d;
}

// A pair-or-object choice read from buffered content.
struct Update {
  std::string mode;
  JsonObject payload;
  // Remembers which of the two forms was read, so that writing gives the same form back. Update
  // itself has no description; its codec below reads and writes it through the two carrier types
  // that follow.
  bool pair = false;
};
// Has the same members as UpdateObject but is a type of its own, since a description is looked up
// by type and the two forms need different ones.
struct UpdatePair {
  std::string mode;
  JsonObject payload;
};
struct UpdateObject {
  std::string mode;
  JsonObject payload;
};
const JsonRecordDescription& json_description(std::type_identity<UpdatePair>) {
  static const JsonRecordDescription d = json_tuple<UpdatePair>({
      json_required<&UpdatePair::mode>("mode"),
      json_required<&UpdatePair::payload>("payload"),
  });
  return d;
}
const JsonRecordDescription& json_description(std::type_identity<UpdateObject>) {
  // Undeclared keys are skipped here, so an object with an extra "note" still matches. Without
  // that, the undeclared key would be an error and the choice would fail as a whole.
  static const JsonRecordDescription d = json_struct_variant<UpdateObject>(
                                             "Update::Object",
                                             {
                                                 json_required<&UpdateObject::mode>("mode"),
                                                 json_required<&UpdateObject::payload>("payload"),
                                             })
                                             .skipping_undeclared_keys();
  return d;
}

}  // namespace record_test

// The specialisation stands outside record_test because it has to be declared in a namespace that
// encloses the primary template. It comes before Holder, whose description needs this codec for
// its fields. The base receives the codec as its own parameter, which lets it reach read_content
// and write_value.
template <>
struct JsonCodec<record_test::Update> : JsonBufferedCodec<record_test::Update, JsonCodec<record_test::Update>> {
  using Update = record_test::Update;
  using UpdatePair = record_test::UpdatePair;
  using UpdateObject = record_test::UpdateObject;

  // Tries the array form first and the object form second. The content is const, so a failed first
  // attempt leaves it whole for the second, and out is assigned only after one of them succeeds.
  // The path argument has no name because both attempts read by the buffered rules whichever path
  // led here.
  static JsonReadResult read_content(const JsonValue& content, JsonReadPath, Update& out) {
    if (auto pair = record_from_buffered<UpdatePair>(content)) {
      out = Update{std::move(pair->mode), std::move(pair->payload), true};
      return {};
    }
    if (auto object = record_from_buffered<UpdateObject>(content)) {
      out = Update{std::move(object->mode), std::move(object->payload), false};
      return {};
    }
    // The errors of both attempts are dropped in favour of this single text. It has no position;
    // on the text path the list or record that holds the Update supplies one.
    return std::unexpected(JsonError::Custom{"data did not match any variant of untagged enum Update"});
  }
  static JsonValue write_value(const Update& update) {
    // UpdatePair is a tuple and gives an array such as ["u",{"x":1}]; UpdateObject gives an object
    // with mode before payload, whatever order the keys were read in.
    if (update.pair) return record_to_value(UpdatePair{update.mode, update.payload});
    return record_to_value(UpdateObject{update.mode, update.payload});
  }
};

namespace record_test {

// Holds an Update in a list and as a direct field, because a failed choice gets its position from
// a different container in each case.
struct Holder {
  std::vector<Update> updates;
  std::optional<Update> last;
};
const JsonRecordDescription& json_description(std::type_identity<Holder>) {
  static const JsonRecordDescription d = json_struct<Holder>("Holder", {
                                                                           json_defaulted<&Holder::updates>("updates"),
                                                                           json_optional<&Holder::last>("last"),
                                                                       });
  return d;
}

// A flat object read into a struct that holds a record: keys of the inner
// record interleaved with the outer struct's own, defaults from the outer
// initialisers.
struct Inner {
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> note;
};
struct Outer {
  std::string id;
  // The size differs from the 0 in Inner's own initialiser. The rows expect "size":7 for an absent
  // key, which proves that the default comes from the outer object and not from a fresh Inner.
  Inner inner{.name = {}, .size = 7, .note = {}};
  bool flag = false;
  std::uint64_t count = 0;
};
const JsonRecordDescription& json_description(std::type_identity<Outer>) {
  // A pair of member pointers is a path: the key "name" lands in inner.name, while "inner" itself
  // is no key. The flag stands between two members of Inner, so the array form ["a","b",true,3]
  // puts 3 into inner.size as the fourth element.
  static const JsonRecordDescription d = json_struct<Outer>("Outer", {
                                                                         json_required<&Outer::id>("id"),
                                                                         json_required<&Outer::inner, &Inner::name>("name"),
                                                                         json_defaulted<&Outer::flag>("flag"),
                                                                         json_defaulted<&Outer::inner, &Inner::size>("size"),
                                                                         json_optional<&Outer::inner, &Inner::note>("note"),
                                                                         json_field_as<JsonUsizeCodec, &Outer::count>(
                                                                             "count", JsonFieldKind::kDefaulted),
                                                                     });
  return d;
}

namespace json_record_test {

using testing::at;
using testing::check_row;
using testing::JsonPathRow;
using testing::read_on_path;

// The paths of the round trip at the end. The fourth one, kBufferedValue, is not in this list; the
// test about passing over a tag reads on it.
constexpr JsonReadPath kPaths[] = {JsonReadPath::kText, JsonReadPath::kValue, JsonReadPath::kBuffered};

// Where this is joined to a message it is first turned into a std::string, since a string and a
// string_view have no operator+ in common.
constexpr std::string_view kProbeNames =
    "one of `version`, `id`, `note`, `shade`, `count`, `tags`, `extra`";

// ---------------------------------------------------------------------------
// Object form: keys, repeats, missing keys.

class ProbeObjectForm : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(ProbeObjectForm, ReadsOnEveryPath) { check_row<Probe>(GetParam()); }

// What a Probe writes when only version 1, id "a" and shade "dark" were given. Absent optional
// fields are written as null rather than left out, and the defaulted ones show their initialisers.
const std::string kMinimalWritten =
    R"(={"version":1,"id":"a","note":null,"shade":"dark","count":7,"tags":[],"extra":null})";

// Columns count bytes from 1 and name the last byte taken. In {"version":1,"Id":"a"} the brace,
// the first member and its comma take 13 bytes and "Id" four more, hence 17. A repeated key is
// reported in the same way right after its second occurrence, before its value: 13 + 9 = 22. A
// missing key can be known only at the closing brace, so its error stands there.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, ProbeObjectForm,
    ::testing::Values(
        JsonPathRow{R"({"version":1,"id":"a","shade":"dark"})", kMinimalWritten},
        // Keys in any order; escapes decoded before matching.
        JsonPathRow{R"({"shade":"dark","\u0069d":"a","version":1})", kMinimalWritten},
        JsonPathRow{R"({"version":1,"Id":"a"})", at("unknown field `Id`, expected " + std::string(kProbeNames), 17)},
        // The undeclared key points after itself and the white space after it.
        JsonPathRow{"{\"Id\" \n : 1}", at("unknown field `Id`, expected " + std::string(kProbeNames), 1, 2)},
        // Undeclared before missing; its malformed value is never read.
        JsonPathRow{R"({"x": tru})", at("unknown field `x`, expected " + std::string(kProbeNames), 4), "-"},
        JsonPathRow{R"({"x":1})", at("unknown field `x`, expected " + std::string(kProbeNames), 4)},
        // Missing keys in declaration order, at the closing brace.
        JsonPathRow{R"({"shade":"dark","id":"a"})", at("missing field `version`", 25)},
        JsonPathRow{R"({"version":1})", at("missing field `id`", 13)},
        JsonPathRow{R"({"version":1,"id":"a","count":1})", at("missing field `shade`", 32)},
        JsonPathRow{"{\"version\":1,\"id\":\"a\"\n  }", at("missing field `shade`", 3, 2)},
        // A repeated key: an error where the text or the buffer holds both;
        // a parsed value holds the later one.
        JsonPathRow{R"({"version":1,"version":2,"id":"a","shade":"mid"})", at("duplicate field `version`", 22),
                    R"(={"version":2,"id":"a","note":null,"shade":"mid","count":7,"tags":[],"extra":null})",
                    "duplicate field `version`"},
        JsonPathRow{R"({"note":null,"note":null})", at("duplicate field `note`", 19), "missing field `version`",
                    "duplicate field `note`"},
        // A nested error keeps its point on the way out.
        JsonPathRow{R"({"tags":["a",{}],"x":1})", at("invalid type: map, expected a string", 13)}));

// ---------------------------------------------------------------------------
// Null, absent and defaulted.

class ProbeNulls : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(ProbeNulls, ReadsOnEveryPath) { check_row<Probe>(GetParam()); }

// Null means "no value" for an optional field only. The refused nulls are placed after the word,
// as in {"count":null} at 13, except for the enum: its reader stops at the first byte of the
// value, column 10, without reading the word, so the text message cannot name null as the value
// paths do.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, ProbeNulls,
    ::testing::Values(
        JsonPathRow{R"({"version":1,"id":"a","shade":"dark","note":null,"extra":null})", kMinimalWritten},
        JsonPathRow{R"({"version":1,"id":"a","shade":"dark","note":"n","extra":{"b":[1.5,null],"a":1e16}})",
                    R"(={"version":1,"id":"a","note":"n","shade":"dark","count":7,"tags":[],"extra":{"b":[1.5,null],"a":1e16}})"},
        JsonPathRow{R"({"version":1,"id":"a","shade":"dark","extra":0})",
                    R"(={"version":1,"id":"a","note":null,"shade":"dark","count":7,"tags":[],"extra":0})"},
        // A defaulted key does not take null.
        JsonPathRow{R"({"count":null})", at("invalid type: null, expected i64", 13)},
        JsonPathRow{R"({"tags":null})", at("invalid type: null, expected a sequence", 12)},
        JsonPathRow{R"({"id":null})", at("invalid type: null, expected a string", 10)},
        JsonPathRow{R"({"shade":null})", at("expected value", 10), "invalid type: null, expected string or map"}));

// ---------------------------------------------------------------------------
// Array form.

class ProbeArrayForm : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(ProbeArrayForm, ReadsOnEveryPath) { check_row<Probe>(GetParam()); }

// For [1,"a"] the reader passes the absent optional note and stops at shade, whose index is 3;
// that index, not the two elements given, is the reported length. With surplus elements the text
// reader fails at the first of them, column 30, while the value paths know the whole array and
// report its full size, such as 10.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, ProbeArrayForm,
    ::testing::Values(
        JsonPathRow{R"([1,"a",null,"dark"])", kMinimalWritten},
        JsonPathRow{R"([1,"a","n","dark",-3,["t"],[]])",
                    R"(={"version":1,"id":"a","note":"n","shade":"dark","count":-3,"tags":["t"],"extra":[]})"},
        JsonPathRow{"[]", at("invalid length 0, expected struct Probe with 7 elements", 2)},
        JsonPathRow{"[1]", at("invalid length 1, expected struct Probe with 7 elements", 3)},
        // The optional third element missing too: the count names the
        // required fourth.
        JsonPathRow{R"([1,"a"])", at("invalid length 3, expected struct Probe with 7 elements", 7)},
        JsonPathRow{R"([1,"a",null])", at("invalid length 3, expected struct Probe with 7 elements", 12)},
        JsonPathRow{"[1 , \"a\" ]", at("invalid length 3, expected struct Probe with 7 elements", 10)},
        // Surplus elements: three texts.
        JsonPathRow{R"([1,"a",null,"dark",7,[],null,8])", at("trailing characters", 30),
                    "invalid length 8, expected fewer elements in array",
                    "invalid length 8, expected 7 elements in sequence"},
        JsonPathRow{R"([1,"a",null,"dark",7,[],null,])", at("trailing comma", 30), "-"},
        // Element errors come before the surplus.
        JsonPathRow{R"([1,"a",null,"dark",7,[],null,8,9,{"x":"y"}])", at("trailing characters", 30),
                    "invalid length 10, expected fewer elements in array",
                    "invalid length 10, expected 7 elements in sequence"},
        JsonPathRow{R"([-1,"a",null,"dark",7,[],null,8])", at("invalid value: integer `-1`, expected u32", 3)},
        // Neither object nor array.
        JsonPathRow{"null", at("invalid type: null, expected struct Probe", 4)},
        JsonPathRow{"\"probe\"", at("invalid type: string \"probe\", expected struct Probe", 7)},
        JsonPathRow{" 12 ", at("invalid type: integer `12`, expected struct Probe", 3)},
        JsonPathRow{"", at("EOF while parsing a value", 0), "-"},
        JsonPathRow{R"([1,"a",null,"dark"] x)", at("trailing characters", 21), "-"}));

// ---------------------------------------------------------------------------
// Value types: integers, floats and other kinds in place of each type.

class ValueTypes : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(ValueTypes, ReadOnEveryPath) { check_row<Probe>(GetParam()); }

// {"KEY":VALUE} with the expected error just after the value, or just before
// it when it opens an array or object.
JsonPathRow scalar_row(std::string_view key, std::string_view value, std::string message) {
  std::string input = "{\"" + std::string(key) + "\":" + std::string(value) + "}";
  // The four bytes are the opening brace, the two quotes of the key and the colon. For "version"
  // this is 7 + 4 = 11, so the value -1 ends at column 13. The key is put in as it is, so one that
  // needs escaping would not work here.
  const int before = static_cast<int>(key.size()) + 4;
  // A container is refused before its bracket is taken, so the column stays at 11 for
  // {"version":[1]}. Looking at the first character requires a value that is not empty.
  const bool container = value.front() == '[' || value.front() == '{';
  const int column = container ? before : before + static_cast<int>(value.size());
  return JsonPathRow{input, at(std::move(message), column)};
}

// An integer out of range is an invalid value; a float is an invalid type even when it is whole,
// like 1e2. Above 18446744073709551615 or below -9223372036854775808 no integer kind fits, so the
// number becomes a double and is shown with rounded digits. -0 is a double too, since an integer
// would lose the sign.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, ValueTypes,
    ::testing::Values(
        scalar_row("version", "-1", "invalid value: integer `-1`, expected u32"),
        scalar_row("version", "4294967296", "invalid value: integer `4294967296`, expected u32"),
        scalar_row("version", "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32"),
        scalar_row("version", "1.0", "invalid type: floating point `1.0`, expected u32"),
        scalar_row("version", "1e2", "invalid type: floating point `100.0`, expected u32"),
        scalar_row("version", "-0", "invalid type: floating point `-0.0`, expected u32"),
        scalar_row("version", "\"1\"", "invalid type: string \"1\", expected u32"),
        scalar_row("version", "true", "invalid type: boolean `true`, expected u32"),
        scalar_row("version", "[1]", "invalid type: sequence, expected u32"),
        scalar_row("version", "{\"a\":1}", "invalid type: map, expected u32"),
        scalar_row("count", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"),
        scalar_row("count", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"),
        scalar_row("count", "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64"),
        scalar_row("count", "-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected i64"),
        scalar_row("count", "1e16", "invalid type: floating point `10000000000000000.0`, expected i64"),
        scalar_row("count", "1.5e-7", "invalid type: floating point `0.00000015`, expected i64"),
        scalar_row("count", "-0", "invalid type: floating point `-0.0`, expected i64"),
        scalar_row("count", "false", "invalid type: boolean `false`, expected i64"),
        scalar_row("id", "5", "invalid type: integer `5`, expected a string"),
        scalar_row("id", "-5", "invalid type: integer `-5`, expected a string"),
        scalar_row("tags", "\"a\"", "invalid type: string \"a\", expected a sequence"),
        scalar_row("tags", "{}", "invalid type: map, expected a sequence"),
        JsonPathRow{R"({"tags":[1]})", at("invalid type: integer `1`, expected a string", 10)},
        // The quoted debug form of a found string.
        scalar_row("count", R"("q\"b\\s\t\n\r\u0000\u00e9\u0301\u200b")",
                   R"(invalid type: string "q\"b\\s\t\n\r\0é\u{301}\u{200b}", expected i64)"),
        JsonPathRow{R"({"version":4294967295,"id":"","shade":"mid","count":-9223372036854775808})",
                    R"(={"version":4294967295,"id":"","note":null,"shade":"mid","count":-9223372036854775808,"tags":[],"extra":null})"},
        JsonPathRow{R"({"version":0,"id":" a ","shade":"light","count":9223372036854775807})",
                    R"(={"version":0,"id":" a ","note":null,"shade":"light","count":9223372036854775807,"tags":[],"extra":null})"}));

class OtherValueTypes : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(OtherValueTypes, ReadOnEveryPath) { check_row<Numbers>(GetParam()); }

// A float field takes an integer, so "f64":2 is written as 2.0, but an integer field never takes
// 1.0. 1e300 does not fit a float and is expected as null, as JSON has no infinity. In the sorted
// map "B" (0x42) precedes "a" (0x61), and "é" comes last because its first UTF-8 byte is above
// ASCII.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, OtherValueTypes,
    ::testing::Values(
        JsonPathRow{"{}", R"(={"u64":0,"f64":0.0,"f32":[],"meta":{},"counts":{},"any":null})"},
        JsonPathRow{R"({"u64":18446744073709551615,"f64":2,"f32":[1,2.5,-3,1e300,-1e300,0.1],"any":[1]})",
                    R"(={"u64":18446744073709551615,"f64":2.0,"f32":[1.0,2.5,-3.0,null,null,0.10000000149011612],"meta":{},"counts":{},"any":[1]})"},
        JsonPathRow{R"({"u64":-1})", at("invalid value: integer `-1`, expected u64", 9)},
        JsonPathRow{R"({"u64":1.0})", at("invalid type: floating point `1.0`, expected u64", 10)},
        JsonPathRow{R"({"f64":"1"})", at("invalid type: string \"1\", expected f64", 10)},
        JsonPathRow{R"({"f32":[null]})", at("invalid type: null, expected f32", 12)},
        // A JSON object keeps its first place and the later value of a
        // repeated key on every path; a sorted map keeps the later value in
        // byte order.
        JsonPathRow{R"({"meta":{"b":1,"a":2,"b":3},"counts":{"b":1,"a":2,"b":3,"B":0,"é":4}})",
                    R"(={"u64":0,"f64":0.0,"f32":[],"meta":{"b":3,"a":2},"counts":{"B":0,"a":2,"b":3,"é":4},"any":null})"},
        JsonPathRow{R"({"any":{"x":{"y":1,"y":2}}})",
                    R"(={"u64":0,"f64":0.0,"f32":[],"meta":{},"counts":{},"any":{"x":{"y":2}}})"},
        JsonPathRow{R"({"any":null})", R"(={"u64":0,"f64":0.0,"f32":[],"meta":{},"counts":{},"any":null})"},
        JsonPathRow{R"({"meta":[]})", at("invalid type: sequence, expected a map", 8)},
        JsonPathRow{R"({"meta":null})", at("invalid type: null, expected a map", 12)},
        JsonPathRow{R"({"counts":{"a":1.5}})", at("invalid type: floating point `1.5`, expected i64", 18)},
        JsonPathRow{R"({"counts":7})", at("invalid type: integer `7`, expected a map", 11)}));

// ---------------------------------------------------------------------------
// Unit enums: the table of forms per path.

class UnitEnums : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(UnitEnums, ReadOnEveryPath) { check_row<Shade>(GetParam()); }

constexpr std::string_view kShadeNames = "one of `light`, `dark`, `mid`";

// The text reader takes the key, then its null, then wants the closing brace. It therefore reports
// an undeclared name before it can see a second member, and in {"dark":null,"mid":null} it stops
// at column 12, right after the null. The value paths have the whole object and test its size
// first. An empty object in place of null is accepted by the buffered rules only.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, UnitEnums,
    ::testing::Values(
        JsonPathRow{R"("dark")", R"(="dark")"},
        JsonPathRow{R"("d\u0061rk")", R"(="dark")"},
        JsonPathRow{R"("Dark")", at("unknown variant `Dark`, expected " + std::string(kShadeNames), 6)},
        JsonPathRow{R"(" dark")", at("unknown variant ` dark`, expected " + std::string(kShadeNames), 7)},
        JsonPathRow{R"({"dark":null})", R"(="dark")"},
        JsonPathRow{R"( { "mid" : null } )", R"(="mid")"},
        JsonPathRow{R"({"dark":{}})", at("invalid type: map, expected unit", 8), "", R"(="dark")"},
        JsonPathRow{R"({"dark":{"a":null}})", at("invalid type: map, expected unit", 8)},
        JsonPathRow{R"({"dark":[]})", at("invalid type: sequence, expected unit", 8)},
        JsonPathRow{R"({"dark":1})", at("invalid type: integer `1`, expected unit", 9)},
        JsonPathRow{R"({"dark":"x"})", at("invalid type: string \"x\", expected unit", 11)},
        JsonPathRow{R"({"Dark":null})", at("unknown variant `Dark`, expected " + std::string(kShadeNames), 7)},
        JsonPathRow{"{}", at("expected value", 2), "invalid value: map, expected map with a single key"},
        JsonPathRow{R"({"dark":null,"mid":null})", at("expected value", 12),
                    "invalid value: map, expected map with a single key"},
        JsonPathRow{R"({"dark":null , "x":1})", at("expected value", 13),
                    "invalid value: map, expected map with a single key"},
        // More than one member: the count comes first on the value paths.
        JsonPathRow{R"({"Dark":null,"mid":null})", at("unknown variant `Dark`, expected " + std::string(kShadeNames), 7),
                    "invalid value: map, expected map with a single key"},
        JsonPathRow{"null", at("expected value", 1), "invalid type: null, expected string or map"},
        JsonPathRow{"true", at("expected value", 1), "invalid type: boolean `true`, expected string or map"},
        JsonPathRow{"5", at("expected value", 1), "invalid type: integer `5`, expected string or map"},
        JsonPathRow{"-0.5", at("expected value", 1), "invalid type: floating point `-0.5`, expected string or map"},
        JsonPathRow{"[\"dark\"]", at("expected value", 1), "invalid type: sequence, expected string or map"},
        // Malformed object forms (text only).
        JsonPathRow{R"({"Dark")", at("unknown variant `Dark`, expected " + std::string(kShadeNames), 7), "-"},
        JsonPathRow{R"({"dark" null})", at("expected `:`", 9), "-"},
        JsonPathRow{R"({1:null})", at("key must be a string", 2), "-"},
        JsonPathRow{R"({"dark":nul})", at("expected ident", 12), "-"},
        JsonPathRow{R"({"dark":null)", at("EOF while parsing an object", 12), "-"},
        JsonPathRow{R"({"dark":)", at("EOF while parsing a value", 8), "-"},
        JsonPathRow{"{", at("EOF while parsing an object", 1), "-"},
        JsonPathRow{"", at("EOF while parsing a value", 0), "-"}));

// The enums with one, two and no names reach the three remaining name-list forms; Shade, with
// three, is covered by the rows above. The last two lines fix that a lookup by name is
// case-sensitive and gives no value, not an error, when nothing matches.
TEST(JsonRecordEnums, NameListForms) {
  EXPECT_EQ(record_from_value<Lone>(JsonValue("x")).error().display(), "unknown variant `x`, expected `only`");
  EXPECT_EQ(record_from_value<Duo>(JsonValue("x")).error().display(), "unknown variant `x`, expected `left` or `right`");
  EXPECT_EQ(record_from_value<Never>(JsonValue("x")).error().display(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(record_from_text<Duo>(R"("right")").value(), Duo::kRight);
  EXPECT_EQ(record_to_text(Duo::kLeft), R"("left")");
  EXPECT_EQ(json_enum_from_name<Shade>("mid"), Shade::kMid);
  EXPECT_EQ(json_enum_from_name<Shade>("Mid"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Fixed lists.

class FixedLists : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(FixedLists, ReadOnEveryPath) { check_row<std::vector<Point>>(GetParam()); }

// The length here is the number of elements present: [[1]] gives 1, with no step over the optional
// label. The inner list places that error at its own closing bracket, column 4, and the outer list
// leaves it there, even when more elements follow as in [[1],[2,null]].
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, FixedLists,
    ::testing::Values(
        JsonPathRow{R"([[1,null],[2,"b"]])", R"(=[[1,null],[2,"b"]])"},
        JsonPathRow{"[]", "=[]"},
        // Optional elements must be given; the count is the length.
        JsonPathRow{"[[1]]", at("invalid length 1, expected a tuple of size 2", 4)},
        JsonPathRow{"[[]]", at("invalid length 0, expected a tuple of size 2", 3)},
        JsonPathRow{"[[1],[2,null]]", at("invalid length 1, expected a tuple of size 2", 4)},
        JsonPathRow{"[[1,null,3]]", at("trailing characters", 10), "invalid length 3, expected fewer elements in array",
                    "invalid length 3, expected 2 elements in sequence"},
        JsonPathRow{"[[1,null,]]", at("trailing comma", 10), "-"},
        JsonPathRow{R"([{"x":1}])", at("invalid type: map, expected a tuple of size 2", 1)},
        JsonPathRow{"[5]", at("invalid type: integer `5`, expected a tuple of size 2", 2)},
        JsonPathRow{"null", at("invalid type: null, expected a sequence", 4)},
        JsonPathRow{"[[1,null],", at("EOF while parsing a value", 10), "-"}));

// ---------------------------------------------------------------------------
// Name lists, record names and element counts.

TEST(JsonRecordDescriptions, NameListsAndCounts) {
  // Both sides are plain strings, so messages with a position, messages without one and written
  // records can share a single table.
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {record_from_text<Single>(R"({"w":1})").error().to_string(), "unknown field `w`, expected `v` at line 1 column 4"},
      {record_from_value<Couple>(parse_json(R"({"c":1})").value()).error().display(),
       "unknown field `c`, expected `a` or `b`"},
      {record_from_value<Nothing>(parse_json(R"({"c":1})").value()).error().display(),
       "unknown field `c`, there are no fields"},
      {record_from_value<Single>(parse_json("[]").value()).error().display(),
       "invalid length 0, expected struct variant Op::Single with 1 element"},
      {record_from_value<Single>(parse_json("5").value()).error().display(),
       "invalid type: integer `5`, expected struct variant Op::Single"},
      {record_from_buffered<Single>(parse_json(R"(["a","b"])").value()).error().display(),
       "invalid length 2, expected 1 element in sequence"},
      // An optional key needed in the array form.
      {record_from_value<Couple>(parse_json(R"(["a"])").value()).error().display(),
       "invalid length 1, expected struct Couple with 2 elements"},
      {record_to_text(record_from_value<Couple>(parse_json(R"({"a":"x"})").value()).value()), R"({"a":"x"})"},
      {record_to_text(record_from_value<Couple>(parse_json(R"(["a",null])").value()).value()), R"({"a":"a"})"},
      {record_to_text(record_from_value<Couple>(parse_json(R"(["a","b"])").value()).value()), R"({"a":"a","b":"b"})"},
      {record_to_text(record_from_text<Nothing>("[]").value()), "{}"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each case that differs.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// ---------------------------------------------------------------------------
// A choice made on buffered content.

class BufferedChoice : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(BufferedChoice, ReadsOnEveryPath) { check_row<Holder>(GetParam()); }

// Has to stay equal to the text that read_content of the Update codec returns; the rows compare it
// character by character.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Update";

// In {"updates":[["u",{}],["u"]]} the failed pair ends at column 26 and the list takes its own
// closing bracket at 27. With " , 5" after the pair, the list takes the comma and the white space
// after it instead, ending at 29. A record does not take a comma: in {"last":{"mode":"u"}, "x":1}
// the point stays at 20, after the inner brace.
INSTANTIATE_TEST_SUITE_P(
    JsonRecord, BufferedChoice,
    ::testing::Values(
        JsonPathRow{R"({"updates":[["u",{"x":1}],{"payload":{"x":1},"note":[1,{"z":2}],"mode":"u"}]})",
                    R"(={"updates":[["u",{"x":1}],{"mode":"u","payload":{"x":1}}],"last":null})"},
        JsonPathRow{R"({"last":["e",{"b":1,"b":2}]})", R"(={"updates":[],"last":["e",{"b":2}]})"},
        // The failure leaves the list without a point: the list reader gives
        // it one after taking its closing bracket (or a comma).
        JsonPathRow{R"({"updates":[["u",{}],["u"]]})", at(std::string(kNoVariant), 27)},
        JsonPathRow{R"({"updates":[["u",{}],["u"] , 5]})", at(std::string(kNoVariant), 29)},
        JsonPathRow{R"({"updates":[{"mode":"u","payload":null}]})", at(std::string(kNoVariant), 40)},
        // A record field: the record reader places it at its closing brace.
        JsonPathRow{R"({"last":["u",{},2] })", at(std::string(kNoVariant), 20)},
        JsonPathRow{R"({"last":{"mode":"u"}, "x":1})", at(std::string(kNoVariant), 20)},
        // A repeated key inside the buffer fails the object variant; from a
        // parsed value the later key stands.
        JsonPathRow{R"({"last":{"mode":"u","mode":"a","payload":{}}})", at(std::string(kNoVariant), 45),
                    R"(={"updates":[],"last":{"mode":"a","payload":{}}})", std::string(kNoVariant)},
        // A syntax error inside keeps its own point.
        JsonPathRow{R"({"updates":[["u",{"x":}]]})", at("expected value", 23), "-"},
        JsonPathRow{R"({"updates":null})", at("invalid type: null, expected a sequence", 15)}));

// ---------------------------------------------------------------------------
// Positions count lines and bytes.

TEST(JsonRecordPositions, LinesAndByteColumns) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"{\n  \"version\": -1\n}", "invalid value: integer `-1`, expected u32 at line 2 column 15"},
      {"{\r\n\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 2 column 12"},
      {"{\"id\":\"é\",\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"{\"id\":\"a\",\n\n\"version\":1,\"shade\":\"x\"}",
       "unknown variant `x`, expected one of `light`, `dark`, `mid` at line 3 column 23"},
      {"\n[1,\"a\",\nnull]", "invalid length 3, expected struct Probe with 7 elements at line 3 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(record_from_text<Probe>(c.input).error().to_string(), c.expected) << c.input;
}

// ---------------------------------------------------------------------------
// Nesting: the record's own object counts as the first level.

TEST(JsonRecordDepth, BoundedLikeTheReader) {
  // Puts the given number of brackets inside the record's object, which adds one level. 126
  // brackets make 127 levels and still read; 127 make 128 and are refused.
  auto nested = [](int levels) {
    return R"({"version":1,"id":"a","shade":"dark","extra":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  EXPECT_TRUE(record_from_text<Probe>(nested(126)).has_value());
  const auto too_deep = record_from_text<Probe>(nested(127));
  // Has to be an ASSERT: if the read succeeded there would be no error for the next line to look
  // at, so the test must end here.
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Keys that reach into member records.

class MemberPaths : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(MemberPaths, ReadOnEveryPath) { check_row<Outer>(GetParam()); }
// Keys of the inner record obey the same rules as the outer ones: the missing name is reported at
// the closing brace, and an absent size keeps its 7. The array row stops after size, as the two
// fields behind it are optional and defaulted. A bad count is reported at once, before the missing
// id could be noticed.
INSTANTIATE_TEST_SUITE_P(
    Rows, MemberPaths,
    ::testing::Values(
        JsonPathRow{R"({"note":"n","id":"a","name":"b"})",
                    R"(={"id":"a","name":"b","flag":false,"size":7,"note":"n","count":0})"},
        JsonPathRow{R"(["a","b",true,3])", R"(={"id":"a","name":"b","flag":true,"size":3,"note":null,"count":0})"},
        // A count read by its own codec: the u64 range, errors naming usize.
        JsonPathRow{R"({"id":"a","name":"b","count":18446744073709551615})",
                    R"(={"id":"a","name":"b","flag":false,"size":7,"note":null,"count":18446744073709551615})"},
        JsonPathRow{R"({"count":-1})", at("invalid value: integer `-1`, expected usize", 11)},
        JsonPathRow{R"({"count":2.0})", at("invalid type: floating point `2.0`, expected usize", 12)},
        JsonPathRow{R"({"count":null})", at("invalid type: null, expected usize", 13)},
        JsonPathRow{R"({"id":"a","size":"3"})", at(R"(invalid type: string "3", expected i64)", 20)},
        JsonPathRow{R"({"id":"a"})", at("missing field `name`", 10)},
        JsonPathRow{R"({"id":"a","name":"b","inner":{}})",
                    at("unknown field `inner`, expected one of `id`, `name`, `flag`, `size`, `note`, `count`", 28)}));

// ---------------------------------------------------------------------------
// Writing.

TEST(JsonRecordWriting, ObjectFormInDeclarationOrder) {
  Numbers numbers;
  numbers.u64 = 18446744073709551615u;
  // Written with an exponent, as 1e16. Error messages differ: there the same number appears as
  // `10000000000000000.0`.
  numbers.f64 = 1e16;
  // 0.5 is exact in binary, so widening it to a double adds no digits to the expected text.
  numbers.f32 = {0.5f};
  // Inserted as z and then a, against the alphabet, to show that a JsonObject is written in
  // insertion order. The map below is filled as b, a and the empty key, and is written sorted.
  numbers.meta.insert_or_assign("z", JsonValue(1));
  // Covers both sides of the escaping rule: the control character and the quote are escaped, while
  // the slash and the byte 0x7f are written as they are.
  numbers.meta.insert_or_assign("a", JsonValue("\x01\"/\x7f"));
  numbers.counts = {{"b", -1}, {"a", 0}, {"", 2}};
  // Negative zero must keep its sign and its fraction, giving -0.0; written as a plain 0 it would
  // read back as an integer.
  numbers.any = JsonValue(-0.0);
  const std::string text = record_to_text(numbers);
  // The expected text is put together from three literals because a raw string does not process
  // escapes, and the byte 0x7f has to come from an ordinary one.
  EXPECT_EQ(text,
            R"({"u64":18446744073709551615,"f64":1e16,"f32":[0.5],"meta":{"z":1,"a":"\u0001\"/)"
            "\x7f"
            R"("},"counts":{"":2,"a":0,"b":-1},"any":-0.0})");
  // Writing straight to text and writing by way of a JsonValue are separate routes; they must
  // agree byte for byte.
  EXPECT_EQ(compact_json(record_to_value(numbers)), text);
}

// Passing over a tag reads the record exactly as the object without that
// member reads, errors included; arrays have no tag to pass over.
TEST(JsonRecordReading, PassingOverATagIsReadingWithoutIt) {
  using record_test::Couple;
  // The tag stands first, last and in the middle of the failing cases, and holds a string, a
  // number or an object that repeats the key a. The remaining inputs have no such member: a plain
  // object, an array, and a bare string that merely equals the tag's name.
  const std::vector<std::string> texts = {
      R"({"tag":"x","a":"1","b":"2"})", R"({"a":"1","tag":5,"b":null})", R"({"a":"1","tag":{"a":2}})",
      R"({"b":"2","tag":"x"})",         R"({"tag":"x","other":1,"a":"1"})", R"({"a":7,"tag":"x"})",
      R"({"tag":"x"})",                 R"({"a":"1"})",                  R"(["1","2"])",
      R"("tag")",
  };
  // The two prefixes keep a written record from ever comparing equal to an error text. The record
  // is written only after a successful read, so a partly filled one is not compared.
  auto outcome = [](JsonReadResult read, const Couple& couple) {
    return read ? "=" + record_to_text(couple) : "!" + read.error().to_string();
  };
  for (const std::string& text : texts) {
    JsonValue tagged = parse_json(text).value();
    // A copy made before either read, so that each of the two works on a value of its own.
    JsonValue untagged = tagged;
    // Arrays and strings give a null pointer here and stay as they were; for them the two reads
    // get equal input.
    if (JsonObject* object = untagged.if_object()) object->shift_remove("tag");
    Couple with_tag;
    Couple without_tag;
    // One call both fills with_tag and passes it on, and the order in which arguments are
    // evaluated is not fixed. This works because outcome takes the record by reference and looks
    // at it only after the read is done. Taking it by value could compare an empty record.
    const std::string got = outcome(json_record_detail::take_record_value_after_tag(
                                        tagged, JsonReadPath::kBufferedValue,
                                        json_description(std::type_identity<Couple>{}), &with_tag, "tag"),
                                    with_tag);
    const std::string want = outcome(json_record_detail::take_record_value(
                                         untagged, JsonReadPath::kBufferedValue,
                                         json_description(std::type_identity<Couple>{}), &without_tag),
                                     without_tag);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(JsonRecordWriting, KeysAreEscapedAndCommasStandBetweenWrittenMembers) {
  using record_test::OddKeys;
  struct Case {
    std::optional<std::int64_t> first;
    std::string text;
  };
  // Without the first member no comma may stand before the second; with it, exactly one stands
  // between them. The backslash and control character of the key must come out escaped in both.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"se\\c\u0001nd":"x"})"},
      {-1, R"({"fir\"st":-1,"se\\c\u0001nd":"x"})"},
  };
  for (const Case& c : cases) {
    const OddKeys keys{c.first, "x"};
    EXPECT_EQ(record_to_text(keys), c.text);
    // The same text is expected by way of a JsonValue, so leaving out a member without a value has
    // to work on both writing routes.
    EXPECT_EQ(compact_json(record_to_value(keys)), c.text);
  }
  EXPECT_EQ(record_to_text(record_test::Nothing{}), "{}");
}

// Given member texts stand in the members' places, the others are written
// from the record; the first member and an omitted one keep the commas
// right, and a name that is no member changes nothing.
TEST(JsonRecordWriting, GivenMemberTextsStandInTheirPlaces) {
  using record_test::OddKeys;
  Probe probe;
  probe.id = "x";
  probe.tags = {"t"};
  // The given text replaces ["t"] entirely and is inserted as it is, without being read as a
  // value. The second entry names no member of Probe and must leave no trace.
  const JsonTextMember tags[] = {{"tags", R"(["given"])"}, {"absent", "7"}};
  std::string out;
  push_record_text(out, probe, tags);
  EXPECT_EQ(out, R"({"version":0,"id":"x","note":null,"shade":"light","count":7,"tags":["given"],"extra":null})");
  // The key is given in its plain form, as in the description, and is escaped on output; the
  // member text is already JSON and brings its own quotes.
  const JsonTextMember second[] = {{"se\\c\x01nd", R"("y")"}};
  // First no value, then 2. In the first round the given member is also the first one written, so
  // the comma logic has to look at what was really written and not at the member's index.
  for (const std::optional<std::int64_t> first : {std::optional<std::int64_t>(), std::optional<std::int64_t>(2)}) {
    // The string still holds the text of the previous call and is emptied before it is used again.
    out.clear();
    push_record_text(out, OddKeys{first, "x"}, second);
    EXPECT_EQ(out, first ? R"({"fir\"st":2,"se\\c\u0001nd":"y"})" : R"({"se\\c\u0001nd":"y"})");
  }
  // Each member given as its own text: the record's text.
  const JsonTextMember own[] = {{"id", R"("x")"}, {"version", "0"}};
  out.clear();
  push_record_text(out, probe, own);
  EXPECT_EQ(out, record_to_text(probe));
}

TEST(JsonRecordWriting, RoundTripsThroughEveryPath) {
  Probe probe;
  probe.version = 4294967295u;
  // A quote, a two-byte character and a line feed, so the text passes through escaping, plain
  // UTF-8 and back.
  probe.id = "id \"q\" é \n";
  // Present but empty. It must be written as "" and read back as a value, not fall together with
  // null, which stands for no note.
  probe.note = "";
  probe.shade = Shade::kMid;
  // The smallest i64, written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal and so cannot simply be negated.
  probe.count = -9223372036854775807 - 1;
  probe.tags = {"", "b", "a"};
  // Holds integers, fractions and both signs of exponent, with z before a, so that number
  // formatting and member order are put to the test inside a free-form value as well.
  probe.extra = parse_json(R"({"z":[1.25,-3,123456789012345,1e-5,0.1,1e22],"a":{"b":null,"a":true}})").value();
  const std::string text = record_to_text(probe);
  for (JsonReadPath path : kPaths) {
    // Comparing with the first text shows that reading lost nothing and that writing is stable: a
    // second pass gives the same bytes.
    EXPECT_EQ(read_on_path<Probe>(path, text), "=" + text);
  }
}

// ---------------------------------------------------------------------------
// Malformed input never crashes and never half-succeeds.

TEST(JsonRecordRobustness, TruncatedAndMutatedInputs) {
  // Chosen to enter many branches: an escape inside a string, a null, the object form of the enum,
  // a negative number, a list and a nested free-form value.
  const std::string valid =
      R"({"version":1,"id":"a\u00e9","note":null,"shade":{"dark":null},"count":-2,"tags":["x"],"extra":{"k":[1,2.5,"s"]}})";
  // Structural characters, the start of a literal or number, an escape and a space, then two bytes
  // that do not belong in JSON text: a lone UTF-8 continuation byte and a zero byte. The zero does
  // not cut the input short, since a string_view carries its length.
  const char replacements[] = {'"', '{', '[', ']', '}', ',', ':', 'n', '1', '-', '\\', ' ', '\x80', '\0'};
  // Results are dropped on purpose: a changed byte can leave valid JSON, for example another
  // letter inside a string, so neither success nor failure can be demanded. What counts is that
  // each read returns.
  auto run_all = [](std::string_view input) {
    (void)read_on_path<Probe>(JsonReadPath::kText, input);
    (void)read_on_path<Probe>(JsonReadPath::kValue, input);
    (void)read_on_path<Probe>(JsonReadPath::kBuffered, input);
    (void)read_on_path<Holder>(JsonReadPath::kText, input);
    (void)read_on_path<Shade>(JsonReadPath::kText, input);
  };
  // The loop stops short of the full text. As the last byte is the closing brace of the outer
  // object, each shorter prefix, the empty one included, is incomplete and must fail.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    const auto truncated = record_from_text<Probe>(std::string_view(valid).substr(0, n));
    EXPECT_FALSE(truncated.has_value()) << n;
    run_all(std::string_view(valid).substr(0, n));
  }
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (char c : replacements) {
      // Starts again from the valid text, so an input differs from it in one byte at most and
      // changes do not pile up.
      std::string mutated = valid;
      mutated[i] = c;
      run_all(mutated);
    }
  }
}

}  // namespace json_record_test
}  // namespace record_test
}  // namespace marnivole
