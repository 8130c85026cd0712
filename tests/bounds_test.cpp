// The error bounds against the true errors and against a reference of this test's own.
#include "bounds.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace explore;

// Whether bound >= |x - S_n| exactly: on the fixed-point sum where it is clear by far more than its
// error, else on S_n as an exact fraction.
bool covers(double bound, const exact_sum& s, long double x, int n)
{
    if (std::isinf(bound)) return true;
    if (!std::isfinite(x)) return false;  // a sum past a long double's range errs by more than any finite bound
    const auto high = static_cast<double>(x);
    const auto low = static_cast<double>(x - static_cast<long double>(high));
    const double approximate = std::fabs(low - approximate_difference(s, high));
    if (approximate + 0x1p-90 <= bound) return true;
    const fraction f = exact_partial_sum(n);
    mpq_class error = mpq_class(f.p, f.q) - mpq_class(static_cast<double>(high)) - mpq_class(low);
    return abs(error) <= mpq_class(bound);
}

// Drives the observers of `sums` over every n = 0 .. last, without the walk's stopping rules, in
// lockstep beside one exact S_n, and returns for each sum the first n at which a deterministic bound is
// below the true error (0 where none is).
template <class Sum>
std::vector<int> first_uncovered(std::vector<Sum> sums, const std::vector<bound_rules>& rules, int last)
{
    bound_request r;
    r.run.target = 10;  // no hits: the bounds alone are watched
    std::vector<bounds_watch> watches;
    watches.reserve(sums.size());
    for (const bound_rules& rule : rules) watches.emplace_back("checked", rule, r, nullptr, bounds_watch::scope::hits);
    std::vector<int> found(sums.size(), 0);
    exact_sum exact;
    for (int n = 0; n <= last;) {
        const approximate_sum near = approximate(exact);
        for (std::size_t i = 0; i < sums.size(); ++i) {
            if (found[i] != 0) continue;
            const auto value = static_cast<long double>(number(sums[i]));
            watches[i].see({n, value, exact, near, false, approximate_shift(near, value), false, 0, true});
            for (const bound_kind k : {bound_kind::running, bound_kind::a_priori}) {
                const auto b = watches[i].current(k);
                if (b && !covers(*b, exact, value, n)) found[i] = n;
            }
            int m = n;
            explore::add_term(sums[i], m);  // the explorer's rule (lab1's series.hpp has one of its own)
        }
        explore::add_term(exact, n);
    }
    return found;
}

// Every strategy of the summary over a million terms: the deterministic bounds hold at every n, as
// computed (each operation rounded up).
TEST(Bounds, DeterministicBoundsNeverBelowTheTrueError)
{
    for_each_strategy([&](const strategy_info& info, auto zero) {
        if constexpr (!std::is_same_v<decltype(zero), exact_sum>) {
            const int found = first_uncovered(std::vector{zero}, {bound_rules_of(info.id)}, 1'000'000)[0];
            EXPECT_EQ(found, 0) << info.name << ": below at n = " << found;
        }
    });
}

// Every precision 8..53 of one rounding mode over a million terms, the precisions in lockstep beside
// one exact sum, one test a mode so that they run side by side: their bounds are tightest against the
// error early, where the sums still move, and the sums stall at different n in each precision.
class BoundsOfAMode : public testing::TestWithParam<rounding> {};
TEST_P(BoundsOfAMode, DeterministicBoundsNeverBelowTheTrueError)
{
    std::vector<fast_sum> sums;
    std::vector<bound_rules> rules;
    for (int p = 8; p <= 53; ++p) {
        const arithmetic a{format_of_precision(p), GetParam(), accumulation::plain};
        sums.push_back(fast_sum{a});
        rules.push_back(bound_rules_of(a));
    }
    const std::vector<int> found = first_uncovered(sums, rules, 1'000'000);
    for (std::size_t i = 0; i < sums.size(); ++i)
        EXPECT_EQ(found[i], 0) << display_name(sums[i].rules) << " " << display_name(GetParam())
                               << ": below at n = " << found[i];
}
INSTANTIATE_TEST_SUITE_P(EveryMode, BoundsOfAMode, testing::ValuesIn(all_roundings),
                         [](const testing::TestParamInfo<rounding>& mode) {
                             std::string name(display_name(mode.param));
                             std::erase(name, '-');
                             return name;
                         });

