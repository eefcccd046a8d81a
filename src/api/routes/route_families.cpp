/*
 * Reads a matched path back through its row's template: capture cuts out the piece at a recorded
 * offset, and tail lists the segments that follow the first capture, literal ones from the
 * template and braced ones from the path.
 */
#include "api/routes/route_families.h"

#include "api/routes/route_table.h"

namespace marnivole {

std::string_view RouteMatch::capture(std::string_view path, std::size_t index) const noexcept {
  if (index >= capture_count) return {};
  const RouteCapture& at = captures[index];
  // substr throws for an offset past the end, and an exception leaving a noexcept function ends
  // the process.
  if (at.offset > path.size()) return {};
  return path.substr(at.offset, at.size);
}

std::vector<std::string> RouteMatch::tail(std::string_view path) const {
  std::vector<std::string> out;
  if (row == nullptr) return out;
  std::string_view rest = row->path;
  std::size_t index = 0;
  bool after_first = false;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const bool braced = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
    if (after_first) out.emplace_back(braced ? capture(path, index) : segment);
    if (braced) {
      ++index;
      after_first = true;
    }
  }
  return out;
}

}  // namespace marnivole
