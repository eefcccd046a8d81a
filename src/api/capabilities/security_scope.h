// security_scope_value: the namespaces and security scope of a principal, as
// the object {storage_namespace, execution_namespace, security_scope,
// security_scope_path, tenant, workspace, project} (all strings, in this
// order).
//
//   1. namespaces: "ns" by the list rule of principal_strings; none gives
//      "docs"; sorted by bytes, duplicates removed; the default namespace is
//      the first.
//   2. storage_namespace: "storage_ns" when a non-empty string, else the
//      default; ASCII lower case, not trimmed.
//   3. execution_namespace: "execution_ns" likewise.
//   4. tenant, workspace, project: the key when a string, ASCII lower case;
//      else "".
//   5. security_scope_path: the non-empty ones of tenant, workspace, project
//      joined with "/".
//   6. security_scope: the first of "security_scope", "tenant", "scope" that
//      is a non-empty string other than exactly "*", ASCII lower case; else
//      the path when not empty; else the default namespace.
//
// Thread-safety: pure function.
#ifndef MARNIVOLE_API_CAPABILITIES_SECURITY_SCOPE_H_
#define MARNIVOLE_API_CAPABILITIES_SECURITY_SCOPE_H_

#include "json/json_value.h"

namespace marnivole {

JsonValue security_scope_value(const JsonValue& principal);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_SECURITY_SCOPE_H_
