// The differential test's own arithmetic: numbers m * 2^e held exactly in GMP integers, and each
// operation of an emulated format computed exactly and then rounded once, by the textbook rule, to the
// format's grid (p significand bits in the binade of the exact value, never finer than the subnormal
// quantum of a bounded format, overflow decided on the rounded magnitude). Written from the IEEE 754
// definitions alone; none of the explorer's code.
#pragma once

#include <gmpxx.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace reference {

enum class mode { nearest, nearest_away, up, down, zero };

// A binary format: p significand bits; when bounded, normal exponents emin..emax (1 <= significand < 2).
struct format {
    int p = 53;
    bool bounded = false;
    long emin = 0;
    long emax = 0;
};

inline const format binary64{53, true, -1022, 1023};

// A number of the arithmetic: finite (m * 2^e, m signed; zero is m = 0), infinite or NaN. The sign of a
// zero is not kept: no count or figure of the series depends on it.
struct dyadic {
    enum kind_t { finite, infinite, nan } kind = finite;
    mpz_class m = 0;
    long e = 0;
    bool negative_infinity = false;

    bool is_finite() const { return kind == finite; }
    bool is_zero() const { return kind == finite && m == 0; }
    int sign() const
    {
        if (kind == infinite) return negative_infinity ? -1 : 1;
        return kind == finite ? sgn(m) : 0;
    }
    friend bool operator==(const dyadic& a, const dyadic& b)
    {
        if (a.kind != b.kind) return false;
        if (a.kind == nan) return true;
        if (a.kind == infinite) return a.negative_infinity == b.negative_infinity;
        if (a.m == 0 || b.m == 0) return a.m == b.m;
        return a.e == b.e && a.m == b.m;  // both normalized: m odd
    }
};

inline long bit_length(const mpz_class& a) { return a == 0 ? 0 : static_cast<long>(mpz_sizeinbase(a.get_mpz_t(), 2)); }

// m * 2^e with m odd (or zero): one representation per value, so that == compares values.
inline dyadic normalized(mpz_class m, long e)
{
    dyadic d;
    if (m == 0) return d;
    const auto zeros = static_cast<long>(mpz_scan1(m.get_mpz_t(), 0));
    mpz_tdiv_q_2exp(m.get_mpz_t(), m.get_mpz_t(), static_cast<mp_bitcnt_t>(zeros));
    d.m = m;
    d.e = e + zeros;
    return d;
}

inline dyadic infinity(bool negative)
{
    dyadic d;
    d.kind = dyadic::infinite;
    d.negative_infinity = negative;
    return d;
}

inline dyadic not_a_number()
{
    dyadic d;
    d.kind = dyadic::nan;
    return d;
}

// The value (|m| + r) * 2^e rounded to the format in the mode, where r is 0, or lies strictly between
// 0 and 1 when `sticky` (the exact value has more bits than m). The caller gives m at least two bits
// more than the grid keeps whenever sticky is set.
inline dyadic round_to(const mpz_class& m, long e, bool sticky, const format& f, mode r)
{
    if (m == 0) {
        if (sticky) throw std::logic_error("a sticky bit without a significand");
        return {};
    }
    const bool negative = m < 0;
    const mpz_class a = abs(m);
    const long top = e + bit_length(a) - 1;  // 2^top <= |value| < 2^(top+1)
    long quantum = top - f.p + 1;
    if (f.bounded) quantum = std::max(quantum, f.emin - f.p + 1);
    const long shift = quantum - e;
    mpz_class kept;
    bool above_half = false, at_half = false, inexact = sticky;
    if (shift <= 0) {
        if (sticky) throw std::logic_error("too few bits before the sticky bit");
        kept = a << static_cast<mp_bitcnt_t>(-shift);
    } else {
        kept = a >> static_cast<mp_bitcnt_t>(shift);
        const mpz_class rest = a - (kept << static_cast<mp_bitcnt_t>(shift));
        const mpz_class half = mpz_class(1) << static_cast<mp_bitcnt_t>(shift - 1);
        above_half = rest > half || (rest == half && sticky);
        at_half = rest == half && !sticky;
        inexact = inexact || rest != 0;
    }
    bool away = false;
    switch (r) {
    case mode::nearest:
        away = above_half || (at_half && mpz_odd_p(kept.get_mpz_t()));
        break;
    case mode::nearest_away:
        away = above_half || at_half;
        break;
    case mode::up:
        away = inexact && !negative;
        break;
    case mode::down:
        away = inexact && negative;
        break;
    case mode::zero:
        away = false;
        break;
    }
    if (away) ++kept;
    if (kept == 0) return {};
    if (f.bounded && bit_length(kept) - 1 + quantum > f.emax) {
        const bool to_infinity = r == mode::nearest || r == mode::nearest_away || (r == mode::up && !negative) ||
                                 (r == mode::down && negative);
        if (to_infinity) return infinity(negative);
        const mpz_class largest = (mpz_class(1) << static_cast<mp_bitcnt_t>(f.p)) - 1;
        return normalized(negative ? mpz_class(-largest) : largest, f.emax - f.p + 1);
    }
    return normalized(negative ? mpz_class(-kept) : kept, quantum);
}