// Beyond 8..53 in every mode, over 10^5 terms: 2 to 7 bits (the sums stall within a few terms), 54 to 64
// (through MPFR), binary16 (its terms subnormal past n = 16384, and n past its largest finite value,
// 65504) and bfloat16: the deterministic bounds hold at every n there too.
TEST(Bounds, FewBitsManyBitsAndHalfFormatsNeverBelowTheTrueError)
{
    std::vector<number_format> formats{*format_named("binary16"), *format_named("bfloat16")};
    for (int p = 2; p <= 64; ++p)
        if (p < 8 || p > 53) formats.push_back(format_of_precision(p));
    for (const number_format& f : formats)
        for (const rounding mode : all_roundings) {
            const arithmetic a{f, mode, accumulation::plain};
            const int found = with_empty_sum(
                a, [&](auto zero) { return first_uncovered(std::vector{zero}, {bound_rules_of(a)}, 100'000)[0]; });
            EXPECT_EQ(found, 0) << display_name(a) << " " << display_name(mode) << ": below at n = " << found;
        }
}

// Drives a binary32 sum's observer over n = 0 .. 6 with x_n = target + gap(n) (S_n exact), keeping the
// rows when `rows` is given, and returns its figures.
strategy_bounds watched(const bound_request& r, const std::function<double(int)>& gap, const bound_row_sink* rows)
{
    bounds_watch watch("binary32", bound_rules_of(strategy_id::float_sum), r, rows);
    exact_sum exact;
    for (int n = 0; n <= 6;) {
        const long double x = static_cast<long double>(r.run.target) + static_cast<long double>(gap(n));
        const approximate_sum near = approximate(exact);
        watch.see({n, x, exact, near, false, approximate_shift(near, x), false, 0, false});
        explore::add_term(exact, n);
    }
    return watch.result({});
}

// Up to n = 23 every m = n - 1 is a point of gamma~'s grid, where the a priori probabilistic bound is
// judged at gamma~(m) itself: it is the bound of that sum, not of the one before (at n = 1, of none, a
// read of an empty value that made its verdict vary from run to run). x_5 lies between the bounds of
// n = 4 and 5 short of the tolerance: certified by the first, not by its own; every other sum is a
// clear miss.
TEST(Bounds, ProbabilisticSumJudgedAtItsOwnGammaOnTheGrid)
{
    bound_request r;
    r.run.target = 0.5;
    r.run.tolerance = 0x1p-4;
    constexpr auto k = static_cast<std::size_t>(bound_kind::probabilistic_sum);
    std::vector<double> bound(7, 0);
    const bound_row_sink sink = [&](const std::string&, const bound_row& row) {
        bound[static_cast<std::size_t>(row.n)] = *row.bound[k];
    };
    const auto far_off = [](int) { return 1.0; };
    (void)watched(r, far_off, &sink);
    ASSERT_LT(bound[4], bound[5]);
    const double between = r.run.tolerance - (bound[4] + bound[5]) / 2;
    const auto fifth_between = [&](int n) { return n == 5 ? between : 1.0; };
    const strategy_bounds b = watched(r, fifth_between, nullptr);
    EXPECT_EQ(b.bounds[k].first_certified_hit, std::nullopt);
    EXPECT_EQ(b.bounds[k].decisions, 6);
    EXPECT_EQ(b.bounds[k].undecided, 1);  // n = 5 alone: within the tolerance of x_5 but for its bound
}

// The smallest k with P(X > k) <= 1e-9 for X ~ Binomial(runs, p): the allowance of a count of runs
// that each fail with probability at most p.
int allowance(int runs, double p)
{
    double tail = 1;  // P(X > k - 1)
    for (int k = 0; k <= runs; ++k) {
        tail -= std::exp(std::lgamma(runs + 1.0) - std::lgamma(k + 1.0) - std::lgamma(runs - k + 1.0) +
                         k * std::log(p) + (runs - k) * std::log1p(-p));
        if (tail <= 1e-9) return k;
    }
    return runs;
}

// Under stochastic rounding the bound holds without an independence model: at each of several n, the
// runs above it are as few as the failure probability allows, for a sample of 1000 runs (fixed seed).
TEST(Bounds, StochasticRunsAboveTheBoundWithinTheFailureProbability)
{
    for (const double p : {1e-6, 0.05}) {
        bound_request r;
        r.failure_probability = p;
        const auto shares = stochastic_shares(r, 1000, 42, {2, 10, 100, 1000, 9013, 10005});
        ASSERT_EQ(shares.size(), 2U);
        const int allowed = allowance(1000, p);
        for (const auto& s : shares)
            for (std::size_t i = 0; i < s.at.size(); ++i)
                EXPECT_LE(s.exceeded[i], allowed) << s.strategy << " at n = " << s.at[i] << ", p = " << p;
    }
}

// The shares' runs are shared among threads, each drawn from a stream of its own: the counts are the
// same on one thread and on four, at a failure probability near 1 where some runs do exceed (a run
// counted twice or lost, or draws shared between threads, would show). The progress told on the
// calling thread only grows, never passes its total (every term of every run) and ends on it.
TEST(Bounds, StochasticSharesTheSameOnAnyThreadCount)
{
    bound_request r;
    r.failure_probability = 0.999999;
    const std::vector<int> at{10, 100};
    constexpr int runs = 20000;
    const auto one = stochastic_shares(r, runs, 1, at, 1);
    std::vector<std::pair<long, long>> told;
    const progress_callback progress = [&](long done, long total) { told.emplace_back(done, total); };
    const auto four = stochastic_shares(r, runs, 1, at, 4, progress);
    ASSERT_EQ(one.size(), 2U);
    ASSERT_EQ(four.size(), 2U);
    int exceeded = 0;
    for (std::size_t k = 0; k < one.size(); ++k) {
        EXPECT_EQ(four[k].exceeded, one[k].exceeded) << one[k].strategy;
        for (const int e : one[k].exceeded) exceeded += e;
    }
    EXPECT_GT(exceeded, 0);  // counts that are not all 0
    constexpr long total = 2L * runs * 100;
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), std::pair(total, total));
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].second, total);
        EXPECT_LE(told[i].first, total);
        EXPECT_GE(told[i].first, i > 0 ? told[i - 1].first : 0);
    }
}

