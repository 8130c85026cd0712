// The walks that can never stop: the proof that a sum stands still, against brute force and the
// emulated twins of the hardware sums, and what the counts make of a sum still on a hit or a miss.
#include "analysis.hpp"
#include "arithmetic.hpp"
#include "emulated_engines.hpp"
#include "strategies.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

namespace {

using namespace explore;
using namespace explore::testing;

// Every word of a sum: the compensated sum's second word can move while its value stands still.
std::pair<long double, long double> state_of(const fast_sum& s) { return {number(s), 0}; }
std::pair<long double, long double> state_of(const mpfr_rounded_sum& s)
{
    return {mpfr_get_ld(s.word(), MPFR_RNDN), mpfr_get_ld(s.compensation(), MPFR_RNDN)};
}

TEST(EmulatedStall, IsProvenAndRealAndReasonsAreNamed)
{
    struct walk_case {
        arithmetic a;
        int max_terms;
        missing_reason why;
        const char* reason;
    };
    const walk_case cases[] = {
        {{format_of_precision(8), rounding::nearest},
         unlimited_terms,
         missing_reason::still_on_a_miss,
         "8 bits: no grid point within the tolerance, terms fall below half the gaps"},
        {named("binary16"), unlimited_terms, missing_reason::still_on_a_miss, "binary16 stalls before n overflows"},
        {{*format_named("bfloat16"), rounding::nearest, accumulation::compensated},
         unlimited_terms,
         missing_reason::still_on_a_miss,
         "compensated: the compensation stalls too, long after the sum"},
        {{*format_named("binary16"), rounding::nearest, accumulation::compensated},
         unlimited_terms,
         missing_reason::overflow,
         "compensated binary16: the compensation moves until n converts to infinity"},
        {{format_of_precision(8), rounding::up, accumulation::double_quotient},
         30000,
         missing_reason::still_on_a_miss,
         "double quotient rounding up: the sum grows by an ulp a term until binary64 absorbs the terms"},
        {named("binary16", rounding::up), unlimited_terms, missing_reason::overflow,
         "rounding up, every positive term adds an ulp: the sum overflows"},
        {{format_of_precision(8), rounding::down},
         30000,
         missing_reason::term_limit,
         "directed rounding: every other term moves the sum by an ulp"},
    };
    for (const auto& c : cases) {
        settings limited;
        limited.max_terms = c.max_terms;
        const auto counts = count_terms(c.a, limited).counts;
        EXPECT_FALSE(counts.streak_end) << c.reason;
        EXPECT_EQ(counts.missing, c.why) << c.reason;
        if (c.why == missing_reason::term_limit) continue;
        // The walk stopped where the sum last changed, and it is the same 100000 terms later.
        ASSERT_TRUE(counts.settled()) << c.reason;
        const int stopped_at = *counts.settled();
        for_each_engine(c.a, [&](const char* engine, auto s) {
            int n = 0;
            while (n < stopped_at - 1) add_term(s, n);
            const auto before = state_of(s);
            add_term(s, n);
            const auto stopped = state_of(s);
            EXPECT_NE(before, stopped) << c.reason << " " << engine;
            EXPECT_TRUE(stands_still(s, n)) << c.reason << " " << engine;
            while (n < stopped_at + 100000) add_term(s, n);
            EXPECT_EQ(state_of(s), stopped) << c.reason << " " << engine;
        });
    }
}

// The words of a sum, for comparing a hardware strategy with its emulated twin and a sum with itself.
std::pair<long double, long double> state_of(float x) { return {x, 0}; }
std::pair<long double, long double> state_of(double x) { return {x, 0}; }
std::pair<long double, long double> state_of(long double x) { return {x, 0}; }
std::pair<long double, long double> state_of(const double_quotient_float& s) { return {s.x, 0}; }
std::pair<long double, long double> state_of(const compensated_float& s) { return {s.sum, s.c}; }

// Walks s on from n until it is proven still, at most `limit` terms: the n where the proof stops it.
template <class Sum>
std::optional<int> walk_to_stall(Sum& s, int n, int limit)
{
    using explore::add_term;  // not lab1's, which the global namespace holds too
    for (const int end = n + limit; n < end; add_term(s, n))
        if (stands_still(s, n)) return n;
    return std::nullopt;
}

// A hardware strategy and its emulated twins, walked on from one state, are proven still at the same
// n; that n is the first from which the sum stands still: the term that brought it there moved it, and
// a long stretch of later terms leaves every word alone, in hardware and in the twin.
TEST(StoppedMoving, SameNForTwinsAndProvenByBruteForce)
{
    constexpr int near = 1 << 20;  // how far before the stall a walk resumes
    using explore::add_term;
    const auto series_at = [](auto zero, int n) {
        int k = 0;
        while (k < n) add_term(zero, k);
        return zero;
    };
    const auto check = [&](auto hardware, int from, const arithmetic& a, std::optional<int> expected,
                           const char* reason) {
        const auto [x, c] = state_of(hardware);
        auto before = hardware;
        int n = from;
        const auto stall = walk_to_stall(hardware, n, 4 * near);
        ASSERT_TRUE(stall) << reason;
        if (expected) {
            EXPECT_EQ(*stall, *expected) << reason;
        }
        // The last term moved the sum: the proof is not late.
        for (int k = from; k < *stall - 1;) add_term(before, k);
        EXPECT_NE(state_of(before), state_of(hardware)) << reason;
        const auto still = state_of(hardware);
        for (int k = *stall; k < *stall + 4 * near;) add_term(hardware, k);
        EXPECT_EQ(state_of(hardware), still) << reason << std::hexfloat << " " << still.first;
        const auto twin = [&](const char* engine, auto sum) {
            const auto twin_stall = walk_to_stall(sum, from, 4 * near);
            EXPECT_EQ(twin_stall, stall) << reason << " " << engine;
            EXPECT_EQ(state_of(sum), still) << reason << " " << engine;
            for (int k = *stall; k < *stall + near / 8;) add_term(sum, k);
            EXPECT_EQ(state_of(sum), still) << reason << " " << engine;
        };
        if (fast::applies(a)) twin("fast", fast_sum{a, static_cast<double>(x)});
        twin("mpfr", mpfr_rounded_sum{a, x, c});
    };
    const arithmetic binary32 = named("binary32");
    const arithmetic dq{binary32.format, rounding::nearest, accumulation::double_quotient};
    const arithmetic compensated{binary32.format, rounding::nearest, accumulation::compensated};
    const int float_stall = (1 << 25) - 1;
    check(series_at(0.0f, float_stall - near), float_stall - near, binary32, float_stall,
          "ln 2 in float: terms 2^25 and 2^25 + 1 (n rounds to 2^25) are half its gap, ties to its even value");
    check(series_at(double_quotient_float{}, float_stall - near), float_stall - near, dq, 1 << 25,
          "ln 2 as a double quotient: the binary64 sum of a half-gap term is a tie of binary32, to even");
    check(0.5f, (1 << 26) - near, binary32, (1 << 26) - 3,
          "at 0.5 the gap below is half the one above: until the terms are 2^-26, a quarter of 0.5's ulp, "
          "a negative one takes it down and a positive one back; 2^26 - 2 rounds to 2^26, a tie to 0.5");
    check(0x1p30, (1 << 24) - near, named("binary64"), (1 << 24) - 1,
          "binary64 at a power of two, where its terms fall below half the gaps");
#if LDBL_MANT_DIG == 64
    check(0x1p40L, (1 << 25) - near, named("x87"), (1 << 25) - 1, "x87 at a power of two, through MPFR");
#endif
    check(compensated_float{1.0f, 0.5f}, (1 << 26) - near, compensated, (1 << 26) - 3,
          "compensated: the second word takes the terms the first absorbs, until it absorbs them too");
    // Far from a stall, and the quick test decides: binary64 near ln 2 moves to the end of int.
    EXPECT_FALSE(stands_still(0.6931471805599453, 2'000'000'000));
    EXPECT_FALSE(stands_still(fast_sum{named("binary64"), 0.6931471805599453}, 2'000'000'000));
}

// A compensated sum stands still only when both words do. Near ln 2 (gap 2^-24 both ways, an even last
// bit) the first word absorbs every term from n = 2^25 - 2 on: term 2^25 - 1 converts to 2^25 and is half
// the gap, a tie to the even x; term 2^25 - 2 is just over half. There only the second word decides, in
// hardware and in the emulated twin.
TEST(StoppedMoving, CompensatedSumNeedsBothWordsStill)
{
    constexpr float x = 0x1.62e430p-1f;
    constexpr int absorbed = (1 << 25) - 2;
    const arithmetic compensated{*format_named("binary32"), rounding::nearest, accumulation::compensated};
    const struct {
        float c;  // the second word, 0 for the plain float sum
        int n;
        bool still;
        const char* reason;
    } cases[] = {
        {0, absorbed - 1, false, "the next term is just over half the gap: the first word still moves"},
        {0, absorbed, true, "every later term is below a quarter ulp of the first word"},
        {1.0f, absorbed, true, "1, whose gap below is 2^-24 too, absorbs the terms: both words still"},
        {0x1p-30f, absorbed, false, "the first word still, the second takes every term: the quick test sees it"},
        {0.5f, absorbed, false,
         "the second word 0.5 keeps term 2^25 - 1, a tie to its even self, but not term 2^25, which only adding it "
         "shows"},
        {1.0f, absorbed - 1, false, "the second word still, the first moves"},
    };
    for (const auto& c : cases) {
        if (c.c == 0) {
            EXPECT_EQ(stands_still(x, c.n), c.still) << c.reason;
            continue;
        }
        EXPECT_EQ(stands_still(compensated_float{x, c.c}, c.n), c.still) << c.reason;
        EXPECT_EQ(stands_still(
                      mpfr_rounded_sum{compensated, static_cast<long double>(x), static_cast<long double>(c.c)}, c.n),
                  c.still)
            << c.reason << " (MPFR)";
    }
}

// 12 bits summed through MPFR, each operation of the partial-sum rule rounded to nearest at 12 bits, and
// tested exactly: 0.689453125 = 706/1024 is a 12-bit value, which the sum reaches and stands still on.
// Its counts come from this loop alone, not from the program's walks.
TEST(EmulatedWalk, StillOnAHitCompletesTheRun)
{
    constexpr double target = 0.689453125;
    constexpr double tolerance = 1e-5;
    mpfr_t x, n_rounded, t, d;
    mpfr_inits2(12, x, n_rounded, t, static_cast<mpfr_ptr>(nullptr));
    mpfr_init2(d, 200);  // x - target exactly
    mpfr_set_zero(x, 1);
    const auto hit = [&] {
        mpfr_sub_d(d, x, target, MPFR_RNDN);
        mpfr_abs(d, d, MPFR_RNDN);
        return mpfr_cmp_d(d, tolerance) <= 0;
    };
    std::optional<int> first = hit() ? std::optional(0) : std::nullopt;
    std::optional<int> end;
    std::optional<int> still_from;  // the first n from which x stays what it is, to the end of the loop
    int run = 0;
    for (int n = 1; n <= 20000; ++n) {
        const double before = mpfr_get_d(x, MPFR_RNDN);
        mpfr_set_si(n_rounded, n, MPFR_RNDN);
        mpfr_si_div(t, n % 2 == 1 ? 1 : -1, n_rounded, MPFR_RNDN);
        mpfr_add(x, t, x, MPFR_RNDN);
        if (mpfr_get_d(x, MPFR_RNDN) != before)
            still_from.reset();
        else if (!still_from)
            still_from = n - 1;
        const bool h = hit();
        if (h && !first) first = n;
        run = h ? run + 1 : 0;
        if (run == 5 && !end) end = n;
    }
    EXPECT_EQ(mpfr_get_d(x, MPFR_RNDN), target);
    mpfr_clears(x, n_rounded, t, d, static_cast<mpfr_ptr>(nullptr));
    EXPECT_EQ(first, 2731);
    EXPECT_EQ(end, 8195);
    EXPECT_EQ(still_from, 8191);
    settings s;
    s.target = target;
    s.tolerance = tolerance;
    const auto counts = count_terms({format_of_precision(12), rounding::nearest}, s).counts;
    EXPECT_EQ(counts.first_hit, first);
    EXPECT_EQ(counts.streak_end, end);
}

TEST(EmulatedStall, DirectedRoundingKeepsMoving)
{
    // 8 bits near ln 2: the ulp is 2^-8, the terms at n = 10^5 are 100 times smaller.
    for (const rounding mode : all_roundings) {
        fast_sum s{{format_of_precision(8), mode}};
        int n = 0;
        while (n < 100000) add_term(s, n);
        const bool directed = mode == rounding::up || mode == rounding::down || mode == rounding::zero;
        EXPECT_EQ(stands_still(s, n), !directed) << display_name(mode);
    }
}

// The quick test of the float and double sums' words, taken in binary64, says a word moves only where
// the exact (n+1)|x| is below the reach 2^(p-1) and |x| is normal: one rounding of the product, which
// is monotone, against a power of two. The words are drawn from a fixed seed right around reach/(n+1),
// where the rounded product can land on the reach itself; MPFR at 128 bits holds the exact product.
TEST(StoppedMoving, QuickTestInBinary64NeverPassesTheExactReach)
{
    const auto exactly_below = [](long double reach, double x, int n) {
        mpfr_t product;
        mpfr_init2(product, 128);
        mpfr_set_d(product, std::fabs(x), MPFR_RNDN);
        mpfr_mul_ui(product, product, static_cast<unsigned long>(n) + 1, MPFR_RNDN);  // exact: 53 + 31 bits
        const bool below = mpfr_cmp_ld(product, reach) < 0;
        mpfr_clear(product);
        return below;
    };
    const struct {
        quick_stall_test quick;
        bool as_float;  // the words are floats
        const char* reason;
    } tests[] = {
        {quick_stall_test_of(arithmetic_of_type<float>()), true, "binary32 words, reach 2^23"},
        {quick_stall_test_of(arithmetic_of_type<double>()), false, "binary64 words, reach 2^52"},
    };
    std::mt19937_64 draw(20261226);
    for (const auto& t : tests) {
        int moves = 0, in_doubt = 0;  // both outcomes seen, so neither side of the reach goes untested
        for (int i = 0; i < 4000; ++i) {
            const int n = static_cast<int>(draw() % 2'000'000'000U);
            double x = static_cast<double>(t.quick.reach) / (static_cast<double>(n) + 1);
            if (t.as_float) x = static_cast<double>(static_cast<float>(x));
            const int ulps = static_cast<int>(draw() % 9) - 4;  // up to 4 ulps of the word either way
            for (int k = 0; k < std::abs(ulps); ++k) {
                if (t.as_float)
                    x = static_cast<double>(std::nextafter(static_cast<float>(x), ulps < 0 ? 0.0f : 1e30f));
                else
                    x = std::nextafter(x, ulps < 0 ? 0.0 : 1e300);
            }
            if (draw() % 2 != 0) x = -x;
            const bool quick = word_surely_moves(t.quick, x, n);
            if (quick) {
                EXPECT_TRUE(exactly_below(t.quick.reach, x, n) &&
                            static_cast<long double>(std::fabs(x)) >= t.quick.smallest_normal)
                    << t.reason << std::hexfloat << " x " << x << " n " << n;
                EXPECT_TRUE(word_surely_moves(t.quick, static_cast<long double>(x), n))
                    << t.reason << std::hexfloat << " x " << x << " n " << n;
            }
            (quick ? moves : in_doubt) += 1;
        }
        EXPECT_GT(moves, 0) << t.reason;
        EXPECT_GT(in_doubt, 0) << t.reason;
    }
    // 3x exactly 2^52 - 1/4 rounds to 2^52 in binary64: the test leaves that word to the trial terms.
    const quick_stall_test binary64 = quick_stall_test_of(arithmetic_of_type<double>());
    EXPECT_TRUE(exactly_below(binary64.reach, 0x1.5555555555555p+50, 2));
    EXPECT_FALSE(word_surely_moves(binary64, 0x1.5555555555555p+50, 2));
}

}  // namespace
