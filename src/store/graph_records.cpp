#include "store/graph_records.h"

namespace marnivole {

std::string_view distance_metric_name(DistanceMetric metric) noexcept {
  switch (metric) {
    case DistanceMetric::Cosine:
      return "cosine";
    case DistanceMetric::L2:
      return "l2";
    case DistanceMetric::Ip:
      return "ip";
  }
  return "cosine";
}

}  // namespace marnivole
