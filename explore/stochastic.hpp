// Stochastic rounding: each division and addition of the partial-sum rule goes to one of the two
// neighbours of its exact result, the nearer one the more likely, in proportion to closeness.
#pragma once

#include "strategies.hpp"

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace explore {

// A uniform number in [0, 1) from the top 53 bits of the engine's raw output. The engine's output is
// fixed by the standard; the std::uniform_*_distribution results differ between standard libraries.
struct uniform_source {
    std::mt19937_64 engine;
    double operator()() { return static_cast<double>(engine() >> 11) * 0x1p-53; }
};

// The exact result of an operation on doubles as hi + lo, hi its round-to-nearest value.
struct unrounded {
    double hi;
    double lo;
};

// a + b exactly (TwoSum, without a branch on the magnitudes).
inline unrounded exact_sum_of(double a, double b)
{
    const double s = a + b;
    const double b_virtual = s - a;
    const double a_virtual = s - b_virtual;
    return {s, (a - a_virtual) + (b - b_virtual)};
}

// a / b as q + r / b: the remainder r = a - q b is exact through one fma, its quotient by b is
// rounded, which moves only the probabilities, never the two candidates or an exact result.
inline unrounded exact_quotient_of(double a, double b)
{
    const double q = a / b;
    const double r = std::fma(-q, b, a);
    return {q, r / b};
}

// The neighbour of a finite x in T on the side of `up` (toward +infinity when true): one step of the
// bit pattern, outward or inward, which is what std::nextafter does at a library call's cost.
template <std::floating_point T>
T step(T x, bool up)
{
    using bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    if (x == 0) return up ? std::numeric_limits<T>::denorm_min() : -std::numeric_limits<T>::denorm_min();
    const bits b = std::bit_cast<bits>(x);
    return std::bit_cast<T>(static_cast<bits>((x > 0) == up ? b + 1 : b - 1));
}

// Rounds v = hi + lo to T: to the neighbour nearest v, or with probability |v - nearest| / gap to
// the neighbour on v's other side. An exactly representable v is never moved. A source that never
// returns less than one half therefore rounds to nearest, ties to even.
template <std::floating_point T, class Source>
T round_stochastically(unrounded v, Source& uniform)
{
    const T closest = static_cast<T>(v.hi);  // for a float: also a neighbour of v, as no float lies between v.hi and v
    const double d = (v.hi - static_cast<double>(closest)) + v.lo;  // v - closest; the subtraction is exact
    if (d == 0) return closest;
    const T other = step(closest, d > 0);
    const double gap = std::fabs(static_cast<double>(other) - static_cast<double>(closest));
    return uniform() * gap < std::fabs(d) ? other : closest;
}

// The exact quotient of term n with the program's operands in T (the sign and n converted to T), kept
// for each n: it is the same in every run, only its rounding is drawn anew. Past `kept` terms it is
// computed each time instead, so that a long walk does not fill the memory.
template <std::floating_point T>
class term_quotients {
public:
    unrounded operator()(int n)
    {
        const auto i = static_cast<std::size_t>(n);
        if (i < quotients_.size()) return quotients_[i];
        if (i >= kept) return compute(n);
        while (quotients_.size() <= i) quotients_.push_back(compute(static_cast<int>(quotients_.size())));
        return quotients_[i];
    }

private:
    static constexpr std::size_t kept = std::size_t{1} << 20;
    static unrounded compute(int n)
    {
        return exact_quotient_of(static_cast<double>(static_cast<T>(term_sign(n))),
                                 static_cast<double>(static_cast<T>(n)));
    }
    std::vector<unrounded> quotients_;
};

// What the stochastic sums share: the source they draw from and the exact quotients of the terms.
template <class Source>
struct stochastic_context {
    Source uniform;
    term_quotients<float> float_terms;
    term_quotients<double> double_terms;
};

// A sum in S of terms divided in Q, every division and addition rounded stochastically: the program's
// rules when Q is S, the double-quotient strategy for a float sum of double quotients.
template <class Source, std::floating_point S, std::floating_point Q = S>
struct stochastic_sum {
    S x = 0;
    stochastic_context<Source>* context;
};

// Neumaier's compensated float sum, every operation rounded stochastically.
template <class Source>
struct stochastic_compensated_float {
    float sum = 0.0f;
    float c = 0.0f;
    stochastic_context<Source>* context;
};

namespace stochastic {
// a + b rounded stochastically to T; the operands, float or double, widen exactly.
template <std::floating_point T, std::floating_point A, std::floating_point B, class Source>
T add(A a, B b, Source& u)
{
    return round_stochastically<T>(exact_sum_of(static_cast<double>(a), static_cast<double>(b)), u);
}
// Term n with the program's operands: the sign and n converted to T, one division rounded to T.
template <std::floating_point T, class Source>
T term(int n, stochastic_context<Source>& c)
{
    if constexpr (std::is_same_v<T, float>)
        return round_stochastically<T>(c.float_terms(n), c.uniform);
    else
        return round_stochastically<T>(c.double_terms(n), c.uniform);
}
}  // namespace stochastic

template <class Source, std::floating_point S, std::floating_point Q>
void add_term(stochastic_sum<Source, S, Q>& s, int& n)
{
    ++n;
    const Q t = stochastic::term<Q>(n, *s.context);
    s.x = stochastic::add<S>(t, s.x, s.context->uniform);  // the exact sum, rounded once to S
}

template <class Source>
void add_term(stochastic_compensated_float<Source>& s, int& n)
{
    ++n;
    Source& u = s.context->uniform;
    const float t = stochastic::term<float>(n, *s.context);
    const float sum = stochastic::add<float>(s.sum, t, u);
    const float lost = std::fabs(s.sum) >= std::fabs(t)
                           ? stochastic::add<float>(stochastic::add<float>(s.sum, -sum, u), t, u)
                           : stochastic::add<float>(stochastic::add<float>(t, -sum, u), s.sum, u);
    s.c = stochastic::add<float>(s.c, lost, u);
    s.sum = sum;
}

template <class Source, std::floating_point S, std::floating_point Q>
S number(const stochastic_sum<Source, S, Q>& s)
{
    return s.x;
}
// Read out to nearest, as in the round-to-nearest strategy: reading a sum must not draw at random.
template <class Source>
float number(const stochastic_compensated_float<Source>& s)
{
    return s.sum + s.c;
}

// Calls f(info, stochastic zero, round-to-nearest zero) for each binary32 and binary64 strategy.
template <class Source, class F>
void for_each_stochastic_strategy(stochastic_context<Source>& u, F&& f)
{
    f(float_strategy, stochastic_sum<Source, float>{0.0f, &u}, 0.0f);
    f(double_strategy, stochastic_sum<Source, double>{0.0, &u}, 0.0);
    f(double_quotient_strategy, stochastic_sum<Source, float, double>{0.0f, &u}, double_quotient_float{});
    f(compensated_strategy, stochastic_compensated_float<Source>{0.0f, 0.0f, &u}, compensated_float{});
}

}  // namespace explore
