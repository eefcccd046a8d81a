#include "store/index_job_records.h"

#include <string_view>

namespace marnivole {
namespace {

void push_escaped_part(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
}

}  // namespace

std::string coalesce_key(const NewIndexJob& job) {
  std::string key;
  key.reserve(job.entity_kind.size() + job.entity_id.size() + job.index_kind.size() + 2);
  push_escaped_part(key, job.entity_kind);
  key += ':';
  push_escaped_part(key, job.entity_id);
  key += ':';
  push_escaped_part(key, job.index_kind);
  return key;
}

}  // namespace marnivole
