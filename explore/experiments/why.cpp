#include "why.hpp"

#include "exact.hpp"
#include "observed_walk.hpp"
#include "strategies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

namespace explore {

namespace {

// A partial sum kept for its figures: n, the exact sums' enclosure and the rounded sum, exactly (every
// sum explained here has at most 64 significand bits, so a long double holds it).
struct snapshot {
    int n = 0;
    exact_sum exact;
    long double x = 0.0L;
    bool hit = false;  // as the strategy's own test decides it
};

mpq_class rational(const dyadic& d)
{
    mpq_class q(d.mantissa);
    if (d.exponent >= 0)
        mpq_mul_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(d.exponent));
    else
        mpq_div_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(-d.exponent));
    return q;
}

// a + sign * b, exactly.
dyadic combined(const dyadic& a, const dyadic& b, int sign)
{
    const long e = std::min(a.exponent, b.exponent);
    dyadic d;
    d.exponent = e;
    d.mantissa = (a.mantissa << static_cast<mp_bitcnt_t>(a.exponent - e)) +
                 sign * (b.mantissa << static_cast<mp_bitcnt_t>(b.exponent - e));
    return d;
}

double rounded(const dyadic& d) { return nearest(d.mantissa, 1, d.exponent); }

// x_n - S_n rounded to nearest: 0 - (S_n - x_n), so that a zero shift is +0, never -0. A sum past a long
// double's range (infinite, or beyond it in a format without one) is past a double's too.
double exact_shift(const snapshot& p)
{
    if (!std::isfinite(p.x)) return static_cast<double>(p.x);
    return 0.0 - difference(p.exact, p.x);  // from the enclosure alone where it decides
}

// |x - target| rounded to nearest: the distance the tolerance tests compare (exact in their own types
// near the target, where the difference of the two is exact); infinite past a long double's range.
double exact_distance(long double x, const dyadic& target)
{
    if (!std::isfinite(x)) return std::numeric_limits<double>::infinity();
    return std::fabs(rounded(combined(exact_value(x), target, -1)));
}

// S_b - S_a rounded to nearest: on the two enclosures, or on the exact fractions when they leave it open.
double exact_change(const exact_sum& a, const exact_sum& b)
{
    const enclosure ea = bounds(a), eb = bounds(b);
    const double lo = nearest(eb.lo - ea.hi, 1, -fraction_bits);
    if (const double hi = nearest(eb.hi - ea.lo, 1, -fraction_bits); lo == hi) return lo;
    const fraction fa = exact_partial_sum(a.terms), fb = exact_partial_sum(b.terms);
    return nearest(fb.p * fa.q - fa.p * fb.q, fa.q * fb.q, 0);
}

// One ulp of x in a format of `digits` significand bits; none for 0 (or a sum past a long double's range),
// which has no such ulp.
std::optional<long double> ulp(long double x, int digits)
{
    if (x == 0 || !std::isfinite(x)) return std::nullopt;
    return std::ldexp(1.0L, std::ilogb(x) - digits + 1);
}

snapshot kept(const observed_sum& s) { return {s.n, s.exact, s.x, s.hit}; }

// The first hit, and the parity band that follows it, from the hits in order of n.
struct band_tracker {
    std::optional<int> first;
    int end = 0;
    bool open = false;
    parity_band::ending how = parity_band::ending::walk_end;

    // Whether the band ended with this sum (the sum of n, one past its end).
    bool step(int n, bool hit)
    {
        if (!first) {
            if (hit) {
                first = n;
                end = n;
                open = true;
            }
            return false;
        }
        if (!open) return false;
        if (hit == ((n - *first) % 2 == 0)) {
            end = n;
            return false;
        }
        open = false;
        how = hit ? parity_band::ending::other_parity_hits : parity_band::ending::leading_parity_misses;
        return true;
    }
    // A band of at least two sums of the first hit's parity and one of the other.
    bool has_band() const { return first && end >= *first + 2; }
};

// The tolerance interval's ends as exact dyadics.
struct edges {
    dyadic low, high;
};

edges edges_of(const settings& s)
{
    const dyadic t = exact_value(s.target), e = exact_value(s.tolerance);
    return {combined(t, e, -1), combined(t, e, 1)};
}

double margin_at(const exact_sum& s, const edges& e)
{
    return std::min(std::fabs(difference(s, e.low)), std::fabs(difference(s, e.high)));
}

