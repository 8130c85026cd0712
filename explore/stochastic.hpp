// Stochastic rounding: each division and addition of the partial-sum rule goes to one of the two
// neighbours of its exact result, the nearer one the more likely, in proportion to closeness.
#pragma once

#include "strategies.hpp"

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

namespace explore {

// The random bits of one run: xoshiro256** (Blackman and Vigna), a generator without a branch, its
// state seeded by splitmix64 from a hash of (seed, strategy, run). Both are defined here bit for bit,
// so run i of a strategy draws the same bits with any compiler, library, thread count or split.
class run_stream {
public:
    run_stream() : run_stream(0, 0, 0) {}
    // The stream of run `run` of the strategy with key `strategy` (strategy_key) under `seed`.
    run_stream(std::uint64_t seed, std::uint64_t strategy, std::uint64_t run)
    {
        std::uint64_t z = mix(mix(mix(seed) ^ strategy) ^ run);
        for (auto& word : state_) word = splitmix(z);  // never all zero: mix is a bijection
    }

    std::uint64_t next64()
    {
        const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = std::rotl(state_[3], 45);
        return result;
    }

    // The low half of a 64-bit draw, then its high half.
    std::uint32_t next32()
    {
        if (spare_) {
            spare_ = false;
            return static_cast<std::uint32_t>(buffer_ >> 32);
        }
        buffer_ = next64();
        spare_ = true;
        return static_cast<std::uint32_t>(buffer_);
    }

private:
    // splitmix64's output function: a bijection of 64-bit words that scatters every input bit.
    static std::uint64_t mix(std::uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    static std::uint64_t splitmix(std::uint64_t& z) { return mix(z += 0x9e3779b97f4a7c15); }

    std::uint64_t state_[4];
    std::uint64_t buffer_ = 0;
    bool spare_ = false;
};

// The key of a strategy's streams: FNV-1a of its name, so adding or reordering strategies (or formats)
// leaves every other strategy's runs as they were.
constexpr std::uint64_t strategy_key(std::string_view name)
{
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return h;
}

// How a rounding chooses between the two neighbours of an inexact result: away(distance, gap) says
// whether it goes to the farther one, distance being |v - nearest| in [0, gap / 2] and gap the
// distance between the two neighbours (at distance 0, v is exact and the answer is ignored). The format finds the
// neighbours; the choice knows nothing of it.
template <class C>
concept rounding_choice = requires(C& c, double distance, double gap)
{
    {
        c.away(distance, gap)
        } -> std::same_as<bool>;
};

// 2^32 / gap for a power of two gap >= 2^-991, by its exponent field: no division.
inline double scale_by_inverse(double gap)
{
    return std::bit_cast<double>(0x81e0000000000000 - std::bit_cast<std::uint64_t>(gap));
}

// Stochastic rounding proper: away with probability distance / gap. The scaled distance t = 2^32
// distance / gap (exact) is compared with 32 random bits u: u < floor(t) goes away, u > floor(t)
// stays, and only u = floor(t) with t fractional takes 53 more bits for the fraction. So nearly every
// decision costs half a 64-bit draw and no branch on random bits, and the probability is the exact
// quotient's to 2^-85.
template <class Draws = run_stream>
struct stochastic_choice {
    Draws draws;
    bool away(double distance, double gap)
    {
        if (gap < 0x1p-991) [[unlikely]]  // subnormal binary64: the exponent field does not scale
            return static_cast<double>(draws.next64() >> 11) * 0x1p-53 * gap < distance;
        const double t = distance * scale_by_inverse(gap);  // in [0, 2^31]
        const auto whole = static_cast<std::uint32_t>(t);
        const std::uint32_t u = draws.next32();
        if ((u == whole) & (t != static_cast<double>(whole))) [[unlikely]]
            return static_cast<double>(draws.next64() >> 11) * 0x1p-53 < t - static_cast<double>(whole);
        return u < whole;
    }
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
    return std::bit_cast<T>(static_cast<bits>(b + (static_cast<bits>((x > 0) == up) << 1) - 1));
}

// a when `first`, else b, by a mask on their bits: the compiler cannot turn it into a branch.
template <std::floating_point T>
T select(bool first, T a, T b)
{
    using bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const bits mask = static_cast<bits>(0) - static_cast<bits>(first);
    const bits x = std::bit_cast<bits>(a);
    const bits y = std::bit_cast<bits>(b);
    return std::bit_cast<T>(static_cast<bits>(y ^ ((x ^ y) & mask)));
}

// Rounds v = hi + lo to T: to the neighbour nearest v, or to the one on v's other side when the
// choice says so. An exactly representable v is never moved; a choice that never moves rounds to
// nearest, ties to even.
template <std::floating_point T, rounding_choice Choice>
T round_stochastically(unrounded v, Choice& choice)
{
    const T nearest = static_cast<T>(v.hi);  // for a float: also a neighbour of v, as no float lies between v.hi and v
    const double d = (v.hi - static_cast<double>(nearest)) + v.lo;  // v - nearest; the subtraction is exact
    // An exact v (d = 0) is masked out rather than returned early: exact results come irregularly, and
    // a branch on them would be mispredicted.
    const T other = step(nearest, d > 0);
    const double gap = std::fabs(static_cast<double>(other) - static_cast<double>(nearest));
    return select(choice.away(std::fabs(d), gap) & (d != 0), other, nearest);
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

// What the stochastic sums of one thread share: the rounding choice (with the current run's draws) and
// the exact quotients of the terms.
template <class Choice>
struct stochastic_context {
    Choice choice;
    term_quotients<float> float_terms;
    term_quotients<double> double_terms;
};

// A sum in S of terms divided in Q, every division and addition rounded stochastically: the program's
// rules when Q is S, the double-quotient strategy for a float sum of double quotients.
template <class Choice, std::floating_point S, std::floating_point Q = S>
struct stochastic_sum {
    S x = 0;
    stochastic_context<Choice>* context;
};

// Neumaier's compensated float sum, every operation rounded stochastically.
template <class Choice>
struct stochastic_compensated_float {
    float sum = 0.0f;
    float c = 0.0f;
    stochastic_context<Choice>* context;
};

namespace stochastic {
// a + b rounded stochastically to T; the operands, float or double, widen exactly.
template <std::floating_point T, std::floating_point A, std::floating_point B, class Choice>
T add(A a, B b, Choice& u)
{
    return round_stochastically<T>(exact_sum_of(static_cast<double>(a), static_cast<double>(b)), u);
}
// Term n with the program's operands: the sign and n converted to T, one division rounded to T.
template <std::floating_point T, class Choice>
T term(int n, stochastic_context<Choice>& c)
{
    if constexpr (std::is_same_v<T, float>)
        return round_stochastically<T>(c.float_terms(n), c.choice);
    else
        return round_stochastically<T>(c.double_terms(n), c.choice);
}
}  // namespace stochastic

template <class Choice, std::floating_point S, std::floating_point Q>
void add_term(stochastic_sum<Choice, S, Q>& s, int& n)
{
    ++n;
    const Q t = stochastic::term<Q>(n, *s.context);
    s.x = stochastic::add<S>(t, s.x, s.context->choice);  // the exact sum, rounded once to S
}

template <class Choice>
void add_term(stochastic_compensated_float<Choice>& s, int& n)
{
    ++n;
    Choice& u = s.context->choice;
    const float t = stochastic::term<float>(n, *s.context);
    const float sum = stochastic::add<float>(s.sum, t, u);
    const float lost = std::fabs(s.sum) >= std::fabs(t)
                           ? stochastic::add<float>(stochastic::add<float>(s.sum, -sum, u), t, u)
                           : stochastic::add<float>(stochastic::add<float>(t, -sum, u), s.sum, u);
    s.c = stochastic::add<float>(s.c, lost, u);
    s.sum = sum;
}

template <class Choice, std::floating_point S, std::floating_point Q>
S number(const stochastic_sum<Choice, S, Q>& s)
{
    return s.x;
}
// Read out to nearest, as in the round-to-nearest strategy: reading a sum must not draw at random.
template <class Choice>
float number(const stochastic_compensated_float<Choice>& s)
{
    return s.sum + s.c;
}

// Calls f(info, stochastic zero, round-to-nearest zero) for each binary32 and binary64 strategy.
template <class Choice, class F>
void for_each_stochastic_strategy(stochastic_context<Choice>& u, F&& f)
{
    f(float_strategy, stochastic_sum<Choice, float>{0.0f, &u}, 0.0f);
    f(double_strategy, stochastic_sum<Choice, double>{0.0, &u}, 0.0);
    f(double_quotient_strategy, stochastic_sum<Choice, float, double>{0.0f, &u}, double_quotient_float{});
    f(compensated_strategy, stochastic_compensated_float<Choice>{0.0f, 0.0f, &u}, compensated_float{});
}

}  // namespace explore
