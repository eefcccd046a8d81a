// RuntimeStaticRoute: one edge of a run's frozen route table.
//
// A route says that a step finishing at `source_node_id` may continue at
// `target_node_id`, with which join mask, guarded by which predicate, at
// which priority and with which fan-out behaviour. The table (a
// std::vector<RuntimeStaticRoute>) is fixed when the run starts and copied
// unchanged afterwards; nothing here validates a route beyond its JSON types.
//
// JSON (json_record.h), keys in this order, "struct RuntimeStaticRoute":
//   edge_id         string          defaulted ""
//   source_node_id  string          required
//   target_node_id  string          required
//   aliases         list of string  defaulted []
//   join_mask       i64             defaulted 0
//   predicate       string or null  optional
//   multiplicity    string          defaulted "one" (default_route_multiplicity)
//   is_default      bool            defaulted false
//   priority        i64             defaulted 100
//   source_fanout   bool            defaulted true
// A default applies only to an absent key (or an array form that ends
// before it); null is accepted for `predicate` alone. Writers emit all ten
// keys. A route list is read and written with the std::vector codec: a JSON
// array whose elements may mix the object and array forms, failing as a
// whole at its first bad route ("a sequence" when it is no array).
//
//   auto routes = record_from_value<std::vector<RuntimeStaticRoute>>(value);
//   std::string text = record_to_text(route);
//
// Thread-safety: plain value type.
#ifndef MARNIVOLE_RUNTIME_STATIC_ROUTE_H_
#define MARNIVOLE_RUNTIME_STATIC_ROUTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/json_record.h"

namespace marnivole {

// A new string "one": the multiplicity of a route that names none.
std::string default_route_multiplicity();

struct RuntimeStaticRoute {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  std::vector<std::string> aliases;
  std::int64_t join_mask = 0;
  std::optional<std::string> predicate;
  std::string multiplicity = default_route_multiplicity();
  bool is_default = false;
  std::int64_t priority = 100;
  bool source_fanout = true;

  friend bool operator==(const RuntimeStaticRoute&, const RuntimeStaticRoute&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeStaticRoute>);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_STATIC_ROUTE_H_
