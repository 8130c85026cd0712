#include "exact.hpp"

namespace explore {

namespace {

// S_n - v as an unreduced fraction p / q with q > 0.
void subtract(const exact_sum& s, const dyadic& v, mpz_class& p, mpz_class& q)
{
    if (v.exponent >= 0) {
        p = v.mantissa;
        p <<= static_cast<unsigned long>(v.exponent);
        p *= s.denominator;
        p = s.numerator - p;
        q = s.denominator;
    } else {
        const auto shift = static_cast<unsigned long>(-v.exponent);
        q = s.denominator;
        q <<= shift;
        p = s.numerator;
        p <<= shift;
        mpz_submul(p.get_mpz_t(), v.mantissa.get_mpz_t(), s.denominator.get_mpz_t());
    }
}

// p / q rounded toward zero; the fraction need not be reduced.
double to_double(mpz_class& p, mpz_class& q)
{
    mpq_t r;
    mpq_init(r);
    mpz_swap(mpq_numref(r), p.get_mpz_t());
    mpz_swap(mpq_denref(r), q.get_mpz_t());
    const double d = mpq_get_d(r);
    mpz_swap(mpq_numref(r), p.get_mpz_t());
    mpz_swap(mpq_denref(r), q.get_mpz_t());
    mpq_clear(r);
    return d;
}

// lcm(1..n) / lcm(1..n-1): the prime p when n is a power of p, else 1. Trial division is cheaper
// here than a gcd with the 16000-bit denominator.
unsigned long lcm_growth(unsigned long n)
{
    if (n < 2) return 1;
    unsigned long p = n % 2 == 0 ? 2 : 3;
    while (p * p <= n && n % p != 0) p += 2;
    if (p * p > n) return n;  // n is prime
    while (n % p == 0) n /= p;
    return n == 1 ? p : 1;
}

}  // namespace

void add_term(exact_sum& s, int& n)
{
    ++n;
    const auto k = static_cast<unsigned long>(n);
    if (const unsigned long p = lcm_growth(k); p != 1) {
        s.numerator *= p;
        s.denominator *= p;
    }
    mpz_divexact_ui(s.share.get_mpz_t(), s.denominator.get_mpz_t(), k);
    if (term_sign(n) > 0)
        s.numerator += s.share;
    else
        s.numerator -= s.share;
}

double difference(const exact_sum& s, const dyadic& v)
{
    mpz_class p, q;
    subtract(s, v, p, q);
    return to_double(p, q);
}

double number(const exact_sum& s) { return difference(s, dyadic{}); }

namespace {

// S_n to within a relative 2^-50, from the leading bits of numerator and denominator alone.
double approximate(const exact_sum& s)
{
    if (sgn(s.numerator) == 0) return 0.0;
    long en = 0;
    long ed = 0;
    const double mn = mpz_get_d_2exp(&en, s.numerator.get_mpz_t());  // truncated: relative error < 2^-52
    const double md = mpz_get_d_2exp(&ed, s.denominator.get_mpz_t());
    return std::ldexp(mn / md, static_cast<int>(en - ed));
}

bool is_hit_exactly(const exact_sum& s, double target, double tolerance)
{
    mpz_class p, q;
    subtract(s, exact_value(target), p, q);
    const dyadic t = exact_value(tolerance);
    // |p| / q <= t.mantissa * 2^t.exponent, cleared of the fraction and of the power of two.
    mpz_class bound = t.mantissa * q;
    p = abs(p);
    if (t.exponent >= 0)
        bound <<= static_cast<unsigned long>(t.exponent);
    else
        p <<= static_cast<unsigned long>(-t.exponent);
    return p <= bound;
}

}  // namespace

bool is_hit(const exact_sum& s, double target, double tolerance)
{
    // The leading bits decide all but the sums whose distance is within a hair of the tolerance: the
    // slack covers the approximation (2^-50 relative) and the two roundings below many times over.
    const double approx = approximate(s);
    const double d = std::fabs(approx - target);
    const double slack = 0x1p-44 * (std::fabs(approx) + std::fabs(target));
    if (d + slack < tolerance) return true;
    if (d - slack > tolerance) return false;
    return is_hit_exactly(s, target, tolerance);
}

}  // namespace explore