// An end of the tolerance interval as hi + lo: hi the end rounded to nearest double, lo the rest rounded
// (none when hi is infinite: no S_n comes near that end). Where the target is far larger than the
// sums, |S_n - target| rounded loses their differences, and the end's own value keeps them.
struct split_edge {
    double hi = 0;
    double lo = 0;

    explicit split_edge(const dyadic& e) : hi(rounded(e))
    {
        if (std::isfinite(hi)) lo = rounded(combined(e, exact_value(hi), -1));
    }
    // |S - end| within about half an ulp of it and 2^-100; infinite where hi is (lo is 0 then).
    double distance(const approximate_sum& sum) const { return std::fabs(approximate_difference(sum, hi) - lo); }
};

// The exact sums' margin: the S_n (n >= 1) nearest to an end of the tolerance interval.
struct margin_watch {
    explicit margin_watch(const settings& criteria) : low(edges_of(criteria).low), high(edges_of(criteria).high) {}
    split_edge low, high;
    double least = std::numeric_limits<double>::infinity();
    std::optional<exact_sum> at;

    void see(int n, const exact_row& row)
    {
        if (n == 0) return;
        const double m = std::min(low.distance(row.approx), high.distance(row.approx));
        if (m < least) {
            least = m;
            at = row.sum;
        }
    }
};

// The exact sums' figures, from their walk over the rows, which it works out for the strategies' walks.
exact_why explain_exact(const settings& s, exact_rows& rows)
{
    band_tracker band;
    std::optional<exact_sum> first;
    margin_watch margin(s);
    exact_sum last;
    exact_cursor cursor(rows);
    const strategy_counts c = walk(
        row_sum{&cursor, &cursor.at(0)}, s,
        [&](int n, const row_sum& sum, bool hit, int) {
            band.step(n, hit);
            if (band.first && !first) first = sum.row->sum;
            margin.see(n, *sum.row);
        },
        [&](int, const row_sum& sum) { last = sum.row->sum; });
    exact_why w;
    const dyadic target = exact_value(s.target);
    w.walked = c.streak_end.value_or(s.max_terms);
    if (first) w.first_hit = figure{first->terms, std::fabs(difference(*first, target))};
    if (band.has_band()) w.band = parity_band{*band.first, band.end, 0, 0, 0, {}, {}, band.how};
    if (c.streak_end) w.streak_end = figure{*c.streak_end, std::fabs(difference(last, target))};
    if (margin.at) w.margin = figure{margin.at->terms, margin_at(*margin.at, edges_of(s))};
    return w;
}

// Whether S_n - S_a + x_a, the exact sum of n with the shift of a held, is within the tolerance: on the
// enclosures, or on the exact fractions when they leave it open.
bool held_shift_hits(const exact_sum& sum, const snapshot& a, const settings& s)
{
    const mpq_class offset = rational(exact_value(a.x)) - rational(exact_value(s.target));
    const mpq_class tolerance = rational(exact_value(s.tolerance));
    const enclosure n = bounds(sum), at = bounds(a.exact);
    mpq_class lo(n.lo - at.hi), hi(n.hi - at.lo);
    mpq_div_2exp(lo.get_mpq_t(), lo.get_mpq_t(), fraction_bits);
    mpq_div_2exp(hi.get_mpq_t(), hi.get_mpq_t(), fraction_bits);
    lo += offset;
    hi += offset;
    if (lo >= -tolerance && hi <= tolerance) return true;
    if (hi < -tolerance || lo > tolerance) return false;
    const fraction fn = exact_partial_sum(sum.terms), fa = exact_partial_sum(a.exact.terms);
    const mpq_class v = mpq_class(fn.p, fn.q) - mpq_class(fa.p, fa.q) + offset;
    return abs(v) <= tolerance;
}

// The first of the sums offered at which |x_n - S_n|, rounded to a double, is largest. Each comes with
// `size`, that magnitude approximately (approximate_shift, whose error is far below `doubt`, itself above
// an ulp of the size): outside the doubt the approximations order the rounded magnitudes, within it
// those decide, worked out exactly, the earlier sum kept where they are equal.
struct largest_shift {
    std::optional<snapshot> at;
    double size = -1;
    std::optional<double> rounded;  // |x - S| at `at`, rounded, once worked out
    // size less and plus the doubt, worked out once a size: most sums offered fall below the first.
    double below = bounds_of(-1).first, above = bounds_of(-1).second;

