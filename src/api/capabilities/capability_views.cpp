/*
 * Builds the two JSON answers on capabilities by copying the registry's state and the principal's
 * data into fresh objects, so neither input is changed. Both views take the effective names from
 * effective_capabilities and the subject from principal_subject, so they agree on the caller when
 * given the same state. The snapshot adds the catalogue and the state's own lists, while the
 * visibility view adds what security_scope_value derives from the principal. Nothing here sorts or
 * filters: rows come out in the order their containers are walked.
 */
#include "api/capabilities/capability_views.h"

#include <utility>

#include "api/auth/principal_readers.h"
#include "api/capabilities/capability_catalog.h"
#include "api/capabilities/capability_sets.h"
#include "api/capabilities/security_scope.h"

namespace marnivole {

namespace {

// Reads only the constant catalogue, so the rows are the same for every principal and state.
JsonValue catalogue_json() {
  JsonArray rows;
  rows.reserve(kCapabilityCatalog.size());
  for (const CapabilityEntry& entry : kCapabilityCatalog) {
    JsonObject row;
    row.insert_or_assign("name", JsonValue(entry.name));
    row.insert_or_assign("description", JsonValue(entry.description));
    row.insert_or_assign("action_kind", JsonValue(entry.action_kind));
    // A default-made value is JSON null: the key is present in each row, not left out.
    row.insert_or_assign("parent", JsonValue());
    rows.emplace_back(std::move(row));
  }
  return JsonValue(std::move(rows));
}

}  // namespace

JsonValue capability_snapshot(const JsonValue& principal, const CapabilityState& state) {
  JsonArray approvals;
  approvals.reserve(state.approvals.size());
  // The map's key is the pair (subject, action), so one subject with two approved actions gives
  // two entries.
  for (const auto& [key, names] : state.approvals) {
    JsonObject entry;
    entry.insert_or_assign("subject", JsonValue(key.first));
    entry.insert_or_assign("action", JsonValue(key.second));
    entry.insert_or_assign("capabilities", capability_names_json(names));
    approvals.emplace_back(std::move(entry));
  }
  JsonArray revoked;
  revoked.reserve(state.revoked.size());
  for (const auto& [subject, names] : state.revoked) {
    JsonObject entry;
    entry.insert_or_assign("subject", JsonValue(subject));
    entry.insert_or_assign("capabilities", capability_names_json(names));
    revoked.emplace_back(std::move(entry));
  }
  JsonArray audit_log;
  audit_log.reserve(state.audit_log.size());
  for (const CapabilityAuditRecord& record : state.audit_log) audit_log.push_back(capability_audit_json(record));

  JsonObject out;
  out.reserve(6);
  out.insert_or_assign("spec", catalogue_json());
  out.insert_or_assign("approvals", JsonValue(std::move(approvals)));
  out.insert_or_assign("revoked", JsonValue(std::move(revoked)));
  out.insert_or_assign("audit_log", JsonValue(std::move(audit_log)));
  out.insert_or_assign("current_subject", JsonValue(principal_subject(principal)));
  // Worked out from the principal and the state together at each call, not read from a stored
  // list.
  out.insert_or_assign("effective_capabilities", capability_names_json(effective_capabilities(principal, state)));
  return JsonValue(std::move(out));
}

JsonValue capability_visibility(const JsonValue& principal, const CapabilityState& state) {
  JsonValue scope = security_scope_value(principal);
  JsonObject namespaces;
  // The results of find are dereferenced unchecked here and below. This holds because
  // security_scope_value inserts these keys for every principal, with the default namespace when
  // nothing else is given; renaming a key there breaks this view.
  namespaces.insert_or_assign("storage_namespace", *scope.find("storage_namespace"));
  namespaces.insert_or_assign("execution_namespace", *scope.find("execution_namespace"));

  JsonObject out;
  out.reserve(7);
  out.insert_or_assign("current_subject", JsonValue(principal_subject(principal)));
  out.insert_or_assign("current_role", JsonValue(principal_role(principal)));
  out.insert_or_assign("current_capabilities", capability_names_json(effective_capabilities(principal, state)));
  out.insert_or_assign("namespaces", JsonValue(std::move(namespaces)));
  out.insert_or_assign("security_scope", *scope.find("security_scope"));
  // The whole scope object is moved in last. The three reads through find above must stay before
  // this line, as they copy out of the object it empties.
  out.insert_or_assign("storage_security_mapping", std::move(scope));
  out.insert_or_assign("can_access_public", JsonValue(true));
  return JsonValue(std::move(out));
}

}  // namespace marnivole
