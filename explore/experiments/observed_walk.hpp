// The walk with the exact sums beside it, for observers that take figures from every sum: the one
// walk the counts come from (walk_on), each sum shown with its S_n to every observer in turn.
#pragma once

#include "exact.hpp"
#include "walk.hpp"

#include <algorithm>
#include <concepts>
#include <limits>
#include <tuple>
#include <vector>

namespace explore {

// S_n with what the observers read of it: its two-double approximation and its tolerance test.
struct exact_row {
    exact_sum sum;
    approximate_sum approx;
    bool hit = false;
};

// The rows of S_0, S_1, ... under one criterion, each worked out once for all the walks beside it (the
// strategies explained under one setting) rather than once a walk: for the first `kept` n, so that the
// memory stays bounded whatever the term limit; past them each walk works out its own (exact_cursor).
class exact_rows {
public:
    explicit exact_rows(const criterion& c, int kept = 1 << 16)
        : limit(kept), hits(hit_interval_of(c.target, c.tolerance))
    {
        rows.reserve(static_cast<std::size_t>(kept));  // memory is taken as the rows are written
        rows.emplace_back();
        complete(rows.back());
    }
    const int limit;

    // The row after r, in place: r's sum advanced by one term, then its figures.
    void advance(exact_row& r) const
    {
        int n = r.sum.terms;
        add_term(r.sum, n);
        complete(r);
    }
    // The row of n, for n < limit and at most one past the last row asked for.
    const exact_row& at(int n)
    {
        if (n == made) [[unlikely]]
            extend();
        return rows[static_cast<std::size_t>(n)];
    }
    // The rows made so far, made_rows()[0 .. made_count() - 1]: they never move, their storage being
    // reserved whole at the start.
    const exact_row* made_rows() const { return rows.data(); }
    int made_count() const { return made; }

private:
    hit_interval hits;
    std::vector<exact_row> rows;
    int made = 1;  // rows.size(), kept apart: the size divides by a row's 56 bytes

