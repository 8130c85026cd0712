// The differential test's partial sums, one class per way of summing: the hardware loops written out
// in float, double and long double (each quotient and sum one operation of the type), and the emulated
// formats through the exact arithmetic of reference_arithmetic.hpp. Each adds term n (n from 1) as the series has it:
// the sign and n converted, one division, the quotient added to the sum.
#pragma once

#include "reference_arithmetic.hpp"

#include <cmath>
#include <cstring>
#include <memory>

namespace reference {

class sums {
public:
    virtual ~sums() = default;
    // Adds term n; whether any word of the sum changed.
    virtual bool add_term(int n) = 0;
    // The number the sum stands for.
    virtual dyadic value() const = 0;
    // The strategy's own tolerance test.
    virtual bool is_hit(double target, double tolerance) const = 0;
    // |x - target| of one of its values x as its test takes it, rounded to double.
    virtual double distance(const dyadic& x, double target) const = 0;
    // Whether every term from k on is zero (n converted to infinity).
    virtual bool terms_zero_from(int /*k*/) const { return false; }
    // Significand bits of the sum and the least exponent of its normal numbers (for ulps).
    virtual int precision() const = 0;
    virtual long least_exponent() const = 0;
};

// Bit for bit, padding aside: what "the sum did not change" means for a hardware word.
template <class T>
bool same_bits(T a, T b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

inline double sign_of_term(int n) { return n % 2 == 1 ? 1.0 : -1.0; }

// The test of lab1: the distance taken in double (a float widened exactly), <= the tolerance.
inline bool double_test(double x, double target, double tolerance) { return std::fabs(x - target) <= tolerance; }

template <class T>
class hardware_sum : public sums {
public:
    bool add_term(int n) override
    {
        const T before = x_;
        x_ = static_cast<T>(sign_of_term(n)) / static_cast<T>(n) + x_;
        return !same_bits(before, x_);
    }
    dyadic value() const override { return from_long_double(static_cast<long double>(x_)); }
    bool is_hit(double target, double tolerance) const override
    {
        if constexpr (sizeof(T) > sizeof(double)) {
            return std::fabs(x_ - static_cast<T>(target)) <= static_cast<T>(tolerance);
        } else {
            return double_test(static_cast<double>(x_), target, tolerance);
        }
    }
    double distance(const dyadic& x, double target) const override
    {
        const auto v = static_cast<T>(to_long_double(x));  // exact: one of its values
        if constexpr (sizeof(T) > sizeof(double)) {
            return static_cast<double>(std::fabs(v - static_cast<T>(target)));
        } else {
            return std::fabs(static_cast<double>(v) - target);
        }
    }
    int precision() const override { return std::numeric_limits<T>::digits; }
    long least_exponent() const override { return std::numeric_limits<T>::min_exponent - 1; }

private:
    T x_ = 0;
};

// The binary32 sum of binary64 quotients: the quotient and the addition in double, only the sum to float.
class double_quotient_float : public sums {
public:
    bool add_term(int n) override
    {
        const float before = x_;
        x_ = static_cast<float>(sign_of_term(n) / static_cast<double>(n) + static_cast<double>(x_));
        return !same_bits(before, x_);
    }
    dyadic value() const override { return from_long_double(static_cast<long double>(x_)); }
    bool is_hit(double target, double tolerance) const override
    {
        return double_test(static_cast<double>(x_), target, tolerance);
    }
    double distance(const dyadic& x, double target) const override
    {
        return std::fabs(static_cast<double>(to_long_double(x)) - target);
    }
    int precision() const override { return 24; }
    long least_exponent() const override { return -126; }

private:
    float x_ = 0;
};

// Neumaier's compensated binary32 sum: c gathers what each addition rounds away; the value is s + c.
class compensated_float : public sums {
public:
    bool add_term(int n) override
    {
        const float s = s_, c = c_;
        const float t = static_cast<float>(sign_of_term(n)) / static_cast<float>(n);
        const float u = s_ + t;
        c_ += std::fabs(s_) >= std::fabs(t) ? (s_ - u) + t : (t - u) + s_;
        s_ = u;
        return !same_bits(s, s_) || !same_bits(c, c_);
    }
    dyadic value() const override { return from_long_double(static_cast<long double>(s_ + c_)); }
    bool is_hit(double target, double tolerance) const override
    {
        return double_test(static_cast<double>(s_ + c_), target, tolerance);
    }
    double distance(const dyadic& x, double target) const override
    {
        return std::fabs(static_cast<double>(to_long_double(x)) - target);
    }
    int precision() const override { return 24; }
    long least_exponent() const override { return -126; }

private:
    float s_ = 0, c_ = 0;
};

enum class accumulation { plain, compensated, double_quotient };

// A sum in an emulated format: every conversion, quotient and sum rounded once in the format and mode;
// compensated as above; or lab1's binary64 term added in binary64, that sum rounded to the format.
class emulated_sum : public sums {
public:
    emulated_sum(const format& f, mode r, accumulation a) : f_(f), r_(r), a_(a) {}

    bool add_term(int n) override
    {
        const dyadic x = x_, c = c_;
        if (a_ == accumulation::double_quotient) {
            const dyadic t = from_double(sign_of_term(n) / static_cast<double>(n));
            x_ = round_to(add(x_, t, binary64, mode::nearest), f_, r_);
            return !(x == x_);
        }
        const dyadic t = term(n);
        const dyadic u = add(t, x_, f_, r_);
        if (a_ == accumulation::compensated) {
            const bool sum_larger = compare_magnitudes(finite_or_zero(x_), finite_or_zero(t)) >= 0 || !x_.is_finite();
            const dyadic lost =
                sum_larger ? add(subtract(x_, u, f_, r_), t, f_, r_) : add(subtract(t, u, f_, r_), x_, f_, r_);
            c_ = add(c_, lost, f_, r_);
            value_ = add(u, c_, f_, r_);
        }
        x_ = u;
        return !(x == x_) || !(c == c_);
    }
    dyadic value() const override { return a_ == accumulation::compensated ? value_ : x_; }
    bool is_hit(double target, double tolerance) const override { return exactly_within(value(), target, tolerance); }
    double distance(const dyadic& x, double target) const override
    {
        const dyadic d = exact_sum(x, negated(from_double(target)));
        return std::fabs(to_double(d));
    }
    bool terms_zero_from(int k) const override
    {
        return a_ != accumulation::double_quotient && round_to(from_integer(k), f_, r_).kind == dyadic::infinite;
    }
    int precision() const override { return f_.p; }
    long least_exponent() const override { return f_.bounded ? f_.emin : -(1L << 40); }

private:
    static dyadic finite_or_zero(const dyadic& d) { return d.is_finite() ? d : dyadic{}; }
    dyadic term(int n) const { return reciprocal(n % 2 == 1 ? 1 : -1, round_to(from_integer(n), f_, r_), f_, r_); }

    format f_;
    mode r_;
    accumulation a_;
    dyadic x_, c_, value_;
};

}  // namespace reference
