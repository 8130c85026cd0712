// The one proof that a partial sum never changes again, for every sum the explorer walks: the
// hardware strategies and the emulated arithmetics alike, so that the same arithmetic stops at the
// same n whichever way it is computed.
#pragma once

#include "arithmetic.hpp"
#include "format_grid.hpp"

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>

namespace explore {

// A sum's words for the quick test: the running sum and, for a compensated sum, what its additions
// rounded away; `finite` whether the running sum is a finite number. As long doubles (sum_words), or as
// doubles for the float and double sums, whose every word a double holds exactly.
template <std::floating_point Word>
struct words_of {
    bool finite = true;
    Word sum = 0;
    std::optional<Word> compensation;
};
using sum_words = words_of<long double>;

// The quick test that adding term n+1 or term n+2 surely changes a finite word x, sparing the exact
// one on almost every term; its parameters computed once for an arithmetic. While n+2 is below 2^emax, both
// denominators are finite and the terms nonzero (the reciprocal of any finite value of these formats is at least
// 2^(emin-2), above the smallest subnormal). Then under directed rounding one of the two moves the word: rounding up,
// the positive one; down, the negative one; toward zero, the one toward zero. Under round-to-nearest a term t can leave
// a normal x alone only if |t| <= half the gap beside x <= |x| 2^-p; for a double quotient, whose binary64 sum rounds
// first, |x| 2^-p (1 + 2^(p-53)) below 53 bits. And t is 1/(n+1) but for the rounding of n+1 (a relative 2^-p / (1 +
// 2^-p) at most) and of the quotient (the same, or 2^(2-p) for a subnormal one, which only the bounded formats have,
// all of p >= 8; binary64's for a double quotient). So no term leaves x alone while (n+1)|x| < 2^(p-1) times 4/3, the
// least margin (a plain sum at p = 2, a double quotient at p = 52; 1.96 in the bounded formats). The test takes
// 2^(p-1): the margin is far above the rounding of x and of the product (2^-53 at most each: an MPFR word is read
// through binary64).
//
// A double quotient moves once the binary64 sum y of it and the term lies beyond half the gap beside it
// (rounding to nearest), or differs from it at all (the term on the side a directed mode rounds to):
// round-to-nearest's quick test at no more than binary64's precision, its margin covering y's own
// rounding. Rounding up at small p, the sum grows until binary64 absorbs the terms and stops it. A
// compensated sum moves when either word does.
struct quick_stall_test {
    long terms_zero_from = std::numeric_limits<long>::max();  // n+2 from which a term may be zero
    bool directed = false;
    long double reach = 0;            // 2^(p-1): (n+1)|x| below it moves
    long double smallest_normal = 0;  // 2^emin, 0 when unbounded
};

constexpr quick_stall_test quick_stall_test_of(const arithmetic& a)
{
    number_format f = a.format;
    rounding mode = a.mode;
    if (a.sum == accumulation::double_quotient) {
        f.precision = std::min(f.precision, 53);
        mode = rounding::nearest;
    }
    quick_stall_test q;
    if (const auto z = zero_terms_of(f)) q.terms_zero_from = z->nonzero_below;
    q.directed = !rounds_to_nearest(mode);
    q.reach = long_power_of_two(f.precision - 1);
    if (f.bounded) q.smallest_normal = long_power_of_two(f.emin);
    return q;
}

inline bool word_surely_moves(const quick_stall_test& q, long double x, int n)
{
    if (static_cast<long>(n) + 2 >= q.terms_zero_from) return false;
    if (q.directed) return true;
    const long double magnitude = std::fabs(x);
    return (static_cast<long double>(n) + 1) * magnitude < q.reach && magnitude >= q.smallest_normal;
}
// The same for a word of a float or double sum, in binary64, under a quick test of binary32's or
// binary64's (whose reach and smallest normal a double holds): inlined into the walks, where the long
// double one was a call with its argument passed on the stack, a third of a term's work. The product
// rounded to nearest is below the reach, a power of two, only if the exact one is (rounding is
// monotone), so this test says "moves" only where the long double one does.
[[gnu::always_inline]] inline bool word_surely_moves(const quick_stall_test& q, double x, int n)
{
    if (static_cast<long>(n) + 2 >= q.terms_zero_from) return false;
    if (q.directed) return true;
    const double magnitude = std::fabs(x);
    return (static_cast<double>(n) + 1) * magnitude < static_cast<double>(q.reach) &&
           magnitude >= static_cast<double>(q.smallest_normal);
}

// Whether the next two terms surely change a sum of these words.
template <std::floating_point Word>
[[gnu::always_inline]] inline bool surely_moves(const quick_stall_test& q, const words_of<Word>& w, int n)
{
    return word_surely_moves(q, w.sum, n) || (w.compensation && word_surely_moves(q, *w.compensation, n));
}

// Two floating-point values the same bit for bit but for padding: equal with the same sign, or both NaN.
template <std::floating_point T>
bool same_value(T a, T b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// The emulated arithmetic of a floating-point type: the named format of its precision and exponent
// range, rounding to nearest, plain sums.
template <std::floating_point T>
constexpr arithmetic arithmetic_of_type()
{
    for (const number_format& f : named_formats)
        if (f.precision == std::numeric_limits<T>::digits && f.emax == std::numeric_limits<T>::max_exponent - 1)
            return {f, rounding::nearest, accumulation::plain};
    throw "no named format of this type";  // a compile-time error where the arithmetic is a constant
}

// What the stall proof needs of a hardware sum: its arithmetic, words and state.
template <std::floating_point T>
constexpr arithmetic arithmetic_of(T)
{
    constexpr arithmetic a = arithmetic_of_type<T>();
    return a;
}
template <std::floating_point T>
auto words(T x)
{
    if constexpr (std::numeric_limits<T>::digits <= std::numeric_limits<double>::digits)
        return words_of<double>{std::isfinite(x), static_cast<double>(x), std::nullopt};
    else
        return sum_words{std::isfinite(x), static_cast<long double>(x), std::nullopt};
}
template <std::floating_point T>
bool same_state(T a, T b)
{
    return same_value(a, b);
}

// Whether adding term n + 1 and, separately, term n + 2 to the sum after n terms both give every word
// of it back.
template <class Sum>
[[gnu::noinline]] bool next_two_terms_leave(const Sum& s, int n)
{
    for (const int k : {n, n + 1}) {
        Sum next = s;
        int m = k;
        add_term(next, m);  // term k + 1 added to the sum as it is
        if (!same_state(next, s)) return false;
    }
    return true;
}

// Whether the sum s after n terms provably never changes again, whatever the mode: adding term n+1 and,
// separately, term n+2 both give every word of it back. Later terms alternate in sign with magnitudes
// that never grow (n rounds monotonically, and so does 1/n), and rounding is monotone, so a term of
// either sign that leaves the sum alone is followed only by terms that leave it alone; and if either
// of the two moves it, the sum after n terms is not the one after n+1 or n+2. So this is the first n
// from which the sum stands still, no later. Under round-to-nearest that comes once both terms are at
// most half the gap to the neighbour on their side, a tie going to the even sum (the gap below a power
// of two is half the one above); under directed rounding one of the two always moves the sum by an
// ulp, until the terms are zero (n converted to infinity). A compensated sum stands still when both
// its words do; a double quotient also under directed rounding, once binary64 absorbs the terms. An
// infinite or NaN sum never changes. The quick test that the sum surely moves comes first, so the
// walks can ask after every term.
//
// Sum provides add_term, words(s) and same_state(a, b) (every word the same, bit for bit); `quick`
// is the quick test of the arithmetic its every operation is rounded in.
//
// The quick test inline, as the walks ask after every term; the trial terms, all but never needed,
// out of line.
template <class Sum>
[[gnu::always_inline]] inline bool proven_still(const Sum& s, int n, const quick_stall_test& quick)
{
    const auto w = words(s);
    if (!w.finite) return true;
    if (n > std::numeric_limits<int>::max() - 2 || surely_moves(quick, w, n)) [[likely]]
        return false;
    return next_two_terms_leave(s, n);
}

// The same, the quick test's parameters computed from the sum's arithmetic; for a hardware sum at
// compile time.
template <class Sum>
[[gnu::always_inline]] inline bool proven_still(const Sum& s, int n)
{
    if constexpr (std::is_floating_point_v<Sum>) {
        static constexpr quick_stall_test quick = quick_stall_test_of(arithmetic_of_type<Sum>());
        return proven_still(s, n, quick);
    } else {
        return proven_still(s, n, quick_stall_test_of(arithmetic_of(s)));
    }
}

}  // namespace explore