    static std::pair<double, double> bounds_of(double size)
    {
        const double doubt = 0x1p-50 * size + 0x1p-90;
        return {size - doubt, size + doubt};
    }
    // Takes no more sums: every size falls below from now on.
    void close() { below = above = std::numeric_limits<double>::infinity(); }
    // Most sums offered fall below: that compare is inlined into the walk, the rest is not.
    [[gnu::always_inline]] void offer(const observed_sum& now, double d)
    {
        if (d < below) [[likely]]
            return;
        consider(kept(now), d);
    }
    // Given the sum's snapshot, not the sum: the walk need not keep the observed sum in memory for it.
    [[gnu::noinline]] void consider(const snapshot& now, double d)
    {
        if (d <= above) {
            if (!rounded) rounded = std::fabs(exact_shift(*at));
            const double exact = std::fabs(exact_shift(now));
            if (!(exact > *rounded)) return;
            rounded = exact;
        } else {
            rounded.reset();
        }
        size = d;
        std::tie(below, above) = bounds_of(d);
        at = now;
    }
};

// The observers' see() below are inlined into the walk's (gnu::always_inline): called apart, most of
// them would cost more than their work, which for most sums is a test or two.

// The strategy's first hit and the parity band after it, with the sums at the band's ends and one past.
struct band_watch {
    band_tracker track;
    std::optional<snapshot> first, after;
    // The band's last sum so far: every sum while it is open (a plain copy, which an optional's
    // assignment, a call, was not; meaningful once there is a first hit).
    snapshot end;
    bool ended_now = false;  // the band ended with the sum just seen
    bool window = false;     // see in_window

    [[gnu::always_inline]] void see(const observed_sum& now)
    {
        if (!track.first && !now.hit) return;  // nothing yet to track, and nothing ended or in the window
        const bool had_first = track.first.has_value();
        ended_now = track.step(now.n, now.hit);
        if (!had_first && track.first) first = kept(now);
        if (track.open) end = kept(now);  // open after the step: this sum is the band's end
        if (ended_now) after = kept(now);
        window = track.first && (track.open || ended_now);
    }
    // Whether the sum just seen lies from the first hit to one past the band's end: the stretch the peak
    // shift and the stalls are taken over.
    bool in_window() const { return window; }
    // Whether the band is over without two sums of the first hit's parity: there is none.
    bool none() const { return track.first && !track.open && !track.has_band(); }
};

// Observers of the band's window alone: they see its sums only, after one test for all of them.
template <walk_observer... Observers>
struct band_window {
    explicit band_window(const band_watch& b, Observers&... observer) : band(b), observers(observer...) {}
    const band_watch& band;
    std::tuple<Observers&...> observers;

    [[gnu::always_inline]] void see(const observed_sum& s)
    {
        if (band.in_window()) std::apply([&s](auto&... observer) { (observer.see(s), ...); }, observers);
    }
};

// The shift of largest magnitude over the sums it sees: the band's window (band_window).
struct peak_watch {
    largest_shift peak;

    [[gnu::always_inline]] void see(const observed_sum& now) { peak.offer(now, std::fabs(now.shift)); }
};

// The longest stall over the sums it sees, the band's window (band_window): the sums of one parity
// standing still, from two past the first hit on (the first of the stalls as long, when several are).
struct stall_watch {
    explicit stall_watch(const band_watch& b) : band(b) {}
    const band_watch& band;
    std::optional<snapshot> open[2];  // by parity of n: where its current stall started
    // By parity of n: the window's last sum of that parity, so that as the sum of n comes, recent[n % 2]
    // is the sum of n - 2 and the other the sum of n - 1 (the window's sums being consecutive). Each sum
    // written once, where shifting two along took two copies of every sum.
    snapshot recent[2];
    std::optional<std::pair<snapshot, snapshot>> longest;

    void ended(std::optional<snapshot>& start, const snapshot& end)
    {
        if (!longest || end.n - start->n > longest->second.n - longest->first.n) longest.emplace(*start, end);
        start.reset();
    }
    // Ends the open stalls at `last`, the window's last sum, or at `before` it for the other parity.
    void close(const snapshot& last, const snapshot& before)
    {
        for (auto& start : open)
            if (start) ended(start, (last.n - start->n) % 2 == 0 ? last : before);
    }
    [[gnu::always_inline]] void see(const observed_sum& now)
    {
        // Only the window's sums are ever a stall's ends, the ones before it never looked back at.
        snapshot& two_before = recent[now.n % 2];
        if (now.n >= *band.track.first + 2) {
            auto& start = open[now.n % 2];
            if (now.x == two_before.x) {
                if (!start) start = two_before;
            } else if (start) {
                ended(start, two_before);
            }
        }
        two_before = kept(now);
        if (band.ended_now) close(two_before, recent[(now.n + 1) % 2]);
    }
    // The walk ended inside the window, on the later of the two recent sums.
    void finish()
    {
        if (!band.track.open) return;
        const bool even_last = recent[0].n > recent[1].n;
        close(recent[even_last ? 0 : 1], recent[even_last ? 1 : 0]);
    }
};

