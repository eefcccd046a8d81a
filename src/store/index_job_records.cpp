/*
 * Builds the key under which queue jobs coalesce, cuts error texts to the length a job stores, and
 * describes the JSON form of the two job records. The key is three escaped parts joined by bare
 * colons, so an unescaped colon can only be a separator.
 */
#include "store/index_job_records.h"

#include <string_view>

#include "json/unicode_text.h"

namespace marnivole {
namespace {

void push_escaped_part(std::string& out, std::string_view part) {
  // Going byte by byte does not damage UTF-8 text, since every byte of a multi-byte character is
  // 0x80 or above and so cannot equal a colon or a backslash.
  for (char c : part) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
}

}  // namespace

std::string coalesce_key(const NewIndexJob& job) {
  std::string key;
  // The 2 is for the separators. Backslashes added by escaping are not counted, so a part that
  // needs them may make the string grow once more.
  key.reserve(job.entity_kind.size() + job.entity_id.size() + job.index_kind.size() + 2);
  // The parts are escaped but the separators between them are not: kind "a:b", id "c" and index
  // "d" give a\:b:c:d, while kind "a" and id "b:c" give a:b\:c:d.
  push_escaped_part(key, job.entity_kind);
  key += ':';
  push_escaped_part(key, job.entity_id);
  key += ':';
  push_escaped_part(key, job.index_kind);
  return key;
}

std::string_view truncate_error(std::string_view text) noexcept { return utf8_prefix(text, kIndexJobErrorLimit); }

const JsonRecordDescription& json_description(std::type_identity<IndexJob>) {
  using R = IndexJob;
  static const JsonRecordDescription description = json_struct<R>("IndexJob", {
      json_required<&R::job_id>("job_id"),
      json_required<&R::namespace_name>("namespace"),
      json_required<&R::entity_kind>("entity_kind"),
      json_required<&R::entity_id>("entity_id"),
      json_required<&R::index_kind>("index_kind"),
      json_required<&R::coalesce_key>("coalesce_key"),
      json_required<&R::op>("op"),
      json_required<&R::status>("status"),
      json_optional<&R::lease_until>("lease_until"),
      json_optional<&R::next_run_at>("next_run_at"),
      json_required<&R::max_retries>("max_retries"),
      json_required<&R::retry_count>("retry_count"),
      json_optional<&R::last_error>("last_error"),
      json_optional<&R::payload_json>("payload_json"),
      json_required<&R::created_at>("created_at"),
      json_required<&R::updated_at>("updated_at"),
      json_optional<&R::claim_token>("claim_token"),
      json_required<&R::claim_attempts>("claim_attempts"),
      json_optional<&R::accepted_result_json>("accepted_result_json"),
      json_optional<&R::accepted_result_sha256>("accepted_result_sha256"),
      json_optional<&R::accepted_at>("accepted_at"),
  });
  return description;
}

const JsonRecordDescription& json_description(std::type_identity<AcceptedIndexJobResult>) {
  using R = AcceptedIndexJobResult;
  static const JsonRecordDescription description = json_struct<R>("AcceptedIndexJobResult", {
      json_required<&R::status>("status"),
      json_optional<&R::result_json>("result_json"),
      json_optional<&R::result_sha256>("result_sha256"),
      json_optional<&R::accepted_at>("accepted_at"),
  });
  return description;
}

}  // namespace marnivole
