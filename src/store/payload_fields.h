// Payload fields: a value inside a stored JSON payload that a store takes
// out in SQL, so that a reader gets the value without the payload.
//
// A field is a path of object keys. Its value is what the JSON reader
// (json/json_reader.h) gives when it reads the whole payload and walks the
// path: a repeated key counts with its last value; a payload that is not
// JSON, a step that meets anything but an object, or a missing key give no
// value; a member that holds null gives null. A kInteger field keeps only a
// JSON integer (the reader's kU64 or kI64 kinds: no fraction, no exponent,
// not "-0", within 64 bits); any other member gives no value.
//
// Keys are plain names: a letter or "_" first, then letters, digits and
// "_" (so that no store reads one as an array index or has to quote it in
// a path); payload_field_keys_plain() says whether every key of a list is,
// and a store refuses a list with another key with its Engine error of
// kPayloadFieldKeysNotPlain.
//
// How a store answers a field (its SQL and row mapping):
//  - the member's JSON text as the database extracts it (re-read here with
//    the JSON reader; for a kInteger field only a number of at most
//    kIntegerFieldBytes bytes, the longest text a 64-bit integer has), or
//    none when the payload holds no such member;
//  - or, for a payload whose members the database cannot extract as the
//    reader reads them (SQLite takes the first of repeated keys and does
//    not match escaped ones; PostgreSQL fails on a "\u0000" escape or a
//    surrogate one), or one the store reads itself, the whole payload
//    instead, read here as the reader reads it.
// payload_field_values() turns either answer into the values. A whole
// payload is read in one pass that builds only the values asked for: every
// other member is skipped (checked as the reader checks it, not built), so
// reading a few fields of a large payload holds little more than its text.
//
// run_event_fields(): the RunEventFields of an event given whole, as a
// store answers it for `event_type` (no values for another type).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_PAYLOAD_FIELDS_H_
#define MARNIVOLE_STORE_PAYLOAD_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/narrow_records.h"
#include "store/run_records.h"

namespace marnivole {

enum class PayloadFieldKind : std::uint8_t { kAny, kInteger };

struct PayloadField {
  std::vector<std::string> path;
  PayloadFieldKind kind = PayloadFieldKind::kAny;

  friend bool operator==(const PayloadField&, const PayloadField&) = default;
};

inline constexpr std::size_t kIntegerFieldBytes = 20;

inline constexpr std::string_view kPayloadFieldKeysNotPlain = "payload field keys must be plain names";

bool payload_field_keys_plain(const std::vector<PayloadField>& fields) noexcept;

// The field's value in a payload the JSON reader has read.
std::optional<JsonValue> payload_field_value(const JsonValue& payload, const PayloadField& field);

// The values of `fields` from a store's answer: `whole_payload` when the
// store gave it, else `member_texts` (one per field, none for no member).
std::vector<std::optional<JsonValue>> payload_field_values(
    std::optional<std::string_view> whole_payload, const std::vector<std::optional<std::string_view>>& member_texts,
    const std::vector<PayloadField>& fields);

// The values of `fields` in a whole payload text (none of them when the
// text is not one JSON value).
std::vector<std::optional<JsonValue>> payload_text_field_values(std::string_view payload,
                                                                const std::vector<PayloadField>& fields);

RunEventFields run_event_fields(const ServerRunEvent& event, std::string_view event_type,
                                const std::vector<PayloadField>& fields);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_PAYLOAD_FIELDS_H_
