/*
 * Checks entity events, brings their type to one of two canonical names, and replays lists of them
 * into a summary. All three entry points rely on check_event, so they accept the same envelopes
 * and report the same errors. Two of them answer the event with its type rewritten, one as an
 * object and one as canonical text. The replay keeps only the resulting state: which ids are
 * active, which are tombstoned, and the last sequence number.
 */
#include "contracts/entity_event.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

constexpr std::string_view kUpsert = "entity.upsert";
constexpr std::string_view kTombstone = "entity.tombstone";

// What an accepted envelope says; views into the envelope.
struct EventFacts {
  bool upsert = false;
  std::string_view id;
  std::int64_t seq = 0;
};

// The checks run in a fixed order (envelope, type, entity, id, sequence), and the first failure
// decides the error. The id in the result is a view, so the envelope must outlive it.
std::expected<EventFacts, ContractError> check_event(const JsonValue& value) {
  if (!value.is_object()) return std::unexpected(ContractError::EventEnvelopeType());
  const JsonValue* type = value.find("type");
  if (type == nullptr || !type->is_string()) return std::unexpected(ContractError::EventTypeMissing());
  EventFacts facts;
  const std::string& type_text = type->as_string();
  if (type_text == kUpsert) {
    // The other accepted names, tombstone, delete and remove, leave this false and so all count as
    // tombstones.
    facts.upsert = true;
  } else if (type_text != kTombstone && type_text != "entity.delete" && type_text != "entity.remove") {
    return std::unexpected(ContractError::EventTypeUnsupported(type_text));
  }
  const JsonValue* entity = value.find("entity");
  if (entity == nullptr || !entity->is_object()) return std::unexpected(ContractError::EventEntityType());
  const JsonValue* id = entity->find("id");
  if (id == nullptr || !id->is_string()) return std::unexpected(ContractError::EventEntityIdMissing());
  facts.id = id->as_string();
  const JsonValue* seq = value.find("event_seq");
  // The sequence number is stored signed, so 2^63 - 1 is the largest one accepted; 2^63 would not
  // survive the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (seq == nullptr || !seq->is_u64() || seq->as_u64() == 0 || seq->as_u64() > kMax) {
    return std::unexpected(ContractError::EventSeqInvalid());
  }
  facts.seq = static_cast<std::int64_t>(seq->as_u64());
  return facts;
}

// Sorts the caller's vector in place by bytes. The ids come from hash sets, whose order is
// unspecified, so without the sort equal states could give different text. No ids give [].
void push_sorted_ids(std::string& out, std::vector<std::string_view>& ids) {
  std::sort(ids.begin(), ids.end());
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    push_python_json_string(out, ids[i], /*ensure_ascii=*/false);
  }
  out += ']';
}

}  // namespace

std::expected<JsonObject, ContractError> normalize_entity_event(const JsonValue& value) {
  std::expected<EventFacts, ContractError> facts = check_event(value);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // Works on a copy, which keeps the caller's value unchanged and carries over all other fields.
  JsonObject normalized = value.as_object();
  normalized.insert_or_assign("type", JsonValue(facts->upsert ? kUpsert : kTombstone));
  return normalized;
}

std::expected<std::string, ContractError> canonical_entity_event_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> value = parse_json(text);
  if (!value) return std::unexpected(ContractError::InvalidJson(std::move(value.error())));
  std::expected<EventFacts, ContractError> facts = check_event(*value);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // The parsed value is ours: rewrite "type" in place instead of copying.
  *value->find("type") = JsonValue(facts->upsert ? kUpsert : kTombstone);
  return canonical_json(*value, /*ensure_ascii=*/false);
}

std::expected<std::string, ContractError> replay_entity_events_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> request = parse_json(text);
  if (!request) return std::unexpected(ContractError::InvalidJson(std::move(request.error())));
  if (!request->is_object()) return std::unexpected(ContractError::EventEnvelopeType());
  const JsonValue* events = request->find("events");
  if (events == nullptr || !events->is_array()) return std::unexpected(ContractError::EventReplayEventsMissing());

  // Ids are views into the parsed request, which outlives the sets. An id
  // is in at most one of the two sets.
  std::unordered_set<std::string_view> active;
  std::unordered_set<std::string_view> tombstoned;
  // Sequence numbers start at 1, so the first event always passes the order check. Later ones must
  // grow but may skip numbers.
  std::int64_t cursor = 0;
  for (const JsonValue& event : events->as_array()) {
    std::expected<EventFacts, ContractError> facts = check_event(event);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (facts->seq <= cursor) return std::unexpected(ContractError::EventSequenceOrder());
    // The latest event for an id wins. Upsert a (1), upsert b (2) and delete a (5) leave b active,
    // a tombstoned and the cursor at 5.
    if (facts->upsert) {
      active.insert(facts->id);
      tombstoned.erase(facts->id);
    } else {
      active.erase(facts->id);
      tombstoned.insert(facts->id);
    }
    cursor = facts->seq;
  }

  std::vector<std::string_view> active_ids(active.begin(), active.end());
  std::vector<std::string_view> tombstoned_ids(tombstoned.begin(), tombstoned.end());
  // The object is written by hand with its keys in alphabetical order. An empty event list gives
  // two empty arrays and cursor 0.
  std::string out = "{\"active_entities\":";
  push_sorted_ids(out, active_ids);
  out += ",\"cursor\":";
  push_u64(out, static_cast<std::uint64_t>(cursor));  // never negative
  out += ",\"tombstoned_entities\":";
  push_sorted_ids(out, tombstoned_ids);
  out += '}';
  return out;
}

}  // namespace marnivole
