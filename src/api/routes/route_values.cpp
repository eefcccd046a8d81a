/*
 * Cuts the query off a path and returns a view into the caller's own string.
 */
#include "api/routes/route_values.h"

namespace marnivole {

std::string_view route_path(std::string_view path) noexcept { return path.substr(0, path.find('?')); }

}  // namespace marnivole