inline dyadic round_to(const dyadic& v, const format& f, mode r)
{
    if (!v.is_finite()) return v;
    return round_to(v.m, v.e, false, f, r);
}

// The exact sum, unrounded (IEEE 754's rules for infinities: opposite ones give NaN).
inline dyadic exact_sum(const dyadic& a, const dyadic& b)
{
    if (a.kind == dyadic::nan || b.kind == dyadic::nan) return not_a_number();
    if (a.kind == dyadic::infinite || b.kind == dyadic::infinite) {
        if (a.kind == dyadic::infinite && b.kind == dyadic::infinite && a.negative_infinity != b.negative_infinity)
            return not_a_number();
        return a.kind == dyadic::infinite ? a : b;
    }
    if (a.m == 0) return b;
    if (b.m == 0) return a;
    const long e = std::min(a.e, b.e);
    return normalized((a.m << static_cast<mp_bitcnt_t>(a.e - e)) + (b.m << static_cast<mp_bitcnt_t>(b.e - e)), e);
}

inline dyadic negated(dyadic a)
{
    if (a.kind == dyadic::infinite) a.negative_infinity = !a.negative_infinity;
    if (a.kind == dyadic::finite) a.m = -a.m;
    return a;
}

inline dyadic add(const dyadic& a, const dyadic& b, const format& f, mode r) { return round_to(exact_sum(a, b), f, r); }
inline dyadic subtract(const dyadic& a, const dyadic& b, const format& f, mode r) { return add(a, negated(b), f, r); }

// sign / d rounded, d a positive value of the format or +infinity (then the quotient is zero).
inline dyadic reciprocal(int sign, const dyadic& d, const format& f, mode r)
{
    if (d.kind == dyadic::infinite) return {};
    const long k = bit_length(d.m) + f.p + 3;  // a quotient of at least p + 3 bits
    mpz_class q, rest;
    const mpz_class numerator = mpz_class(1) << static_cast<mp_bitcnt_t>(k);
    mpz_tdiv_qr(q.get_mpz_t(), rest.get_mpz_t(), numerator.get_mpz_t(), d.m.get_mpz_t());
    return round_to(sign < 0 ? mpz_class(-q) : q, -k - d.e, rest != 0, f, r);
}

inline dyadic from_integer(long n) { return normalized(mpz_class(n), 0); }

inline dyadic from_long_double(long double v)
{
    if (std::isnan(v)) return not_a_number();
    if (std::isinf(v)) return infinity(v < 0);
    int e = 0;
    const long double fraction = std::frexp(std::fabs(v), &e);            // in [1/2, 1), 64 bits at most
    const auto m = static_cast<unsigned long>(std::ldexp(fraction, 64));  // exact: below 2^64
    const mpz_class magnitude(m);
    return normalized(v < 0 ? mpz_class(-magnitude) : magnitude, e - 64);
}

inline dyadic from_double(double v) { return from_long_double(static_cast<long double>(v)); }

// |a| <=> |b| of finite values: -1, 0, 1.
inline int compare_magnitudes(const dyadic& a, const dyadic& b)
{
    const dyadic d =
        exact_sum(dyadic{dyadic::finite, abs(a.m), a.e, false}, dyadic{dyadic::finite, -abs(b.m), b.e, false});
    return d.sign();
}

// The tolerance test decided exactly: |x - target| <= tolerance; an infinite or NaN x is a miss.
inline bool exactly_within(const dyadic& x, double target, double tolerance)
{
    if (!x.is_finite()) return false;
    const dyadic d = exact_sum(x, negated(from_double(target)));
    return compare_magnitudes(d, from_double(tolerance)) <= 0;
}

// The value rounded to the nearest double (overflowing to infinity), by MPFR's correctly rounded read-out.
inline double to_double(const dyadic& v)
{
    if (v.kind == dyadic::nan) return std::nan("");
    if (v.kind == dyadic::infinite) return v.negative_infinity ? -HUGE_VAL : HUGE_VAL;
    if (v.m == 0) return 0.0;
    mpfr_t x;
    mpfr_init2(x, std::max<mpfr_prec_t>(2, bit_length(v.m)));
    mpfr_set_z_2exp(x, v.m.get_mpz_t(), v.e, MPFR_RNDN);  // exact: precision enough for m
    const double d = mpfr_get_d(x, MPFR_RNDN);
    mpfr_clear(x);
    return d;
}

// The value rounded to the nearest long double.
inline long double to_long_double(const dyadic& v)
{
    if (!v.is_finite() || v.m == 0) return static_cast<long double>(to_double(v));
    mpfr_t x;
    mpfr_init2(x, std::max<mpfr_prec_t>(2, bit_length(v.m)));
    mpfr_set_z_2exp(x, v.m.get_mpz_t(), v.e, MPFR_RNDN);
    const long double d = mpfr_get_ld(x, MPFR_RNDN);
    mpfr_clear(x);
    return d;
}

}  // namespace reference