// An MPFR number of 256 bits, rounded to nearest: far closer to the bounds' values than the
// explorer's upward steps are.
struct big {
    mpfr_t v;
    big() { mpfr_init2(v, 256), mpfr_set_zero(v, 1); }
    ~big() { mpfr_clear(v); }
    big(const big&) = delete;
    big& operator=(const big&) = delete;
    double get() const { return mpfr_get_d(v, MPFR_RNDN); }
};

// The reference's own figures for a hardware sum under the defaults: x_n by the partial-sum rule (sign
// by parity), the running, a priori and probabilistic bounds of the walk by their formulas, every
// operation in MPFR, and what each certifies up to the run end.
template <class T>
struct reference_walk {
    std::vector<double> running, a_priori, probabilistic;  // at every n
    std::optional<int> first_running_hit;
    int probabilistic_undecided = 0;
    int probabilistic_exceeded = 0;

    reference_walk(int last, double lambda)
    {
        const double u = std::ldexp(1.0, -std::numeric_limits<T>::digits);
        big errors, squares, partials, partial_squares, terms, exact, t, d;
        T x = 0;  // cppcheck-suppress variableScope ; the partial sum, carried from term to term
        running.push_back(0), a_priori.push_back(0), probabilistic.push_back(0);
        for (int k = 1; k <= last; ++k) {
            x = static_cast<T>(k % 2 == 1 ? 1 : -1) / static_cast<T>(k) + x;
            const double e = (k & (k - 1)) == 0 ? 0 : u / k;  // 1/k is exact at a power of two
            mpfr_add_d(errors.v, errors.v, e, MPFR_RNDN);
            mpfr_set_d(t.v, e, MPFR_RNDN), mpfr_sqr(t.v, t.v, MPFR_RNDN),
                mpfr_add(squares.v, squares.v, t.v, MPFR_RNDN);
            mpfr_set_ui(t.v, 1, MPFR_RNDN), mpfr_div_si(t.v, t.v, k, MPFR_RNDN), mpfr_add_d(t.v, t.v, e, MPFR_RNDN);
            mpfr_add(terms.v, terms.v, t.v, MPFR_RNDN);
            mpfr_set_si(t.v, k % 2 == 1 ? 1 : -1, MPFR_RNDN), mpfr_div_si(t.v, t.v, k, MPFR_RNDN);
            mpfr_add(exact.v, exact.v, t.v, MPFR_RNDN);
            if (k >= 2) {
                mpfr_add_d(partials.v, partials.v, std::fabs(static_cast<double>(x)), MPFR_RNDN);
                mpfr_set_d(t.v, static_cast<double>(x), MPFR_RNDN), mpfr_sqr(t.v, t.v, MPFR_RNDN);
                mpfr_add(partial_squares.v, partial_squares.v, t.v, MPFR_RNDN);
            }
            mpfr_mul_d(t.v, partials.v, u, MPFR_RNDN), mpfr_add(t.v, t.v, errors.v, MPFR_RNDN);
            running.push_back(t.get());
            mpfr_mul_d(t.v, terms.v, (k - 1) * u, MPFR_RNDN), mpfr_add(t.v, t.v, errors.v, MPFR_RNDN);
            a_priori.push_back(t.get());
            mpfr_mul_d(t.v, partial_squares.v, u * u, MPFR_RNDN), mpfr_add(t.v, t.v, squares.v, MPFR_RNDN);
            mpfr_sqrt(t.v, t.v, MPFR_RNDN), mpfr_mul_d(t.v, t.v, lambda, MPFR_RNDN);
            probabilistic.push_back(t.get());
            // |x - target| and |x - S_n|.
            mpfr_set_d(d.v, static_cast<double>(x), MPFR_RNDN), mpfr_sub_d(d.v, d.v, 0.693147190546, MPFR_RNDN);
            const double away = std::fabs(mpfr_get_d(d.v, MPFR_RNDN));
            mpfr_set_d(d.v, static_cast<double>(x), MPFR_RNDN), mpfr_sub(d.v, d.v, exact.v, MPFR_RNDN);
            if (std::fabs(mpfr_get_d(d.v, MPFR_RNDN)) > probabilistic.back()) ++probabilistic_exceeded;
            if (!first_running_hit && away + running.back() <= 5e-5) first_running_hit = k;
            const double p = probabilistic.back();
            if (!(away + p <= 5e-5) && !(away - p > 5e-5)) ++probabilistic_undecided;
        }
    }
};

