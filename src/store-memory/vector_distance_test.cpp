/*
 * Pins the distance functions down to the last bit. One group of tests covers the order of checks,
 * the signs of zero and the lenient fallback with small hand-computed vectors; the other compares
 * bit patterns with a fixed constant and with a plain re-evaluation of the formulas. Bit patterns
 * are needed there because == on doubles treats the two zeros as equal.
 */
#include "store-memory/vector_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace marnivole {
namespace vector_distance_test {

using Floats = std::vector<float>;

// Both halves are needed: the comparison with 0.0 accepts either zero, and signbit alone would
// accept every negative number.
bool negative_zero(double x) { return x == 0.0 && std::signbit(x); }
bool positive_zero(double x) { return x == 0.0 && !std::signbit(x); }

TEST(Distance, ChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  // Lengths first, with expected = left length and got = right length.
  EXPECT_EQ(distance(DistanceMetric::L2, Floats{inf, 1, 2}, Floats{1, 2}).error(),
            StoreError::VectorDimensionMismatch(3, 2));
  // The left vector is all zeros, which Cosine refuses, but the infinity on the right is reported
  // because finiteness is checked first.
  EXPECT_EQ(distance(DistanceMetric::Cosine, Floats{0, 0}, Floats{inf, 0}).error(), StoreError::NonFiniteVector());
  EXPECT_EQ(distance(DistanceMetric::Cosine, Floats{0, 0}, Floats{1, 0}).error(), StoreError::ZeroVectorCosine());
  EXPECT_EQ(distance(DistanceMetric::Cosine, Floats{1, 0}, Floats{0, 0}).error(), StoreError::ZeroVectorCosine());
  // Two empty vectors have equal lengths and no bad component, so they get as far as the Cosine
  // check.
  EXPECT_EQ(distance(DistanceMetric::Cosine, Floats{}, Floats{}).error(), StoreError::ZeroVectorCosine());
}

TEST(Distance, EmptyAndOrthogonalSignsOfZero) {
  EXPECT_TRUE(negative_zero(*distance(DistanceMetric::L2, Floats{}, Floats{})));
  EXPECT_TRUE(positive_zero(*distance(DistanceMetric::Ip, Floats{}, Floats{})));
  // The products are both +0.0, which turns the starting -0.0 into +0.0, and the final negation
  // gives -0.0. With no products, as in the line above, the same negation gives +0.0.
  EXPECT_TRUE(negative_zero(*distance(DistanceMetric::Ip, Floats{1, 0}, Floats{0, 1})));
  EXPECT_TRUE(positive_zero(*distance(DistanceMetric::L2, Floats{1, 2}, Floats{1, 2})));
  // 1 * 3 + 2 * 4 = 11, negated.
  EXPECT_EQ(*distance(DistanceMetric::Ip, Floats{1, 2}, Floats{3, 4}), -11.0);
  EXPECT_EQ(*distance(DistanceMetric::L2, Floats{0, 0}, Floats{3, 4}), 5.0);
  EXPECT_EQ(*distance(DistanceMetric::Cosine, Floats{1, 0}, Floats{2, 0}), 0.0);
  EXPECT_EQ(*distance(DistanceMetric::Cosine, Floats{1, 0}, Floats{-1, 0}), 2.0);
}

TEST(CosineMemoryDistance, LenientCases) {
  EXPECT_EQ(cosine_memory_distance(Floats{1, 2}, std::nullopt), 2.0);
  const Floats three{1, 2, 3};
  EXPECT_EQ(cosine_memory_distance(Floats{1, 2}, std::span<const float>(three)), 2.0);
  const Floats empty;
  // This candidate is present but empty, a different path from the absent one above.
  EXPECT_EQ(cosine_memory_distance(Floats{}, std::span<const float>(empty)), 2.0);
  const Floats zero{0, 0};
  EXPECT_EQ(cosine_memory_distance(Floats{1, 2}, std::span<const float>(zero)), 2.0);
  EXPECT_EQ(cosine_memory_distance(Floats{0, 0}, std::span<const float>(zero)), 2.0);
  const Floats same{1, 0};
  // The lengths 3 and 1 cancel out: 1 - 3 / (3 * 1) = 0.
  EXPECT_EQ(cosine_memory_distance(Floats{3, 0}, std::span<const float>(same)), 0.0);
}

TEST(Distance, MixedMagnitudeL2RoundsEachSquare) {
  // Components of very different magnitude: the square of each difference
  // needs more than 53 bits, so rounding it before the addition (as written)
  // and a fused multiply-add (one rounding) differ in the last bit; the
  // fused result would be 0x1.f7531ac04a00ep+19. The expected value is a
  // constant: a reference computed in this file would be contracted alike.
  const Floats left{0x1.7e173ep+10f, 0x1.f7530cp+19f};
  const Floats right{0x1.e47218p-1f, 0x1.57615ep-1f};
  const double expected = 0x1.f7531ac04a00fp+19;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*distance(DistanceMetric::L2, left, right)),
            std::bit_cast<std::uint64_t>(expected));
  // The kernel is checked on its own as well, since callers may use it without going through
  // distance.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(l2_kernel(left.data(), right.data(), left.size())),
            std::bit_cast<std::uint64_t>(expected));
}

// The formulas evaluated literally, one sum per loop, in index order.
double reference(DistanceMetric metric, const Floats& left, const Floats& right) {
  if (metric == DistanceMetric::L2) {
    double sum = -0.0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      double d = double(left[i]) - double(right[i]);
      sum += d * d;
    }
    return std::sqrt(sum);
  }
  if (metric == DistanceMetric::Ip) {
    double sum = -0.0;
    for (std::size_t i = 0; i < left.size(); ++i) sum += double(left[i]) * double(right[i]);
    return -sum;
  }
  double dot = 0.0, ll = 0.0, rr = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) dot += double(left[i]) * double(right[i]);
  for (std::size_t i = 0; i < left.size(); ++i) ll += double(left[i]) * double(left[i]);
  for (std::size_t i = 0; i < left.size(); ++i) rr += double(right[i]) * double(right[i]);
  return 1.0 - dot / (std::sqrt(rr) * std::sqrt(ll));
}

TEST(Distance, BitIdenticalToTheFormulas) {
  // The constant seed makes a failure repeatable.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 97 and each occurs at least twice in 200 rounds, which covers the
    // leftover elements of any vectorised loop of moderate width.
    const std::size_t n = 1 + round % 97;
    Floats a(n), b(n);
    for (auto& x : a) x = uniform(random);
    // Scaled down a thousandfold so that the two sides differ in magnitude and swapping them would
    // be noticed.
    for (auto& x : b) x = uniform(random) * 1e-3f;
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::Ip}) {
      const double expected = reference(metric, a, b);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*distance(metric, a, b)), std::bit_cast<std::uint64_t>(expected));
    }
    // The arguments are swapped on purpose: the lenient form multiplies the query's root by the
    // candidate's, while the reference takes the root of its right argument first.
    const double cosine = reference(DistanceMetric::Cosine, b, a);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cosine_memory_distance(a, std::span<const float>(b))),
              std::bit_cast<std::uint64_t>(cosine));
  }
}

}  // namespace vector_distance_test
}  // namespace marnivole
