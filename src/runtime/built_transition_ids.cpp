/*
 * Builds transition ids from a fixed prefix and the caller's parts, and tests whether a given id
 * has one of those shapes. The builders and is_built_transition_id share the prefix constants, so
 * a changed layout must be changed in both. The test looks at shape only: it does not show that a
 * builder made the id.
 */
#include "runtime/built_transition_ids.h"

namespace marnivole {
namespace {

constexpr std::string_view kStart = "start-";
constexpr std::string_view kCancel = "cancel-";
constexpr std::string_view kResume = "resume-";
constexpr std::string_view kComplete = "complete-";

std::string joined(std::string_view prefix, std::string_view first) {
  std::string id;
  id.reserve(prefix.size() + first.size());
  id.append(prefix).append(first);
  return id;
}

bool ascii_digits(std::string_view text) noexcept {
  // Without this, an id ending in a dash, such as "cancel-r-", would count as having a sequence
  // number.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text before a final "-{digits}", or npos when rest does not end so.
std::size_t seq_separator(std::string_view rest) noexcept {
  // Searches from the end because run and token ids may contain dashes themselves.
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !ascii_digits(rest.substr(dash + 1))) return std::string_view::npos;
  return dash;
}

}  // namespace

std::string start_transition_id(std::string_view run_id) { return joined(kStart, run_id); }

std::string cancel_transition_id(std::string_view run_id, std::int64_t latest_event_seq) {
  return joined(kCancel, run_id) + "-" + std::to_string(latest_event_seq);
}

std::string resume_transition_id(std::string_view run_id, std::string_view token_id, std::int64_t latest_event_seq) {
  std::string id = joined(kResume, run_id);
  id.append("-").append(token_id).append("-").append(std::to_string(latest_event_seq));
  return id;
}

std::string completion_transition_id(std::string_view context_id) { return joined(kComplete, context_id); }

bool is_built_transition_id(std::string_view id) noexcept {
  if (id.starts_with(kStart) || id.starts_with(kComplete)) return true;
  if (id.starts_with(kCancel)) return seq_separator(id.substr(kCancel.size())) != std::string_view::npos;
  if (!id.starts_with(kResume)) return false;
  const std::string_view rest = id.substr(kResume.size());
  const std::size_t dash = seq_separator(rest);
  // The remaining text needs another dash to separate run from token: "resume-r-t-5" leaves "r-t"
  // and passes, "resume-r-5" leaves "r" and fails.
  return dash != std::string_view::npos && rest.substr(0, dash).find('-') != std::string_view::npos;
}

}  // namespace marnivole