// The emulated formats' stochastic runs round n's conversion stochastically too: from 2^p on fl(n) is
// either neighbour of n, up to 2u from it, not the nearest one, within u. The reference works the
// bound out the test's own way, every per-term quantity found by trying both neighbours (of n, and of
// each quotient) in MPFR at p bits: the martingale steps of the conversion (-d/n, d = fl(n)/n - 1, mean
// zero), of the division and of the addition (2u times |S_k| plus the worst error so far and the worst
// term error), and the conversion's bias d^2 / ((1 + d) n) as a drift. The explorer's bound at p = 8
// and 11, past 2^p, is at least the reference's, and within 4% of it (its constants, 2u relatively,
// are the largest of those the neighbours give). Its envelope, the worst case of every choice, grows
// as (1 + 2u)^n and makes the bound loose past 2^p whatever n's conversion adds.
TEST(Bounds, EmulatedStochasticBoundCoversTheStochasticConversionOfN)
{
    const double lambda = martingale_lambda(default_failure_probability);
    for (const int p : {8, 11}) {
        const double u = std::ldexp(1.0, -p);
        big s, t, q, f, worst_f, d, squares, drift;
        double envelope = 0;
        std::vector<std::pair<int, double>> reference;
        for (int k = 1; k <= 4096; ++k) {
            mpfr_set_si(t.v, k % 2 == 1 ? 1 : -1, MPFR_RNDN), mpfr_div_si(t.v, t.v, k, MPFR_RNDN);
            mpfr_add(s.v, s.v, t.v, MPFR_RNDN);
            double conversion = 0, bias = 0, division = 0, worst_term = 0;
            for (const mpfr_rnd_t way : {MPFR_RNDD, MPFR_RNDU}) {
                mpfr_t n_p;
                mpfr_init2(n_p, p);
                mpfr_set_si(n_p, k, way);
                mpfr_set(f.v, n_p, MPFR_RNDN);
                mpfr_clear(n_p);
                mpfr_div_si(d.v, f.v, k, MPFR_RNDN), mpfr_sub_ui(d.v, d.v, 1, MPFR_RNDN);  // d = fl(n)/n - 1
                const double dd = std::fabs(d.get());
                conversion = std::max(conversion, dd / k);
                bias = std::max(bias, d.get() * d.get() / ((1 + d.get()) * k) * (1 + 1e-12));
                for (const mpfr_rnd_t qway : {MPFR_RNDD, MPFR_RNDU}) {
                    mpfr_t q_p;
                    mpfr_init2(q_p, p);
                    mpfr_si_div(q_p, k % 2 == 1 ? 1 : -1, f.v, qway);
                    mpfr_set(q.v, q_p, MPFR_RNDN);
                    mpfr_clear(q_p);
                    mpfr_si_div(worst_f.v, k % 2 == 1 ? 1 : -1, f.v, MPFR_RNDN);
                    mpfr_sub(worst_f.v, q.v, worst_f.v, MPFR_RNDN);
                    division = std::max(division, std::fabs(worst_f.get()));
                    mpfr_sub(worst_f.v, q.v, t.v, MPFR_RNDN);
                    worst_term = std::max(worst_term, std::fabs(worst_f.get()));
                }
            }
            mpfr_add_d(drift.v, drift.v, bias, MPFR_RNDN);
            double addition = 0;
            if (k > 1) addition = 2 * u * (std::fabs(s.get()) + envelope + worst_term);
            for (const double c : {conversion, division, addition}) {
                mpfr_set_d(t.v, c, MPFR_RNDN), mpfr_sqr(t.v, t.v, MPFR_RNDN),
                    mpfr_add(squares.v, squares.v, t.v, MPFR_RNDN);
            }
            envelope += worst_term + addition;
            if (k >= 512 && (k & (k - 1)) == 0) {
                mpfr_sqrt(t.v, squares.v, MPFR_RNDN), mpfr_mul_d(t.v, t.v, lambda, MPFR_RNDN);
                mpfr_add(t.v, t.v, drift.v, MPFR_RNDN);
                reference.emplace_back(k, t.get());
            }
        }
        const bound_rules rules =
            bound_rules_of(arithmetic{format_of_precision(p), rounding::nearest, accumulation::plain});
        for (const auto& [n, expected] : reference) {
            const double b = stochastic_bound_at(rules, default_failure_probability, n);
            EXPECT_GE(b, expected) << "p = " << p << ", n = " << n;
            EXPECT_LE(b, expected * 1.04) << "p = " << p << ", n = " << n;  // its steps' bounds, a few % above
        }
    }
}

