// Stochastic rounding: where a result may go, how often, and that it reduces to rounding to nearest.
#include "analysis.hpp"
#include "stochastic.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace explore;

// Every result stays at its nearest neighbour.
struct nearest_source {
    bool away(double) const { return false; }
};

// Every inexact result moves to its farther neighbour.
struct farther_source {
    bool away(double) const { return true; }
};

struct neighbour_case {
    unrounded v;
    double below, above;
    double p_above;  // (v - below) / (above - below)
    const char* reason;
};

template <std::floating_point T>
void check_neighbours(const neighbour_case& c)
{
    stochastic_choice<> u{run_stream(20261222, 0, 0)};
    constexpr int draws = 200'000;
    int above = 0;
    for (int i = 0; i < draws; ++i) {
        const T r = round_stochastically<T>(c.v, u);
        const double d = static_cast<double>(r);
        ASSERT_TRUE(d == c.below || d == c.above) << c.reason << std::hexfloat << ": went to " << d;
        above += d == c.above;
    }
    // Five standard deviations of a binomial share: a wrong formula moves it by far more.
    const double share = static_cast<double>(above) / draws;
    const double bound = 5 * std::sqrt(c.p_above * (1 - c.p_above) / draws);
    EXPECT_NEAR(share, c.p_above, bound) << c.reason;
}

TEST(RoundStochastically, GoesOnlyToTheNeighboursInProportion)
{
    const neighbour_case floats[] = {
        {{1 + 0x1p-25, 0}, 1, 1 + 0x1p-23, 0.25, "a quarter ulp above 1"},
        {{1 + 0x3p-25, 0}, 1, 1 + 0x1p-23, 0.75, "three quarters: nearest is the upper one"},
        {{1 - 0x1p-26, 0}, 1 - 0x1p-24, 1, 0.75, "below 1 the ulp halves"},
        {{-(1 + 0x1p-25), 0}, -(1 + 0x1p-23), -1, 0.75, "negative: a quarter ulp below -1"},
        {{1 + 0x1p-24, 0x1p-60}, 1, 1 + 0x1p-23, 0.5, "a midpoint nudged up by the residual"},
        {{0x1.62eabcp-1 + 0x1p-26, 0x1p-70}, 0x1.62eabcp-1, 0x1.62eabep-1, 0.25, "near the float first hit"},
    };
    for (const auto& c : floats) check_neighbours<float>(c);
    const neighbour_case doubles[] = {
        {{1, 0x1p-54}, 1, 1 + 0x1p-52, 0.25, "the residual alone decides"},
        {{1, -0x1p-55}, 1 - 0x1p-53, 1, 0.75, "a residual below 1, where the ulp halves"},
        {{-1, -0x1p-54}, -(1 + 0x1p-52), -1, 0.75, "negative"},
    };
    for (const auto& c : doubles) check_neighbours<double>(c);
}

TEST(RoundStochastically, ExactResultsNeverMove)
{
    farther_source u;
    EXPECT_EQ(round_stochastically<float>(exact_sum_of(0.5, 0x1p-20), u), 0x1.00002p-1f);  // a sum that fits
    EXPECT_EQ(round_stochastically<float>(exact_quotient_of(1, 4), u), 0.25f);
    EXPECT_EQ(round_stochastically<double>(exact_sum_of(1, 0x1p-52), u), 1 + 0x1p-52);
    EXPECT_EQ(round_stochastically<double>(exact_quotient_of(-3, 8), u), -0.375);
    EXPECT_EQ(round_stochastically<double>(exact_sum_of(1, 0x1p-60), u), 1 + 0x1p-52) << "inexact: it must move";
}

TEST(RoundStochastically, NearestSourceGivesTheProgramsCounts)
{
    stochastic_context<nearest_source> c;
    for_each_stochastic_strategy(c, [](const strategy_info& info, const auto& zero, const auto& nearest) {
        EXPECT_EQ(first_hit(zero, {ln2, epsilon}).value().n, first_hit(nearest, {ln2, epsilon}).value().n) << info.name;
        EXPECT_EQ(run_end(zero, {ln2, epsilon}).value().n, run_end(nearest, {ln2, epsilon}).value().n) << info.name;
    });
}

TEST(CountsOfOneWalk, AgreeWithTheTwoRules)
{
    const settings cases[] = {
        {},                      // the experiment
        {{ln2, 0.7, 5}, 100},    // the empty sum is already a hit
        {{0.35, 0.2, 2}, 1000},  // a first hit and never a run
    };
    for (const auto& s : cases) {
        const auto [first, reported] = counts_of_one_walk(0.0f, s);
        const auto f = first_hit(0.0f, s, s.max_terms);
        const auto e = run_end(0.0f, s, s.max_terms);
        EXPECT_EQ(first, f ? std::optional<int>(f->n) : std::nullopt) << s.tolerance;
        EXPECT_EQ(reported, e ? std::optional<int>(reported_count(e->n, s.run_length)) : std::nullopt) << s.tolerance;
    }
}

}  // namespace
