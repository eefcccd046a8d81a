/*
 * Derives a principal's namespaces and scope in one pass, from the most specific claim to the most
 * general fallback. The namespace list gives a default first, then the tenant, workspace and
 * project give a path, and the scope falls back on the path and then on that default. Missing
 * claims and claims that are not strings count as not given, so no input is reported as an error.
 */
#include "api/capabilities/security_scope.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/principal_readers.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// The key's value when it is a non-empty string, else nothing.
const std::string* non_empty_string(const JsonValue& principal, std::string_view key) {
  // The pointer returned leads into the principal, so it is valid only while the principal lives
  // unchanged.
  const JsonValue* value = principal.find(key);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return nullptr;
  return &value->as_string();
}

std::string lowered_or_empty(const JsonValue& principal, std::string_view key) {
  const JsonValue* value = principal.find(key);
  return value != nullptr && value->is_string() ? ascii_lowercase(value->as_string()) : std::string();
}

}  // namespace

JsonValue security_scope_value(const JsonValue& principal) {
  std::vector<std::string> namespaces = principal_strings(principal, "ns");
  std::string default_namespace = "docs";
  // The smallest element is what sorting and removing duplicates would put first, without changing
  // the list: "b,a" gives "a".
  if (!namespaces.empty()) default_namespace = *std::min_element(namespaces.begin(), namespaces.end());

  const std::string* storage = non_empty_string(principal, "storage_ns");
  const std::string* execution = non_empty_string(principal, "execution_ns");
  std::string tenant = lowered_or_empty(principal, "tenant");
  std::string workspace = lowered_or_empty(principal, "workspace");
  std::string project = lowered_or_empty(principal, "project");

  std::string path;
  for (const std::string* part : {&tenant, &workspace, &project}) {
    if (part->empty()) continue;
    // The slash goes in only once something precedes it, so an empty tenant with "w" and "p" gives
    // "w/p", not "/w/p".
    if (!path.empty()) path += '/';
    path += *part;
  }

  std::string scope;
  for (std::string_view key : {"security_scope", "tenant", "scope"}) {
    const std::string* value = non_empty_string(principal, key);
    // Compared before lower-casing and against the whole text, so "*" moves on to the next key
    // while a value such as "a*" is taken.
    if (value != nullptr && *value != "*") {
      scope = ascii_lowercase(*value);
      break;
    }
  }
  // Copies the path or the default, since both are still needed for the object below.
  if (scope.empty()) scope = path.empty() ? default_namespace : path;

  JsonObject out;
  out.reserve(7);
  out.insert_or_assign("storage_namespace", JsonValue(storage ? ascii_lowercase(*storage) : default_namespace));
  out.insert_or_assign("execution_namespace", JsonValue(execution ? ascii_lowercase(*execution) : default_namespace));
  out.insert_or_assign("security_scope", JsonValue(std::move(scope)));
  out.insert_or_assign("security_scope_path", JsonValue(std::move(path)));
  out.insert_or_assign("tenant", JsonValue(std::move(tenant)));
  out.insert_or_assign("workspace", JsonValue(std::move(workspace)));
  out.insert_or_assign("project", JsonValue(std::move(project)));
  return JsonValue(std::move(out));
}

}  // namespace marnivole
