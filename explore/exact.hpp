// Exact rational arithmetic for the explorer: the partial sums S_n as they are, not as rounded.
#pragma once

#include "series.hpp"

#include <gmpxx.h>

#include <cmath>
#include <concepts>

namespace explore {

// lab1's rules for the hardware types, so that the explorer's own overloads for its sums do not hide them.
using ::add_term;
using ::is_hit;

// A binary floating-point number as the exact rational it holds: mantissa * 2^exponent.
struct dyadic {
    mpz_class mantissa = 0;
    long exponent = 0;
};

// The exact value of a finite float, double or long double.
template <std::floating_point T>
dyadic exact_value(T v)
{
    dyadic d;
    int e = 0;
    long double m = std::frexp(std::fabs(static_cast<long double>(v)), &e);  // |v| = m * 2^e, m in [0.5, 1)
    // Peel off 32 bits at a time: scaling by 2^32 and removing the integer part are both exact.
    while (m != 0) {
        m = std::ldexp(m, 32);
        e -= 32;
        const auto chunk = static_cast<unsigned long>(m);
        m -= static_cast<long double>(chunk);
        d.mantissa <<= 32;
        d.mantissa += chunk;
    }
    if (v < 0) d.mantissa = -d.mantissa;
    d.exponent = e;
    return d;
}

// S_n kept as numerator / lcm(1..n). Over that common denominator a term is one exact division of an
// integer; general rationals would reduce a fraction of ~16000-bit numbers at every term.
struct exact_sum {
    mpz_class numerator = 0;
    mpz_class denominator = 1;
    mpz_class share;  // scratch for denominator / n, kept to spare an allocation per term
};

// The exact partial-sum rule: adds term n+1, (-1)^n / (n+1), with no rounding at all.
void add_term(exact_sum& s, int& n);

// S_n - v, rounded toward zero to double (S_n itself when v is zero).
double difference(const exact_sum& s, const dyadic& v);

// S_n rounded toward zero to double.
double number(const exact_sum& s);

// The tolerance test decided exactly: |S_n - target| <= tolerance, both taken as the rationals their
// doubles hold.
bool is_hit(const exact_sum& s, double target, double tolerance);

}  // namespace explore