// The search for the first n after the first hit a, of the other parity, at which S_n with the shift of
// a held is a hit. The sums after n lie between S_{n-1} and S_n, so once both, shifted, lie clear of
// the tolerance on one side, no later one hits and the search ends.
struct held_shift_search {
    held_shift_search(const band_watch& b, const settings& criteria) : band(b), s(criteria) {}
    const band_watch& band;
    const settings& s;
    double held = 0;    // x_a - S_a, approximately
    double before = 0;  // S_{n-1} - target, approximately
    // The approximations err by half an ulp of each double, far less than this bound on side's doubt.
    double doubt = 0;
    bool searching = true;
    std::optional<int> found;

    // |d + held| - tolerance's sign, d = S_n - target approximately: 0 where it is in doubt.
    int side(double d) const
    {
        const double away = std::fabs(d + held) - s.tolerance;
        return away > doubt ? 1 : away < -doubt ? -1 : 0;
    }
    [[gnu::always_inline]] void see(const observed_sum& now)
    {
        if (!band.first || !searching) return;
        const snapshot& a = *band.first;
        const double d = approximate_difference(now.approx, s.target);
        if (now.n == a.n) {
            held = now.shift;
            doubt = 0x1p-50 * (s.tolerance + std::fabs(held)) + 0x1p-90;
            before = d;
            return;
        }
        if (band.none()) {
            searching = false;
            return;
        }
        if ((now.n - a.n) % 2 == 1) {
            const int where = side(d);
            if (where < 0 || (where == 0 && held_shift_hits(now.exact, a, s))) {
                found = now.n;
                searching = false;
                return;
            }
        }
        // Clear on one side: both shifted sums beyond the same end of the tolerance interval.
        const bool clear = side(d) > 0 && side(before) > 0 && (d + held > 0) == (before + held > 0);
        if (clear) searching = false;
        before = d;
    }
    // Asked only past the counts' end: without a first hit by then there is none to search from.
    bool wants_more(int) const { return searching && band.first; }
};

// The largest |x_n - S_n| over n = 1 .. `to` (largest_shift), infinite from where it leaves the range of
// a double.
struct error_watch {
    explicit error_watch(int last) : to(last) {}
    int to = 0;
    largest_shift worst;
    std::optional<int> infinite_at;

    int watched_to = to;  // to, or 0 from the first infinite error on

    [[gnu::always_inline]] void see(const observed_sum& now)
    {
        // Below the largest so far, hence finite: most sums, one compare, before even the range of n.
        if (std::fabs(now.shift) < worst.below) [[likely]]
            return;
        if (static_cast<unsigned>(now.n - 1) >= static_cast<unsigned>(watched_to)) {  // n in 1 .. watched_to
            // Past them (n only grows) nothing is offered again: the one compare then turns every sum away.
            if (now.n > 0) worst.close();
            return;
        }
        // A finite approximation means x_n is finite as a double; past a double's range the
        // approximation fails, and the exact figure is taken.
        if (!std::isfinite(now.shift)) [[unlikely]] {
            const double d =
                std::isinf(static_cast<double>(now.x)) ? std::fabs(exact_shift(kept(now))) : std::fabs(now.shift);
            if (std::isinf(d)) {
                infinite_at = now.n;
                watched_to = 0;
                return;
            }
            worst.offer(now, d);
            return;
        }
        worst.offer(now, std::fabs(now.shift));
    }
    bool wants_more(int n) const { return n < to; }
    figure largest() const
    {
        if (infinite_at) return {*infinite_at, std::numeric_limits<double>::infinity()};
        if (worst.at) return {worst.at->n, worst.rounded.value_or(std::fabs(exact_shift(*worst.at)))};
        return {};
    }
};

