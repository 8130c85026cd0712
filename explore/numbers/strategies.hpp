// The ways of accumulating the series that the explorer sets side by side.
#pragma once

#include "arithmetic.hpp"
#include "exact.hpp"
#include "series.hpp"
#include "stall.hpp"

#include <cfloat>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

namespace explore {

// Binary32 terms, but the quotient formed in double and only the sum rounded to float.
struct double_quotient_float {
    float x = 0.0f;
};

inline void add_term(double_quotient_float& s, int& n)
{
    ++n;
    s.x = static_cast<float>(term<double>(n) + static_cast<double>(s.x));
}

// The program's binary32 terms, summed in binary32 with Neumaier's compensation: c gathers what each
// addition rounded away, and the value is sum + c.
struct compensated_float {
    float sum = 0.0f;
    float c = 0.0f;
};

inline void add_term(compensated_float& s, int& n)
{
    ++n;
    const float t = term<float>(n);
    const float u = s.sum + t;
    if (std::fabs(s.sum) >= std::fabs(t))
        s.c += (s.sum - u) + t;
    else
        s.c += (t - u) + s.sum;
    s.sum = u;
}

// The floating-point number a sum stands for, in the sum's own type (S_n to double for the exact sum).
template <std::floating_point T>
T number(T x)
{
    return x;
}
inline float number(const double_quotient_float& s) { return s.x; }
inline float number(const compensated_float& s) { return s.sum + s.c; }

// The program's tolerance test, applied to the number a rounded sum stands for.
template <class Sum>
requires(!std::floating_point<Sum>) && requires(const Sum& s) { number(s); }
bool is_hit(const Sum& s, double target, double tolerance) { return is_hit(number(s), target, tolerance); }

// What the stall proof needs of the float sums with a double quotient or a compensation.
constexpr arithmetic arithmetic_of(const double_quotient_float&)
{
    return {arithmetic_of_type<float>().format, rounding::nearest, accumulation::double_quotient};
}
constexpr arithmetic arithmetic_of(const compensated_float&)
{
    return {arithmetic_of_type<float>().format, rounding::nearest, accumulation::compensated};
}
inline words_of<double> words(const double_quotient_float& s)
{
    return {std::isfinite(s.x), static_cast<double>(s.x), std::nullopt};
}
inline words_of<double> words(const compensated_float& s)
{
    return {std::isfinite(s.sum), static_cast<double>(s.sum), static_cast<double>(s.c)};
}
inline bool same_state(const double_quotient_float& a, const double_quotient_float& b) { return same_value(a.x, b.x); }
inline bool same_state(const compensated_float& a, const compensated_float& b)
{
    return same_value(a.sum, b.sum) && same_value(a.c, b.c);
}

// Whether the sum after n terms provably stays what it is for every later n: the proof of the
// emulated arithmetics (see proven_still), so a strategy and its emulated twin stop at the same n.
template <std::floating_point T>
bool stands_still(T x, int n)
{
    return proven_still(x, n);
}
inline bool stands_still(const double_quotient_float& s, int n)
{
    static constexpr quick_stall_test quick = quick_stall_test_of(arithmetic_of(double_quotient_float{}));
    return proven_still(s, n, quick);
}
inline bool stands_still(const compensated_float& s, int n)
{
    static constexpr quick_stall_test quick = quick_stall_test_of(arithmetic_of(compensated_float{}));
    return proven_still(s, n, quick);
}
// Every term changes S_n.
inline bool stands_still(const exact_sum&, int) { return false; }

// The key of a strategy's random streams: FNV-1a of a name, so adding or reordering strategies (or
// formats) leaves every other strategy's runs as they were.
constexpr std::uint64_t strategy_key(std::string_view name)
{
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return h;
}

// Which strategy: what selects one (for a plot, a trace, the stochastic runs), whatever it is called.
enum class strategy_id { float_sum, double_sum, double_quotient, long_double, compensated, exact };

// A strategy's descriptor.
struct strategy_info {
    strategy_id id;
    const char* name;          // in the tables, and the strategy's key in CSV files
    int digits;                // significand bits of the sum, 0 for the exact one
    std::uint64_t stream_key;  // of its random streams; its own value, so a name can change and the runs not
};

inline constexpr strategy_info float_strategy{strategy_id::float_sum, "float", FLT_MANT_DIG, strategy_key("float")};
inline constexpr strategy_info double_strategy{strategy_id::double_sum, "double", DBL_MANT_DIG, strategy_key("double")};
inline constexpr strategy_info double_quotient_strategy{strategy_id::double_quotient, "float (double quotient)",
                                                        FLT_MANT_DIG, strategy_key("float (double quotient)")};
inline constexpr strategy_info long_double_strategy{strategy_id::long_double, "long double", LDBL_MANT_DIG,
                                                    strategy_key("long double")};
inline constexpr strategy_info compensated_strategy{strategy_id::compensated, "float (compensated)", FLT_MANT_DIG,
                                                    strategy_key("float (compensated)")};
inline constexpr strategy_info exact_strategy{strategy_id::exact, "exact", 0, strategy_key("exact")};

// Calls f(info, zero) for every strategy, zero being its empty sum, in the order of the summary.
template <class F>
void for_each_strategy(F&& f)
{
    f(float_strategy, 0.0f);
    f(double_strategy, 0.0);
    f(double_quotient_strategy, double_quotient_float{});
    f(long_double_strategy, 0.0L);
    f(compensated_strategy, compensated_float{});
    f(exact_strategy, exact_sum{});
}

}  // namespace explore
