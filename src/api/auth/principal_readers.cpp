/*
 * Reads role, string lists and subject from a principal's JSON without ever failing: a missing or
 * mistyped value falls back to "ro", an empty list or "anonymous". Results are lowercased in
 * ASCII, so callers can compare them directly.
 */
#include "api/auth/principal_readers.h"

#include "json/unicode_text.h"

namespace marnivole {

std::string principal_role(const JsonValue& principal) {
  const JsonValue* role = principal.find("role");
  if (role != nullptr && role->is_string()) {
    std::string lowered = ascii_lowercase(role->as_string());
    // An unknown role falls through to "ro", so a misspelt value never grants writing.
    if (lowered == "ro" || lowered == "rw") return lowered;
  }
  return "ro";
}

std::vector<std::string> principal_strings(const JsonValue& principal, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* value = principal.find(key);
  if (value == nullptr) return out;
  if (value->is_string()) {
    // "Read,Write" as one string gives the same list as the array ["Read","Write"].
    for (std::string_view piece : split_trimmed(value->as_string(), ',')) out.push_back(ascii_lowercase(piece));
  } else if (value->is_array()) {
    for (const JsonValue& element : value->as_array()) {
      // A non-string element is skipped and the rest of the list still counts.
      if (!element.is_string()) continue;
      const std::string_view piece = trim_unicode_white_space(element.as_string());
      if (!piece.empty()) out.push_back(ascii_lowercase(piece));
    }
  }
  return out;
}

std::string principal_subject(const JsonValue& principal) {
  for (std::string_view key : {"sub", "user_id", "agent_id"}) {
    const JsonValue* value = principal.find(key);
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view subject = trim_unicode_white_space(value->as_string());
    // The first key holding a string decides, even a blank one: with "sub" as "  " and "user_id"
    // as "bob" the result is "anonymous".
    return subject.empty() ? std::string("anonymous") : ascii_lowercase(subject);
  }
  return "anonymous";
}

}  // namespace marnivole