// The first n of 1 .. `to` at which the strategy's test decides otherwise than the exact test of S_n.
struct test_watch {
    explicit test_watch(int last) : to(last) {}
    int to = 0;
    std::optional<int> differs;

    bool watching = true;  // until they differ, or n passes `to`

    [[gnu::always_inline]] void see(const observed_sum& now)
    {
        if (now.exact_hit == now.hit || !watching) [[likely]]  // most sums: one compare, before the range of n
            return;
        if (static_cast<unsigned>(now.n - 1) >= static_cast<unsigned>(to)) {  // n in 1 .. to
            watching = now.n == 0;  // n only grows: past `to` none is looked at again
            return;
        }
        differs = now.n;
        watching = false;
    }
    bool wants_more(int n) const { return n < to && !differs; }
};

// The sums the first-hit and run figures are taken at: the exact sums' first hit, the first complete
// run's end, and the last miss before it.
struct points_watch {
    points_watch(int exact_first_hit, int length) : exact_first(exact_first_hit), streak_length(length) {}
    int exact_first = -1;
    int streak_length = 0;
    std::optional<snapshot> at_exact, streak_done;
    // A miss's n and x_n: only those are figures, and most sums before a run are misses.
    struct miss {
        int n = 0;  // none at 0
        long double x = 0;
    };
    miss last;    // the last miss so far, kept on past the run: that costs less than a test of every sum
    miss before;  // the last miss before the first complete run, taken as it completes

    [[gnu::always_inline]] void see(const observed_sum& now)
    {
        if (now.n == exact_first) at_exact = kept(now);
        if (!now.hit) last = {now.n, now.x};  // at 0 too, which leaves the miss at none
        // A complete run's last sum is a hit, so `last` is the miss before it.
        if (now.streak == streak_length && !streak_done) [[unlikely]] {
            streak_done = kept(now);
            before = last;
        }
    }
    bool wants_more(int n) const { return n < exact_first; }
};

// n^2 ulp(x_n): the terms over which the rounded term 1/n steps by one ulp of the sum.
std::optional<double> term_step(const snapshot& p, int digits)
{
    const auto u = ulp(p.x, digits);
    if (!u || p.n == 0) return std::nullopt;
    return static_cast<double>(static_cast<long double>(p.n) * p.n * *u);
}

void first_hit_figures(strategy_why& w, const snapshot& first, const settings& s)
{
    const dyadic target = exact_value(s.target);
    w.first_hit = figure{first.n, exact_distance(first.x, target)};
    w.sum = static_cast<double>(first.x);
    w.truncation = std::fabs(difference(first.exact, target));
    w.exact_hit_there = is_hit(first.exact, s.target, s.tolerance);
    w.rounding = exact_shift(first);
    if (const auto u = ulp(first.x, w.digits)) w.rounding_ulps = w.rounding / static_cast<double>(*u);
}

void band_figures(strategy_why& w, const band_watch& band, const held_shift_search& held)
{
    if (!band.track.has_band()) return;
    const snapshot &start = *band.first, &end = band.end;
    parity_band b{start.n,
                  end.n,
                  exact_shift(start),
                  exact_shift(end),
                  0,
                  term_step(start, w.digits),
                  term_step(end, w.digits),
                  band.track.how};
    if (band.after) b.shift_after = exact_shift(*band.after);
    w.band = b;
    if (held.found) w.held_shift_hit = figure{*held.found, b.shift_start};
}

void run_figures(strategy_why& w, const points_watch& points, const settings& s)
{
    const dyadic target = exact_value(s.target);
    if (points.at_exact) {
        w.at_exact_first_hit = figure{points.at_exact->n, exact_distance(points.at_exact->x, target)};
        w.hit_at_exact_first_hit = points.at_exact->hit;
    }
    if (!points.streak_done) return;
    const snapshot& done = *points.streak_done;
    w.streak_end = figure{done.n, exact_distance(done.x, target)};
    if (points.before.n != 0 && points.before.n == done.n - s.streak_length)
        w.miss_before_streak = figure{points.before.n, exact_distance(points.before.x, target)};
}