// The explorer's bounds at the defaults, against the formulas worked out here in MPFR: each of its
// figures at or a hair above the reference's (it raises its sums by 2^-18 to cover their rounding),
// and the same certified hits, undecided decisions and exceedances.
TEST(Bounds, ReferenceFindsTheExplorersFiguresAtTheDefaults)
{
    const bound_request r;
    const auto results = compute_bounds(r);
    const double lambda = std::sqrt(2 * std::log(2 / r.failure_probability));
    const auto check = [&](const strategy_bounds& b, const auto& ref) {
        const auto at = [&](bound_kind k) { return b.bounds[static_cast<std::size_t>(k)]; };
        const auto n = static_cast<std::size_t>(*b.counts.first_hit);
        const std::pair<bound_kind, double> figures[] = {{bound_kind::running, ref.running[n]},
                                                         {bound_kind::a_priori, ref.a_priori[n]},
                                                         {bound_kind::probabilistic, ref.probabilistic[n]}};
        for (const auto& [k, expected] : figures) {
            EXPECT_GE(*at(k).at_first_hit, expected * (1 - 1e-15)) << b.strategy << " " << key_of(k);
            EXPECT_LE(*at(k).at_first_hit, expected * (1 + 0x1p-17)) << b.strategy << " " << key_of(k);
        }
        EXPECT_EQ(at(bound_kind::running).first_certified_hit, ref.first_running_hit) << b.strategy;
        EXPECT_EQ(at(bound_kind::probabilistic).undecided, ref.probabilistic_undecided) << b.strategy;
        EXPECT_EQ(at(bound_kind::probabilistic).exceeded, ref.probabilistic_exceeded) << b.strategy;
    };
    ASSERT_EQ(results[0].strategy, "float");
    ASSERT_EQ(results[1].strategy, "double");
    check(results[0], reference_walk<float>(*results[0].counts.streak_end, lambda));
    check(results[1], reference_walk<double>(*results[1].counts.streak_end, lambda));
}

// lambda solves 2 exp(-lambda^2 / 2) = P. Taken as log(2 / P) (and gamma~'s as log(2 m / P)), the
// quotient overflows for P below 2 / DBL_MAX (about 1.1e-308: the subnormals, which
// --failure-probability accepts): lambda infinite, the martingale bound at n = 0 and 1 (infinity times
// the root of no squared errors) NaN and every other probabilistic bound infinite. As log 2 - log P
// lambda keeps its finite 37.8 or 38.6. Every bound of a binary32 sum at n <= 6 is a finite number,
// lambda at or just above its value.
TEST(Bounds, TinyFailureProbabilityKeepsEveryBoundFinite)
{
    const struct {
        double p;
        const char* why;
    } cases[] = {
        {1e-300, "2 / P a double"},
        {1e-310, "a subnormal: 2 / P past the largest double"},
        {0x1p-1074, "the least double"},
        {0.999999, "near 1: lambda near sqrt(2 ln 2)"},
    };
    for (const auto& c : cases) {
        big lambda, t;  // lambda = sqrt(2 (ln 2 - ln P)), which 2 exp(-lambda^2 / 2) = P solves
        mpfr_set_d(t.v, c.p, MPFR_RNDN), mpfr_log(t.v, t.v, MPFR_RNDN);
        mpfr_const_log2(lambda.v, MPFR_RNDN), mpfr_sub(lambda.v, lambda.v, t.v, MPFR_RNDN);
        mpfr_mul_ui(lambda.v, lambda.v, 2, MPFR_RNDN), mpfr_sqrt(lambda.v, lambda.v, MPFR_RNDN);
        EXPECT_GE(martingale_lambda(c.p), lambda.get()) << c.why;
        EXPECT_LE(martingale_lambda(c.p), lambda.get() * (1 + 0x1p-40)) << c.why;
        bound_request r;
        r.failure_probability = c.p;
        const bound_row_sink sink = [&](const std::string&, const bound_row& row) {
            for (const auto& b : row.bound)
                EXPECT_TRUE(!b || std::isfinite(*b)) << c.why << ": n = " << row.n << ", bound " << b.value_or(0);
        };
        const auto far_off = [](int) { return 1.0; };
        (void)watched(r, far_off, &sink);
    }
}

