// Vector helpers of the in-memory store.
//
// Components are single-precision; every computation widens them to double
// first and every sum runs strictly in index order (no reassociation, no
// fused multiply-add), so a distance is bit-identical to the formula:
//   Cosine  1 - dot / (sqrt(sum right^2) * sqrt(sum left^2))   sums from +0.0
//   L2      sqrt(sum (left_i - right_i)^2)                      sum from -0.0
//   Ip      -(sum left_i * right_i)                             sum from -0.0
// So two empty vectors give -0.0 under L2 and +0.0 under Ip, and an
// orthogonal pair can give -0.0 under Ip.
//
// `distance`       checks, in order: lengths differ -> VectorDimensionMismatch
//                  (expected = left length, got = right length); a
//                  non-finite component in left, then right ->
//                  NonFiniteVector; Cosine of an empty vector or of one whose
//                  sum of squares is 0 -> ZeroVectorCosine.
// `cosine_memory_distance`  the lenient cosine of vector queries: 2.0 when
//                  the candidate is absent, the lengths differ, both are
//                  empty or either sum of squares is 0. Never fails.
//
// The `*_kernel` forms are the same arithmetic without the checks, for
// callers that have already established equal lengths and finite values;
// `sum_of_squares` is the cosine sum of one vector (from +0.0).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_MEMORY_VECTOR_DISTANCE_H_
#define MARNIVOLE_STORE_MEMORY_VECTOR_DISTANCE_H_

#include <expected>
#include <optional>
#include <span>

#include "store/store_error.h"
#include "store/graph_records.h"

namespace marnivole {

std::expected<double, StoreError> distance(DistanceMetric metric, std::span<const float> left,
                                           std::span<const float> right);

double cosine_memory_distance(std::span<const float> query, std::optional<std::span<const float>> candidate);

// Unchecked arithmetic; left and right have the same length.
double sum_of_squares(std::span<const float> values) noexcept;
double l2_kernel(const float* left, const float* right, std::size_t length) noexcept;
double ip_kernel(const float* left, const float* right, std::size_t length) noexcept;
// The lenient cosine with the query's sum of squares already known
// (`query_squares` = sum_of_squares(query)); equal lengths.
double cosine_memory_kernel(const float* query, double query_squares, const float* candidate,
                            std::size_t length) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_MEMORY_VECTOR_DISTANCE_H_