void stall_figures(strategy_why& w, const stall_watch& stalls, const peak_watch& peak, const band_watch& band)
{
    if (peak.peak.at) w.peak_shift = figure{peak.peak.at->n, exact_shift(*peak.peak.at)};
    if (!stalls.longest) return;
    const auto& [a, b] = *stalls.longest;
    stall st;
    st.start = a.n;
    st.end = b.n;
    st.shift_start = exact_shift(a);
    st.shift_end = exact_shift(b);
    st.exact_change = exact_change(a.exact, b.exact);
    st.middle = a.n + 2 * ((b.n - a.n) / 4);
    const double pair = 1.0 / ((static_cast<double>(st.middle) + 1) * (static_cast<double>(st.middle) + 2));
    if (const auto u = ulp(a.x, w.digits)) st.pair_change_ulps = pair / static_cast<double>(*u);
    w.longest_stall = st;
    if (w.peak_shift && w.band && band.after && w.peak_shift->n <= st.start) {
        const double change = w.band->shift_after - w.peak_shift->value;
        const double part = st.shift_end - st.shift_start;
        if (change != 0 && part / change > 0) w.stall_share = part / change;
    }
}

// The figures of one strategy, from one walk of its sums (observed_walk) that goes on past its counts'
// end to the exact sums' first hit and run end (the term limit when they complete no run) and until the
// held-shift search is over.
template <class Sum>
strategy_why explain_strategy(std::string name, int digits, const Sum& zero, const settings& s, const exact_why& exact,
                              exact_rows& rows)
{
    strategy_why w;
    w.strategy = std::move(name);
    w.digits = digits;
    band_watch band;
    peak_watch peak;
    stall_watch stalls(band);
    band_window in_band(band, peak, stalls);
    held_shift_search held(band, s);
    error_watch errors(exact.walked);
    test_watch tests(exact.walked);
    points_watch points(exact.first_hit ? exact.first_hit->n : -1, s.streak_length);
    struct walked_to {
        int n = 0;
        void see(const observed_sum& now) { n = now.n; }
    } walked;
    // Every figure but the held shift's is taken over the walk to the counts' end or to `last`, if later.
    const int last = std::max(exact.walked, exact.first_hit ? exact.first_hit->n : 0);
    bounds_watch bound_watch(w.strategy, bound_rules_for(zero), bound_request{s, default_failure_probability}, nullptr,
                             bounds_watch::scope::hits);
    up_to window(last, band, in_band, points, walked, bound_watch);
    const strategy_counts c = observed_walk(zero, s, rows, window, held, errors, tests);
    w.bounds = bound_watch.result(c);
    stalls.finish();
    w.walked = walked.n;
    if (c.missing == missing_reason::still_on_a_miss) w.still_from = c.settled_at;
    if (c.missing == missing_reason::overflow) w.overflow = c.settled_at;
    if (band.first) first_hit_figures(w, *band.first, s);
    band_figures(w, band, held);
    run_figures(w, points, s);
    stall_figures(w, stalls, peak, band);
    w.largest_error = errors.largest();
    w.largest_error_to = exact.walked;
    w.test_differs = tests.differs;
    return w;
}

bool wanted(const std::vector<std::string>& only, const std::string& name)
{
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

}  // namespace

bool rounding_below_margin(const strategy_why& w, const exact_why& exact)
{
    return w.largest_error_to >= exact.walked && w.largest_error.value < exact.margin.value && !w.test_differs;
}

std::vector<std::string> explained_strategies(const std::vector<arithmetic>& emulated)
{
    std::vector<std::string> names;
    if (emulated.empty())
        for_each_strategy([&](const strategy_info& info, auto zero) {
            if constexpr (!std::is_same_v<decltype(zero), exact_sum>) names.emplace_back(info.name);
        });
    for (const auto& a : emulated) names.push_back(display_name(a) + " " + std::string(display_name(a.mode)));
    return names;
}

why_result explain(const settings& s, const std::vector<arithmetic>& emulated, const std::vector<std::string>& only)
{
    exact_rows rows(s);
    why_result r{s, explain_exact(s, rows), {}};
    const auto names = explained_strategies(emulated);
    auto name = names.begin();
    if (emulated.empty()) {
        for_each_strategy([&](const strategy_info& info, auto zero) {
            if constexpr (!std::is_same_v<decltype(zero), exact_sum>) {
                if (wanted(only, *name))
                    r.strategies.push_back(explain_strategy(*name, info.digits, zero, s, r.exact, rows));
                ++name;
            }
        });
        return r;
    }
    for (const auto& a : emulated) {
        if (wanted(only, *name))
            with_empty_sum(a, [&](auto zero) {
                r.strategies.push_back(explain_strategy(*name, a.format.precision, std::move(zero), s, r.exact, rows));
            });
        ++name;
    }
    return r;
}

}  // namespace explore
