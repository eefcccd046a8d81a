// Number reading for the JSON reader (internal header).
//
// A number is read from a 64-bit decimal significand: digits are taken while
// significand * 10 + digit fits in 64 bits; later integer digits are dropped
// (each raising the decimal exponent by one) and later fraction digits are
// dropped. The significand is converted to the nearest double and multiplied
// or divided once by the double nearest to 10^|e| (0 <= |e| <= 308); below
// 10^-308 the value is first divided by 1e308 until the power is in the
// table. Overflow to infinity is "number out of range". This is exact for at
// most 15 significant digits with |e| <= 22 and deliberately not correctly
// rounded elsewhere: stored digests depend on these exact doubles.
//
// Thread-safety: plain functions over a caller-owned cursor.
#ifndef MARNIVOLE_JSON_JSON_NUMBER_READER_H_
#define MARNIVOLE_JSON_JSON_NUMBER_READER_H_

#include <cmath>
#include <cstdint>
#include <limits>

#include "json/json_reader.h"

namespace marnivole {

// Doubles nearest to 10^0 .. 10^308.
inline constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308
};

struct JsonNumberReader {
  enum class Status {
    kOk,
    kEof,            // the text ended where a digit was needed (after consumed bytes)
    kEofPeeked,      // the text ended right after a decimal point
    kInvalid,        // the byte just consumed cannot be there
    kInvalidPeeked,  // the next byte (not consumed) cannot be there
    kOutOfRange,     // the value is too large for a double
  };

  const unsigned char* p;
  const unsigned char* end;

  // Reads a number starting at p ('-' or a digit). On return p is just after
  // the number, or at the error point.
  Status read(JsonNumber& out) noexcept {
    bool positive = true;
    if (*p == '-') {
      ++p;
      positive = false;
    }
    if (p == end) return Status::kEof;
    const unsigned char first = *p++;
    if (first == '0') {
      if (p < end && digit(*p)) return Status::kInvalidPeeked;
      return after_integer(positive, 0, out);
    }
    if (first < '1' || first > '9') return Status::kInvalid;
    std::uint64_t significand = first - '0';
    while (p < end && digit(*p)) {
      const unsigned d = *p - '0';
      if (overflows(significand, d)) return long_integer(positive, significand, out);
      ++p;
      significand = significand * 10 + d;
    }
    return after_integer(positive, significand, out);
  }

 private:
  static bool digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

  static bool overflows(std::uint64_t significand, unsigned d) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return significand >= kMax / 10 && (significand > kMax / 10 || d > kMax % 10);
  }

  int peek() const noexcept { return p < end ? *p : 0; }

  Status after_integer(bool positive, std::uint64_t significand, JsonNumber& out) noexcept {
    const int c = peek();
    if (c == '.') return decimal(positive, significand, 0, out);
    if (c == 'e' || c == 'E') return exponent(positive, significand, 0, out);
    if (positive) {
      out.kind = JsonKind::kU64;
      out.u64 = significand;
      return Status::kOk;
    }
    // Negative: an i64 unless below INT64_MIN; "-0" is the double -0.0.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = JsonKind::kI64;
      out.i64 = static_cast<std::int64_t>(0 - significand);
      return Status::kOk;
    }
    out.kind = JsonKind::kDouble;
    out.f64 = -static_cast<double>(significand);
    return Status::kOk;
  }

  // Integer digits beyond 64 bits: dropped, each raising the exponent.
  Status long_integer(bool positive, std::uint64_t significand, JsonNumber& out) noexcept {
    std::int64_t exp = 0;
    while (p < end && digit(*p)) {
      ++p;
      ++exp;
    }
    const int c = peek();
    if (c == '.') return decimal(positive, significand, exp, out);
    if (c == 'e' || c == 'E') return exponent(positive, significand, exp, out);
    return from_parts(positive, significand, exp, out);
  }

  // At the decimal point.
  Status decimal(bool positive, std::uint64_t significand, std::int64_t exp_before, JsonNumber& out) noexcept {
    ++p;
    std::int64_t exp_after = 0;
    bool overflowed = false;
    while (p < end && digit(*p)) {
      const unsigned d = *p - '0';
      if (overflows(significand, d)) {
        overflowed = true;
        break;
      }
      ++p;
      significand = significand * 10 + d;
      --exp_after;
    }
    if (overflowed) {
      while (p < end && digit(*p)) ++p;
    } else if (exp_after == 0) {
      return p < end ? Status::kInvalidPeeked : Status::kEofPeeked;
    }
    const std::int64_t exp = exp_before + exp_after;
    const int c = peek();
    if (c == 'e' || c == 'E') return exponent(positive, significand, exp, out);
    return from_parts(positive, significand, exp, out);
  }

  // At the 'e' or 'E'.
  Status exponent(bool positive, std::uint64_t significand, std::int64_t start, JsonNumber& out) noexcept {
    ++p;
    bool positive_exp = true;
    if (p < end && *p == '+') {
      ++p;
    } else if (p < end && *p == '-') {
      ++p;
      positive_exp = false;
    }
    if (p == end) return Status::kEof;
    const unsigned char first = *p++;
    if (!digit(first)) return Status::kInvalid;
    std::int32_t exp = first - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (p < end && digit(*p)) {
      const std::int32_t d = *p - '0';
      ++p;
      if (exp >= kMax / 10 && (exp > kMax / 10 || d > kMax % 10)) {
        // The exponent does not fit 32 bits: zero, or out of range.
        if (significand != 0 && positive_exp) return Status::kOutOfRange;
        while (p < end && digit(*p)) ++p;
        out.kind = JsonKind::kDouble;
        out.f64 = positive ? 0.0 : -0.0;
        return Status::kOk;
      }
      exp = exp * 10 + d;
    }
    const std::int64_t total = positive_exp ? start + exp : start - exp;
    return from_parts(positive, significand, total, out);
  }

  Status from_parts(bool positive, std::uint64_t significand, std::int64_t exp64, JsonNumber& out) noexcept {
    // The exponent saturates at the 32-bit range.
    constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    std::int64_t exp = exp64 < kMin32 ? kMin32 : (exp64 > kMax32 ? kMax32 : exp64);
    double f = static_cast<double>(significand);
    for (;;) {
      const std::int64_t magnitude = exp < 0 ? -exp : exp;
      if (magnitude <= 308) {
        if (exp >= 0) {
          f *= kPow10[magnitude];
          if (std::isinf(f)) return Status::kOutOfRange;
        } else {
          f /= kPow10[magnitude];
        }
        break;
      }
      if (f == 0.0) break;
      if (exp >= 0) return Status::kOutOfRange;
      f /= 1e308;
      exp += 308;
    }
    out.kind = JsonKind::kDouble;
    out.f64 = positive ? f : -f;
    return Status::kOk;
  }
};

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_NUMBER_READER_H_
