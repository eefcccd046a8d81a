/*
 * Computes the three distances in double from float inputs, with one accumulator per sum and
 * strictly in index order. The entry points distance and cosine_memory_distance do the checking
 * and then hand over to plain loops that assume equal lengths. The two differ in how they treat
 * unusable input: the first returns an error, the second the fixed value 2.0. The start value of
 * each sum and the order of operations decide the exact bits of a result, so neither can be
 * changed freely.
 */
#include "store-memory/vector_distance.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace marnivole {
namespace {

// Cosine sums of two equal-length vectors, each from +0.0 in index order.
struct CosineSums {
  double dot = 0.0;
  double left_squares = 0.0;
  double right_squares = 0.0;
};

CosineSums cosine_sums(const float* left, const float* right, std::size_t length) noexcept {
  CosineSums sums;
  for (std::size_t i = 0; i < length; ++i) {
    const double l = left[i];
    const double r = right[i];
    sums.dot += l * r;
    sums.left_squares += l * l;
    sums.right_squares += r * r;
  }
  return sums;
}

}  // namespace

// Finite input cannot overflow here: the largest float squared is about 1.2e77, far inside the
// range of double. Nor can a non-zero float square to 0, so a sum of 0 means that all components
// are 0.
double sum_of_squares(std::span<const float> values) noexcept {
  double sum = 0.0;
  for (float value : values) {
    const double v = value;
    sum += v * v;
  }
  return sum;
}

double l2_kernel(const float* left, const float* right, std::size_t length) noexcept {
  // Squares are never negative zero, and -0.0 + 0.0 is +0.0, so the sign survives only when the
  // loop does not run.
  double sum = -0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double difference = static_cast<double>(left[i]) - static_cast<double>(right[i]);
    sum += difference * difference;
  }
  return std::sqrt(sum);
}

double ip_kernel(const float* left, const float* right, std::size_t length) noexcept {
  double sum = -0.0;
  for (std::size_t i = 0; i < length; ++i) sum += static_cast<double>(left[i]) * static_cast<double>(right[i]);
  // Negated so that a larger inner product sorts as nearer.
  return -sum;
}

double cosine_memory_kernel(const float* query, double query_squares, const float* candidate,
                            std::size_t length) noexcept {
  double dot = 0.0;
  double candidate_squares = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double q = query[i];
    const double c = candidate[i];
    dot += q * c;
    candidate_squares += c * c;
  }
  // Must come before the division, which would otherwise be 0 / 0 and give NaN, a value that has
  // no place in a sort order.
  if (length == 0 || query_squares == 0.0 || candidate_squares == 0.0) return 2.0;
  return 1.0 - dot / (std::sqrt(query_squares) * std::sqrt(candidate_squares));
}

std::expected<double, StoreError> distance(DistanceMetric metric, std::span<const float> left,
                                           std::span<const float> right) {
  if (left.size() != right.size()) {
    return std::unexpected(StoreError::VectorDimensionMismatch(left.size(), right.size()));
  }
  // Left is checked before right, and both before the metric is looked at, so a zero vector paired
  // with an infinite one reports the infinity.
  if (auto checked = finite_vector(left); !checked) return std::unexpected(checked.error());
  if (auto checked = finite_vector(right); !checked) return std::unexpected(checked.error());
  switch (metric) {
    case DistanceMetric::Cosine: {
      const CosineSums sums = cosine_sums(left.data(), right.data(), left.size());
      if (left.empty() || sums.left_squares == 0.0 || sums.right_squares == 0.0) {
        return std::unexpected(StoreError::ZeroVectorCosine());
      }
      // Two separate roots, not the root of the product, because the rounding would differ.
      return 1.0 - sums.dot / (std::sqrt(sums.right_squares) * std::sqrt(sums.left_squares));
    }
    case DistanceMetric::L2:
      return l2_kernel(left.data(), right.data(), left.size());
    case DistanceMetric::Ip:
      return ip_kernel(left.data(), right.data(), left.size());
  }
  return std::unexpected(StoreError::ZeroVectorCosine());
}

double cosine_memory_distance(std::span<const float> query, std::optional<std::span<const float>> candidate) {
  if (!candidate || candidate->size() != query.size() || query.empty()) return 2.0;
  return cosine_memory_kernel(query.data(), sum_of_squares(query), candidate->data(), query.size());
}

}  // namespace marnivole