    void complete(exact_row& r) const
    {
        r.approx = approximate(r.sum);
        r.hit = decide(r.sum, hits).hit;
    }
    // A block of rows at a time (up to the limit): the walks ask for them one by one, and most of a
    // row's cost would be the call. The row in the making is a local and the count of rows made is
    // written once: the sum's step, a call, would otherwise have the loop reload both from the object.
    [[gnu::noinline]] void extend()
    {
        const int to = std::min(limit, made + 64);
        exact_row row = rows.back();
        for (int n = made; n < to; ++n) {
            advance(row);
            rows.push_back(row);
        }
        made = to;
    }
};

// One walk's way through the rows, n = 0, 1, ... in turn: the shared rows, then rows of its own.
class exact_cursor {
public:
    explicit exact_cursor(exact_rows& r) : rows(r) {}
    // One compare for most n: the rows the cursor knows to be made, whichever walk made them.
    const exact_row& at(int n)
    {
        if (n < known) [[likely]]
            return made[n];
        return next(n);
    }

private:
    [[gnu::noinline]] const exact_row& next(int n)
    {
        if (n >= rows.limit) return beyond(n);
        const exact_row& row = rows.at(n);
        made = rows.made_rows();
        known = rows.made_count();
        return row;
    }
    const exact_row& beyond(int n)
    {
        if (n == rows.limit) own = rows.at(n - 1);
        rows.advance(own);
        return own;
    }
    exact_rows& rows;
    const exact_row* made = nullptr;
    int known = 0;
    exact_row own;
};

// The exact sums as a walk drives them: each term a row of the cursor's, worked out once for every walk
// beside it. Its tolerance test is the rows' own, made under their criterion: the walk's.
struct row_sum {
    exact_cursor* cursor = nullptr;
    const exact_row* row = nullptr;  // valid until the cursor moves on
};
inline void add_term(row_sum& s, int& n)
{
    ++n;
    s.row = &s.cursor->at(n);
}
inline bool is_hit(const row_sum& s, double, double) { return s.row->hit; }

// x - S_n within about 2^-100 and half an ulp of the result, from S_n's approximation alone: for finding
// where a figure is largest; its value is then taken exactly. A float or double x is its own high part.
template <std::floating_point T>
double approximate_shift(const approximate_sum& s, T x)
{
    if constexpr (std::numeric_limits<T>::digits <= std::numeric_limits<double>::digits) {
        return 0.0 - approximate_difference(s, static_cast<double>(x));
    } else {
        const auto high = static_cast<double>(x);
        const auto low = static_cast<double>(x - static_cast<long double>(high));  // exact: at most 11 bits
        return low - approximate_difference(s, high);
    }
}

// One sum of the walk as its observers see it: x_n exactly (every sum they are given has at most 64
// significand bits; beyond a long double's range it is infinite), S_n's enclosure, its approximation and
// exact tolerance test, the strategy's own test and the run of hits it is in.
struct observed_sum {
    int n = 0;
    long double x = 0.0L;
    const exact_sum& exact;
    const approximate_sum& approx;
    bool exact_hit = false;
    double shift = 0;  // x_n - S_n approximately (approximate_shift)
    bool hit = false;
    int streak = 0;
    bool after_counts = false;  // the counts' walk has ended: the walk goes on for its observers
};

// An observer of the walk: see(sum) for every sum in order of n, the empty one first; it may ask the
// walk to go on past the counts' end (wants_more(n): the sum after n is wanted).
template <class Observer>
concept walk_observer = requires(Observer& observer, const observed_sum& s)
{
    observer.see(s);
};

template <walk_observer Observer>
bool wants_more(const Observer& observer, int n)
{
    if constexpr (requires { observer.wants_more(n); })
        return observer.wants_more(n);
    else
        return false;
}

// Observers that see the sums of the counts' walk and, past it, those up to n = last only: the walk
// their figures are taken over is the same whatever another observer asks for beyond. Each sees the
// sums in the order given, after the observers before them; one test a sum for all of them.
template <walk_observer... Observers>
struct up_to {
    explicit up_to(int to, Observers&... observer) : last(to), observers(observer...) {}
    int last;
    std::tuple<Observers&...> observers;

    void see(const observed_sum& s)
    {
        if (!s.after_counts || s.n <= last) std::apply([&s](auto&... observer) { (observer.see(s), ...); }, observers);
    }
    bool wants_more(int n) const
    {
        return n < last &&
               std::apply([n](const auto&... observer) { return (explore::wants_more(observer, n) || ...); },
                          observers);
    }
};

// Walks zero's sums under s (walk_on) with S_n from `rows`, showing each to the observers in the order
// given, so that one may read what an earlier one kept of the same sum, and going on while any of them
// wants more. Inlined, with the walk and its per-sum lambda, into the caller, whose observers then
// live in its own frame: called apart, the walk reached every observer's state through a reference for
// every sum.
template <class Sum, walk_observer... Observers>
[[gnu::always_inline]] inline strategy_counts observed_walk(const Sum& zero, const settings& s, exact_rows& rows,
                                                            Observers&... observers)
{
    exact_cursor exact(rows);
    bool after_counts = false;
    const auto each = [&](int n, const Sum& x, bool hit, int streak) __attribute__((always_inline))
    {
        const exact_row& row = exact.at(n);
        const auto value = number(x);
        const observed_sum now{n,           static_cast<long double>(value),      row.sum, row.approx,
                               row.hit,     approximate_shift(row.approx, value), hit,     streak,
                               after_counts};
        (observers.see(now), ...);
    };
    // walk_on asks for more only once the counts' walk is over.
    return walk_on(zero, s, each, [&](int n) {
        after_counts = true;
        return (wants_more(observers, n) || ...);
    });
}

}  // namespace explore
