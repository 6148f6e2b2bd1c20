// The logistic function's exponential, written once for plain doubles and
// for GCC vector types so that every width performs the same IEEE operations
// in the same order (bit-identical by construction). Internal linkage: the
// per-instruction-set units include it too.
//
// exp(t) in double precision, accurate to a few units in the last place of a
// double, which rounds to the same single-precision value as the C library's
// exp; t is clamped to [-104, 89] first, which changes no single-precision
// result (exp(89) already rounds to infinity and exp(-104) to zero).
#pragma once

#include <cstdint>

namespace fx::nn {
namespace {

constexpr double kExpMin = -104.0;
constexpr double kExpMax = 89.0;
constexpr double kLog2e = 1.4426950408889634;
// ln 2 split so that n * kLn2Hi is exact for |n| < 2^21.
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// Adding this rounds a double below 2^51 to an integer (round to nearest even).
constexpr double kRoundMagic = 0x1.8p52;

// Replaces t by exp(t). (In place: wide vector types are not passed by value,
// whose ABI differs between instruction sets.)
template <class D, class I>
inline void expClamped(D& t) {
    t = t < kExpMin ? kExpMin : t;
    t = t > kExpMax ? kExpMax : t;
    const D shifted = t * kLog2e + kRoundMagic;
    const D n = shifted - kRoundMagic;
    const D r = (t - n * kLn2Hi) - n * kLn2Lo;  // |r| <= 0.35
    // Taylor series to r^13 (remainder below 2^-56 on |r| <= 0.35), Horner.
    D p = r * (1.0 / 6227020800.0) + (1.0 / 479001600.0);
    p = p * r + (1.0 / 39916800.0);
    p = p * r + (1.0 / 3628800.0);
    p = p * r + (1.0 / 362880.0);
    p = p * r + (1.0 / 40320.0);
    p = p * r + (1.0 / 5040.0);
    p = p * r + (1.0 / 720.0);
    p = p * r + (1.0 / 120.0);
    p = p * r + (1.0 / 24.0);
    p = p * r + (1.0 / 6.0);
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // 2^n from the integer held in the low bits of `shifted`.
    const I nBits = __builtin_bit_cast(I, shifted) - __builtin_bit_cast(int64_t, kRoundMagic);
    const I scaleBits = (nBits + 1023) << 52;
    t = p * __builtin_bit_cast(D, scaleBits);
}

// 1 / (e + 1) with e = exp(-x) in double rounded once to single.
inline float sigmoidScalar(float x) {
    double t = -static_cast<double>(x);
    expClamped<double, int64_t>(t);
    const float e = static_cast<float>(t);
    return 1.0f / (e + 1.0f);
}

}  // namespace
}  // namespace fx::nn