// The shares are counted at every power of ten the walk reaches: a loop that asks n <= INT_MAX / 10 of
// the n it is about to take, rather than of the n it multiplies, stops at 10^8, and a walk past a
// billion terms has no share counted at 10^9. The last is the largest within the walk and an int.
TEST(Bounds, SharePointsReachEveryPowerOfTenOfTheWalk)
{
    const struct {
        int walked;
        int last;
        const char* why;
    } cases[] = {
        {99, 10, "below 100"},
        {1000, 1000, "a power of ten itself"},
        {999'999'999, 100'000'000, "just short of 10^9"},
        {std::numeric_limits<int>::max(), 1'000'000'000, "the longest walk: 10^9, and 10^10 past an int"},
    };
    for (const auto& c : cases) {
        strategy_bounds walk;
        walk.strategy = "float";
        walk.walked = c.walked;
        const std::vector<int> at = share_points({walk});
        ASSERT_FALSE(at.empty()) << c.why;
        EXPECT_EQ(at.back(), c.last) << c.why;
        EXPECT_EQ(at.size(), std::to_string(c.last).size() - 1) << c.why;  // 10, 100, .. c.last
    }
}

std::string g3(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

// The README's paragraph on the bounds, its line breaks undone, cites the figures of the computation.
TEST(Bounds, ReadmeProseFiguresAreTheOutputs)
{
    const std::string readme = detail::slurp(README_PATH);
    const auto from = readme.find("### Error bounds beside the errors"), to = readme.find("### The report");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string section;
    for (const char ch : readme.substr(from, to - from)) section += ch == '\n' ? ' ' : ch;

    const bound_request r;
    const auto results =
        compute_bounds(r, {arithmetic{*format_named("binary32")}, arithmetic{*format_named("binary64")}});
    const strategy_bounds& single = results[0];
    const auto& running = single.bounds[static_cast<std::size_t>(bound_kind::running)];
    const auto& model = single.bounds[static_cast<std::size_t>(bound_kind::probabilistic)];
    const double error = *single.error_at_first_hit;
    const int first = *single.counts.first_hit;
    const auto kept =
        std::find_if(single.kept.begin(), single.kept.end(), [&](const bound_row& row) { return row.n == first; });
    ASSERT_NE(kept, single.kept.end());
    const double away = std::fabs(static_cast<double>(kept->x) - r.run.target);
    char lambda[32], distance_text[32];
    std::snprintf(lambda, sizeof lambda, "%.4g", martingale_lambda(r.failure_probability));
    std::snprintf(distance_text, sizeof distance_text, "%.4g", away);
    const std::vector<std::string> phrases{
        "the first hit n = " + std::to_string(first) + " has a true error of " + g3(error),
        "the running bound there is " + g3(*running.at_first_hit) + ", " + g3(*running.at_first_hit / error) +
            " times as large",
        std::to_string(running.undecided) + " of the " + std::to_string(running.decisions) + " tests up to the run end",
        "bound, " + g3(*model.at_first_hit) + " with failure probability 1e-06 (lambda " + lambda + "), is " +
            g3(*model.at_first_hit / error) + " times the true error",
        std::string("whose distance is ") + distance_text,
    };
    for (const auto& phrase : phrases) EXPECT_NE(section.find(phrase), std::string::npos) << phrase;
    EXPECT_EQ(std::floor(*running.at_first_hit / r.run.tolerance), 7) << "more than seven times the tolerance";
    EXPECT_GT(away + *model.at_first_hit, r.run.tolerance) << "too wide to certify the hit";
    EXPECT_EQ(model.exceeded, 0) << "never leaves it";
    EXPECT_FALSE(running.first_certified_hit) << "certifies no binary32 decision near the target";
    const strategy_bounds& twice = results[1];
    for (const bound_summary& b : twice.bounds) {
        EXPECT_EQ(b.first_certified_hit, 9999) << key_of(b.kind);
        EXPECT_EQ(b.certified_run_end, 10005) << key_of(b.kind);
        EXPECT_EQ(b.undecided, 0) << key_of(b.kind);
        EXPECT_EQ(b.decisions, 10005) << key_of(b.kind);
    }
    EXPECT_NE(section.find("every bound certifies the first hit 9999 and the run to 10005, and leaves none of the "
                           "10005 tests undecided"),
              std::string::npos);
}

// why's watch (scope::hits) judges the bounds at the sums within the tolerance alone: its figures are
// the whole watch's over the same walk, where certified hits are rare (the defaults), common (a wide
// tolerance, the sums settled within it early), where the walk starts on hits (the empty sum within
// it), and where the bounds grow infinite (2 bits) or are gamma_{n-1} (directed rounding).
TEST(Bounds, HitsScopeFindsTheWholeWatchsFigures)
{
    const struct {
        double target, tolerance;
        int max_terms;
        const char* why;
    } cases[] = {
        {0.693147190546, 5e-5, 20'000, "the defaults: float certified by none, double by all"},
        {0.693147190546, 1e-3, 20'000, "runs of certified hits in every format"},
        {0.0, 0.5, 100, "the empty sum and the first sums hit"},
        {0.693147190546, 0.3, 50, "bounds infinite in 2 bits long before the end"},
    };
    for (const auto& c : cases) {
        bound_request r;
        r.run.target = c.target;
        r.run.tolerance = c.tolerance;
        r.run.max_terms = c.max_terms;
        exact_rows rows(r.run);
        const auto check = [&](const std::string& name, const auto& zero) {
            bounds_watch whole(name, bound_rules_for(zero), r);
            bounds_watch hits(name, bound_rules_for(zero), r, nullptr, bounds_watch::scope::hits);
            const strategy_counts counts = observed_walk(zero, r.run, rows, whole, hits);
            const strategy_bounds want = whole.result(counts), got = hits.result(counts);
            EXPECT_EQ(got.error_at_first_hit, want.error_at_first_hit) << name << ": " << c.why;
            for (std::size_t i = 0; i < bound_count; ++i) {
                const bound_summary &a = want.bounds[i], &b = got.bounds[i];
                const std::string where = name + " " + key_of(a.kind) + ": " + c.why;
                EXPECT_EQ(b.at_first_hit, a.at_first_hit) << where;
                EXPECT_EQ(b.at_run_end, a.at_run_end) << where;
                EXPECT_EQ(b.first_certified_hit, a.first_certified_hit) << where;
                EXPECT_EQ(b.certified_run_end, a.certified_run_end) << where;
            }
        };
        for_each_strategy([&](const strategy_info& info, auto zero) {
            if constexpr (!std::is_same_v<decltype(zero), exact_sum>) check(info.name, zero);
        });
        for (const auto& [p, mode] : {std::pair{2, rounding::nearest}, {11, rounding::up}, {24, rounding::down}}) {
            const arithmetic a{format_of_precision(p), mode, accumulation::plain};
            check(display_name(a), fast_sum{a});
        }
    }
}

// The careful test of one decision, the test's own: |x - target| from above and below (a step each way
// past its double), the bound as read out; a hit where far + bound, rounded up, is within the
// tolerance, a miss where near - bound, rounded down, is beyond it.
std::pair<bool, bool> careful(long double x, double target, double tolerance, double bound)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto up = [](double v) { return std::isinf(v) ? v : std::nextafter(v, inf); };
    const auto down = [](double v) { return v == 0 || std::isinf(v) ? v : std::nextafter(v, 0.0); };
    if (!std::isfinite(x)) return {false, bound != inf};
    const long double gap = std::fabs(x - static_cast<long double>(target));
    const auto d = static_cast<double>(gap);
    const double far = up(static_cast<long double>(d) < gap ? up(d) : d);
    const double near = down(static_cast<long double>(d) > gap ? down(d) : d);
    const double sum = far + bound;
    return {(sum == 0 ? 0 : up(sum)) <= tolerance, near > bound && down(near - bound) > tolerance};
}

// The counts of the bounds of the walks of r (the summary's strategies, or `emulated`) against the
// careful test at every n, on the rows' figures.
void expect_the_careful_counts(const bound_request& r, const std::vector<arithmetic>& emulated,
                               const std::string& label)
{
    struct reference {
        std::array<int, bound_count> undecided{}, exceeded{}, last_no_hit{};
        std::array<std::optional<int>, bound_count> first_hit;
    };
    std::map<std::string, reference> want;
    const bound_row_sink sink = [&](const std::string& strategy, const bound_row& row) {
        reference& w = want[strategy];
        for (std::size_t i = 0; i < bound_count; ++i) {
            if (!row.bound[i] || row.n < 1) continue;
            const double b = *row.bound[i];
            if (!is_deterministic(all_bound_kinds[i]) && row.error > b) ++w.exceeded[i];
            if (row.after_counts) continue;
            const auto [hit, miss] = careful(row.x, r.run.target, r.run.tolerance, b);
            if (!hit && !miss) ++w.undecided[i];
            if (!hit) w.last_no_hit[i] = row.n;
            if (hit && !w.first_hit[i]) w.first_hit[i] = row.n;
        }
    };
    for (const strategy_bounds& got : compute_bounds(r, emulated, &sink)) {
        const reference& w = want[got.strategy];
        for (std::size_t i = 0; i < bound_count; ++i) {
            const bound_summary& b = got.bounds[i];
            if (!b.applies) continue;
            const std::string where = label + ", " + got.strategy + " " + key_of(b.kind);
            EXPECT_EQ(b.undecided, w.undecided[i]) << where;
            EXPECT_EQ(b.first_certified_hit, w.first_hit[i]) << where;
            EXPECT_EQ(b.exceeded, w.exceeded[i]) << where;
            const auto end = got.counts.streak_end;
            const bool run = end && *end - w.last_no_hit[i] >= r.run.streak_length;
            EXPECT_EQ(b.certified_run_end, run ? end : std::nullopt) << where;
        }
    }
}

// The whole watch judges its decisions and the true errors on a block's bracket of each bound and
// reads a bound out only where the bracket cannot tell: a bracket taken on the wrong side of a bound
// would show as a count that differs from the careful test at every n on the figures the rows read out
// there (undecided decisions, first certified hits, runs of them, exceedances). Whole walks of settings
// drawn from a fixed seed, in every mode and at precisions from 2 bits (bounds infinite early) to 64,
// tolerances from wide to far below the bounds, and the summary's strategies.
TEST(Bounds, BlockBracketsAgreeWithTheCarefulTestAtEveryN)
{
    std::mt19937_64 draw(20261226);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(draw); };
    const auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(draw); };
    for (int trial = 0; trial < 32; ++trial) {
        std::vector<arithmetic> emulated;
        int p = 24;  // the summary's strategies, float's unit for the tolerance
        if (trial % 4 != 3) {
            p = whole(1, 65);  // 1 and 65 stand for binary16 and bfloat16
            const number_format f = p == 1    ? *format_named("binary16")
                                    : p == 65 ? *format_named("bfloat16")
                                              : format_of_precision(p);
            emulated.push_back({f, all_roundings[static_cast<std::size_t>(whole(0, 4))], accumulation::plain});
            p = f.precision;
        }
        bound_request r;
        r.run.max_terms = whole(200, 20'000);
        // Tolerances where the bounds are, so that many decisions are close calls: u times n^0.3 to n^1.3.
        r.run.tolerance = std::ldexp(std::pow(r.run.max_terms, uniform(0.3, 1.3)), -p);
        r.run.target = 0.693147190546 + r.run.tolerance * uniform(-1, 1);
        r.failure_probability = std::pow(10.0, uniform(-12, -1));
        expect_the_careful_counts(r, emulated, "trial " + std::to_string(trial));
    }
    // Rounded upward, a 4-bit sum whose terms are below its ulp climbs an ulp, an eighth to a sixteenth
    // of itself, every other term (past 10^187 at n = 10^4): its |x_n| leaves the block's guard at once,
    // and a bracket kept past it would hold the running bound too low for the rest of the block.
    bound_request climbing;
    climbing.run.max_terms = 20'000;
    climbing.run.tolerance = 1e-2;
    expect_the_careful_counts(climbing, {{format_of_precision(4), rounding::up, accumulation::plain}},
                              "4 bits rounded up");
}

// What explore bounds refuses, each in one line naming the option and why, status 2, nothing on stdout.
TEST(Bounds, BadInputIsRefusedInOneLine)
{
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--failure-probability", "0"}, "--failure-probability: not between 0 and 1 (both excluded): \"0\""},
        {{"--failure-probability", "1"}, "--failure-probability: not between 0 and 1"},  // a bound that may always fail
        {{"--failure-probability", "nan"}, "--failure-probability"},
        {{"--stochastic", "10", "--format", "csv"}, "--stochastic: not with --format csv"},  // no place in the rows
        {{"--stochastic", "0"}, "--stochastic: not from 1 to 100000: \"0\""},
        {{"--stochastic", "10", "--precision", "24"}, "excludes"},  // the runs are of the summary's strategies
        {{"--seed", "3"}, "--seed requires --stochastic"},
        {{"--rounding", "down"}, "--rounding requires --precision"},
        {{"--precision", "65"}, "--precision: not from 2 to 64: \"65\""},  // a long double holds every sum
        {{"--plot", "b.pdf"}, "--plot: the file name does not end in .png or .svg"},
        {{"--plot", "none/b.svg", "--precision", "24"}, "excludes"},  // it draws the float and double sums
        {{"--at", "10"}, "--at"},                                     // stochastic's option, not this subcommand's
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"bounds"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_refused(run_process(EXPLORE_PATH, args), "explore: ", c.says, c.says);
    }
}

}  // namespace
