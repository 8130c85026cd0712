// The exact partial sums S_n = 1 - 1/2 + ... +- 1/n for the differential test: a fixed-point sum of
// 1088 fraction bits (every double is a whole number of its units) with a proven error bound, and
// the exact fraction by binary splitting wherever the bound leaves a question open. What the test asks
// of S_n is always a value of the form  D + c1 S_n1 + c2 S_n2  (D an exact dyadic): its sign, or the
// double nearest to it.
#pragma once

#include "reference_arithmetic.hpp"

#include <gmpxx.h>
#include <mpfr.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace reference {

class exact_series {
public:
    static constexpr long fraction_bits = 1088;

    // S_n in units of 2^-fraction_bits, each term truncated toward zero: within n units of the truth.
    const mpz_class& fixed(int n)
    {
        const mpz_class one = mpz_class(1) << fraction_bits;
        while (static_cast<int>(fixed_.size()) <= n) {
            const unsigned long k = fixed_.size();
            mpz_class t;
            mpz_tdiv_q_ui(t.get_mpz_t(), one.get_mpz_t(), k);
            if (k % 2 == 0) t = -t;
            fixed_.push_back(fixed_.back() + t);
        }
        return fixed_[static_cast<std::size_t>(n)];
    }

    // S_n exactly.
    const mpq_class& rational(int n)
    {
        auto it = rational_.find(n);
        if (it != rational_.end()) return it->second;
        mpz_class p = 0, q = 1;
        if (n > 0) split(1, n + 1, p, q);
        mpq_class s(p, q);
        s.canonicalize();
        return rational_.emplace(n, std::move(s)).first->second;
    }

private:
    // sum over k in [a, b) of (-1)^(k-1) / k as p / q.
    static void split(long a, long b, mpz_class& p, mpz_class& q)
    {
        if (b - a == 1) {
            p = a % 2 == 1 ? 1 : -1;
            q = a;
            return;
        }
        const long middle = a + (b - a) / 2;
        mpz_class p2, q2;
        split(a, middle, p, q);
        split(middle, b, p2, q2);
        p = p * q2 + p2 * q;
        q *= q2;
    }

    std::vector<mpz_class> fixed_{mpz_class(0)};
    std::map<int, mpq_class> rational_;
};

// D + sum of c S_n over the terms.
struct linear {
    dyadic d;
    std::vector<std::pair<int, int>> terms;  // (n, c)
};

inline mpq_class to_rational(const dyadic& d)
{
    mpq_class r(d.m);
    if (d.e >= 0)
        mpq_mul_2exp(r.get_mpq_t(), r.get_mpq_t(), static_cast<mp_bitcnt_t>(d.e));
    else
        mpq_div_2exp(r.get_mpq_t(), r.get_mpq_t(), static_cast<mp_bitcnt_t>(-d.e));
    return r;
}

// The value of v in fixed point, and a bound on its error in units.
inline std::pair<mpz_class, mpz_class> approximate(exact_series& s, const linear& v)
{
    mpz_class x = 0, error = 0;
    const long shift = v.d.e + exact_series::fraction_bits;
    if (shift >= 0) {
        x = v.d.m << static_cast<mp_bitcnt_t>(shift);
    } else {
        mpz_fdiv_q_2exp(x.get_mpz_t(), v.d.m.get_mpz_t(), static_cast<mp_bitcnt_t>(-shift));
        error = 1;
    }
    for (const auto& [n, c] : v.terms) {
        x += c * s.fixed(n);
        error += std::abs(c) * (n + 1);
    }
    return {x, error};
}

inline mpq_class exactly(exact_series& s, const linear& v)
{
    mpq_class x = to_rational(v.d);
    for (const auto& [n, c] : v.terms) x += c * s.rational(n);
    return x;
}

// The sign of v (finite D), decided exactly.
inline int sign_of(exact_series& s, const linear& v)
{
    const auto [x, error] = approximate(s, v);
    if (abs(x) > error) return sgn(x);
    return sgn(exactly(s, v));
}

// v rounded to the nearest double.
inline double nearest_double(exact_series& s, const linear& v)
{
    if (!v.d.is_finite()) return to_double(v.d);
    const auto [x, error] = approximate(s, v);
    const double low = to_double(normalized(x - error, -exact_series::fraction_bits));
    const double high = to_double(normalized(x + error, -exact_series::fraction_bits));
    if (low == high) return low;
    mpfr_t r;
    mpfr_init2(r, 53);
    mpfr_set_q(r, exactly(s, v).get_mpq_t(), MPFR_RNDN);  // the double's range: no read-out rounds again
    const double d = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clear(r);
    return d;
}

inline linear operator-(linear v)
{
    v.d = negated(v.d);
    for (auto& t : v.terms) t.second = -t.second;
    return v;
}

inline linear operator+(linear a, const linear& b)
{
    a.d = exact_sum(a.d, b.d);
    a.terms.insert(a.terms.end(), b.terms.begin(), b.terms.end());
    return a;
}

inline linear operator-(const linear& a, const linear& b) { return a + (-b); }

inline linear constant(const dyadic& d) { return {d, {}}; }
inline linear constant(double v) { return {from_double(v), {}}; }
inline linear partial_sum(int n) { return {{}, {{n, 1}}}; }

// |a| <=> |b|: -1, 0, 1.
inline int compare_magnitudes(exact_series& s, const linear& a, const linear& b)
{
    const int sa = sign_of(s, a), sb = sign_of(s, b);
    const linear pa = sa < 0 ? -a : a, pb = sb < 0 ? -b : b;
    return sign_of(s, pa - pb);
}

// The tolerance test of v's value: |v| <= tolerance.
inline bool within(exact_series& s, const linear& v, double tolerance)
{
    return compare_magnitudes(s, v, constant(tolerance)) <= 0;
}

}  // namespace reference
