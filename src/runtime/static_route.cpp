/*
 * Gives the record codec one ordered table of a route's members for reading and writing, and
 * supplies the default multiplicity.
 */
#include "runtime/static_route.h"

namespace marnivole {

std::string default_route_multiplicity() { return "one"; }

const JsonRecordDescription& json_description(std::type_identity<RuntimeStaticRoute>) {
  using R = RuntimeStaticRoute;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The order is also the position of each value in the array form, so moving an entry
  // changes how arrays are read.
  static const JsonRecordDescription description = json_struct<R>(
      "RuntimeStaticRoute", {
                                json_defaulted<&R::edge_id>("edge_id"),
                                json_required<&R::source_node_id>("source_node_id"),
                                json_required<&R::target_node_id>("target_node_id"),
                                json_defaulted<&R::aliases>("aliases"),
                                json_defaulted<&R::join_mask>("join_mask"),
                                json_optional<&R::predicate>("predicate"),
                                json_defaulted<&R::multiplicity>("multiplicity"),
                                json_defaulted<&R::is_default>("is_default"),
                                json_defaulted<&R::priority>("priority"),
                                json_defaulted<&R::source_fanout>("source_fanout"),
                            });
  return description;
}

}  // namespace marnivole
