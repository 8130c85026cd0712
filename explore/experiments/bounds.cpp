#include "bounds.hpp"

#include "analysis.hpp"
#include "shared_work.hpp"
#include "stochastic.hpp"
#include "stochastic_runs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace explore {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The longest block of decisions judged on one bracket (bounds_watch::start_block), and the ring of term
// sums worked out ahead, room for a block from any n of the one before.
constexpr int max_block = 1024;
constexpr std::size_t ring_size = std::size_t{2} * max_block, ring_mask = ring_size - 1;

// One step up from a nonnegative double: the next double above it (infinity stays). After an operation
// rounded to nearest, whose result is within half an ulp of the exact one, this is never below it.
double up(double v)
{
    if (!(v < infinity)) return v;
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) + 1);
}
// One step down from a nonnegative double (0 stays).
double down(double v)
{
    if (v == 0 || !(v < infinity)) return v;
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) - 1);
}
// The operations on nonnegative operands, each result from above; a zero result of exact operands
// (an operand 0) stays 0, so that a bound of no error is 0.
double up_add(double a, double b)
{
    const double v = a + b;
    return v == 0 ? 0 : up(v);
}
double up_mul(double a, double b) { return a == 0 || b == 0 ? 0 : up(a * b); }
double up_div(double a, double b) { return a == 0 ? 0 : up(a / b); }
double up_sqrt(double a) { return a == 0 ? 0 : up(std::sqrt(a)); }

// |v| rounded up to a double.
double up_magnitude(long double v)
{
    const long double m = std::fabs(v);
    const auto d = static_cast<double>(m);
    return static_cast<long double>(d) < m ? up(d) : d;
}
double down_magnitude(long double v)
{
    const long double m = std::fabs(v);
    const auto d = static_cast<double>(m);
    return static_cast<long double>(d) > m ? down(d) : d;
}

// The sums the bounds are made of are accumulated rounding to nearest, each a nonnegative expression of
// additions, products, quotients by positive numbers and roots of fewer than 2^34 rounded operations
// in a row (below 2^31 terms, a few operations a term, the worst-case envelope of stochastic rounding
// chaining each term on the one before): each operation errs by a factor within (1 +- 2^-53), so the
// exact value is at most (1 - 2^-53)^-(2^34) < 1 + 2^-18 times the computed one. A bound is read out
// as the computed one so raised, and is never below its exact value.
double inflated(double v) { return v == 0 ? 0 : up(v * (1 + 0x1p-18)); }

// A libm result (exp, log: not correctly rounded) made an upper bound: a few ulps above, far more than
// glibc's documented errors of one or two.
double libm_up(double v) { return up(v * (1 + 0x1p-48)); }

// Whether the whole number k converts exactly to a format of p significand bits (unbounded exponents,
// or bounded with k below the overflow threshold).
bool exact_in(long k, int p)
{
    const auto bits = static_cast<int>(std::bit_width(static_cast<unsigned long>(k)));
    return bits <= p || (k & ((1L << (bits - p)) - 1)) == 0;
}

// The n below which every whole number converts exactly to the rules' format (to binary64 for the
// double-quotient sums) and lies within its range, `largest`: exact_in, and no overflow, without a test.
int exact_below(const bound_rules& r, double largest)
{
    const int representable = r.sum == accumulation::double_quotient || r.precision >= 31
                                  ? std::numeric_limits<int>::max()
                                  : 1 << r.precision;
    return largest < representable ? static_cast<int>(largest) : representable;
}

// gamma_m(c) = m c / (1 - m c), Higham's Lemma 3.1 for |delta| <= c: infinite once m c >= 1.
double gamma_up(double m, double c)
{
    const double mc = up_mul(m, c);
    if (!(mc < 1)) return infinity;
    return up_div(mc, down(1 - mc));
}

// The share of the failure probability 2 exp(-lambda^2/2) Azuma-Hoeffding gives for a deviation of
// lambda times the root of the summed squared bounds. ln 2 - ln P, not ln(2 / P): the quotient
// overflows for a subnormal P. Both parts are positive (P < 1), so the difference adds their relative
// errors (ln2 rounded, libm's log within an ulp or two) without cancelling: with the subtraction's and the
// root's roundings well under the 2^-48 that libm_up adds.
double lambda_of(double failure_probability)
{
    return libm_up(std::sqrt(2 * (std::numbers::ln2 - std::log(failure_probability))));
}

// |S_n| from above: the fixed-point sum is within about 2^-100 of S_n (approximate_difference).
double exact_magnitude_up(const exact_sum& s) { return up_add(std::fabs(approximate_difference(s, 0.0)), 0x1p-90); }

// |x - S_n| rounded to nearest; infinite past a double's range.
double rounded_error(const exact_sum& s, long double x)
{
    if (!std::isfinite(x) || std::fabs(x) > static_cast<long double>(std::numeric_limits<double>::max()))
        return infinity;
    return std::fabs(difference(s, x));
}

}  // namespace

const char* key_of(bound_kind k)
{
    switch (k) {
    case bound_kind::running:
        return "running";
    case bound_kind::a_priori:
        return "a-priori";
    case bound_kind::probabilistic:
        return "probabilistic";
    case bound_kind::probabilistic_sum:
        return "probabilistic-a-priori";
    case bound_kind::stochastic:
        return "stochastic";
    }
    return "";
}

bound_rules bound_rules_of(const arithmetic& a)
{
    return {a.format.precision, a.mode, a.sum, a.format.bounded, a.format.emin, a.format.emax, true};
}

bound_rules bound_rules_of(strategy_id id)
{
    const auto of = [](const number_format& f, accumulation sum) {
        return bound_rules{f.precision, rounding::nearest, sum, true, f.emin, f.emax};
    };
    switch (id) {
    case strategy_id::float_sum:
        return of(named_formats[2], accumulation::plain);
    case strategy_id::double_quotient:
        return of(named_formats[2], accumulation::double_quotient);
    case strategy_id::compensated:
        return of(named_formats[2], accumulation::compensated);
    case strategy_id::long_double:
        return of(named_formats[4], accumulation::plain);
    case strategy_id::double_sum:
    case strategy_id::exact:
        break;
    }
    return of(named_formats[3], accumulation::plain);
}

double martingale_lambda(double failure_probability) { return lambda_of(failure_probability); }

namespace {

bound_units units_of(const bound_rules& r)
{
    bound_units w{};
    w.u = std::ldexp(1.0, -r.precision);
    const bool to_nearest = r.mode == rounding::nearest || r.mode == rounding::nearest_away;
    w.op = to_nearest ? w.u : 2 * w.u;
    w.add = w.op;
    w.term = w.op;
    w.largest = infinity;
    if (r.bounded) {
        // The spacing 2^(emin - p + 1), at least the least double (an upper bound when it is below).
        const double spacing =
            std::max(std::ldexp(1.0, r.emin - r.precision + 1), std::numeric_limits<double>::denorm_min());
        w.step = to_nearest ? spacing / 2 : spacing;
        w.largest = std::ldexp(2 - std::ldexp(1.0, 1 - r.precision), r.emax);
    }
    if (r.sum == accumulation::double_quotient) {
        // The quotient in binary64 (n exact there), the sum added in binary64 and rounded to the format:
        // |a - fl(fl64(a))| <= u53 |fl64(a)| + u |fl(..)| <= (u + u53 (1 + u)) |fl(..)|.
        w.term = 0x1p-53;
        w.step = 0;
        w.add = up_add(w.op, up_mul(0x1p-53, 1 + w.op));
    }
    return w;
}

stochastic_units stochastic_units_of(const bound_rules& r)
{
    bound_rules rounded_to_nearest = r;
    rounded_to_nearest.mode = rounding::nearest;
    const bound_units w = units_of(rounded_to_nearest);
    const bool binary64 = r.sum == accumulation::double_quotient;
    return {w.u,      binary64 ? 0x1p-52 : 2 * w.u, 2 * w.u, binary64 ? 0 : 2 * w.step, w.largest,
            binary64, r.n_rounded_stochastically};
}

}  // namespace

stochastic_envelope::stochastic_envelope(const bound_rules& r)
    : precision_(r.precision), units_(stochastic_units_of(r)), exact_below_(exact_below(r, units_.largest))
{
}

// Term n's error t_n - 1/n is a deterministic part and zero-mean ones (the division rounded
// stochastically, and n's conversion where it is too), each bounded from above here. Below exact_below_
// n converts exactly: the division's alone, the other parts' sums left as they are rather than added 0.
void stochastic_envelope::add(int n, double exact_up)
{
    if (n >= exact_below_) [[unlikely]] {
        add_converted(n, exact_up);
        return;
    }
    const double spread = units_.division / static_cast<double>(n) + units_.step;
    squares_ += spread * spread;
    grow(n, spread, exact_up);
}

void stochastic_envelope::add_converted(int n, double exact_up)
{
    const auto k = static_cast<double>(n);
    double drift = 0, spread = 0, conversion = 0;
    if (k > units_.largest) {
        drift = 2 / k;  // n rounds to the largest value or overflows: 0 < t_n < 2/n, for p >= 2
    } else if (units_.in_binary64 || exact_in(n, precision_)) {
        spread = units_.division / k + units_.step;
    } else if (units_.conversion) {
        // fl(n) = n (1 + d), |d| < 2u, E d = 0 given every earlier choice (Connolly, Higham & Mary 2021:
        // the errors of stochastic rounding, in the order they are made, are mean independent with
        // mean zero). 1/fl(n) - 1/n = -d/n + d^2 / ((1 + d) n) exactly: a zero-mean step within 2u/n of
        // the martingale, and a bias from 0 to 4u^2 / ((1 - 2u) n), a drift. 1/fl(n) <= 1 / ((1 - 2u) n).
        const double two_u = 2 * units_.u;
        const double near = 1 / (down(1 - two_u) * k);
        conversion = two_u / k;
        drift = two_u * two_u * near;
        spread = units_.division * near + units_.step;
    } else {
        // 1/fl(n) errs from 1/n by at most u / ((1 - u) n), and is itself at most 1 / ((1 - u) n).
        const double near = 1 / (down(1 - units_.u) * k);
        drift = units_.u * near;
        spread = units_.division * near + units_.step;
    }
    drift_ += drift;
    squares_ += spread * spread;
    // 0 but where n converts stochastically.
    squares_ += conversion * conversion;
    grow(n, drift + conversion + spread, exact_up);
}

// The envelope D_n past term n, whose error is within term_bound.
void stochastic_envelope::grow(int n, double term_bound, double exact_up)
{
    if (n == 1) {  // 0 + t_1 is exact
        envelope_ += term_bound;
        return;
    }
    // a_n = x_{n-1} + t_n: |a_n| <= |S_n| + D_{n-1} + |t_n - 1/n|, and the addition errs by < 2u |a_n|.
    const double e = units_.addition * ((exact_up + envelope_) + term_bound);
    squares_ += e * e;
    envelope_ += term_bound + e;
}

double stochastic_envelope::bound(double lambda) const { return inflated(raw(lambda)); }

bounds_watch::bounds_watch(std::string strategy, const bound_rules& rules, const bound_request& r,
                           const bound_row_sink* rows, scope kept)
    : request_(r), rows_(rows), scope_(kept), units_(units_of(rules))
{
    out_.strategy = std::move(strategy);
    out_.rules = rules;
    lambda_ = lambda_of(r.failure_probability);
    add_squared_ = units_.add * units_.add;
    exact_below_ = exact_below(rules, units_.largest);
    // |1/fl(n) - 1/n| <= op / ((1 - op) n), and the division's error is against 1/fl(n).
    term_conversion_ = up_div(up_mul(2, units_.op), down(1 - units_.op));
    for (std::size_t i = 0; i < bound_count; ++i) out_.bounds[i].kind = all_bound_kinds[i];
    stochastic_ = stochastic_envelope(rules);
    const bool to_nearest = rules.mode == rounding::nearest || rules.mode == rounding::nearest_away;
    const bool compensated = rules.sum == accumulation::compensated;
    applies(bound_kind::running) = !compensated;
    applies(bound_kind::a_priori) = true;
    applies(bound_kind::probabilistic) = to_nearest && !compensated;
    applies(bound_kind::probabilistic_sum) = to_nearest && !compensated;
    // Stochastic rounding of the plain and double-quotient sums, in the formats it is made in.
    applies(bound_kind::stochastic) = !compensated && rules.precision <= 53;
    stochastic_applies_ = applies(bound_kind::stochastic);
    // Every value of a bounded format of at most 53 bits within binary64's exponents is a double.
    in_double_ = rules.bounded && rules.precision <= 53 && rules.emax <= 1023 && rules.emin - rules.precision >= -1075;
    for (std::size_t i = 0; i < bound_count; ++i) {
        if (!out_.bounds[i].applies) continue;
        active_[active_count_++] = i;
        if (!is_deterministic(all_bound_kinds[i])) models_[model_count_++] = i;
    }
    if (scope_ == scope::everything) ring_.resize(ring_size);
}

bool& bounds_watch::applies(bound_kind k) { return out_.bounds[static_cast<std::size_t>(k)].applies; }

double bounds_watch::term_error(int n) const
{
    const auto k = static_cast<double>(n);
    const bool exact = n < exact_below_;
    if (!exact && k > units_.largest) return up_div(2, k);  // n overflows (the term is 0) or rounds down to the largest
    // A power of two converts and divides exactly, above the subnormals' spacing.
    if ((n & (n - 1)) == 0 && 1 / k >= 2 * units_.step) return 0;
    const bool converted =
        !exact && out_.rules.sum != accumulation::double_quotient && !exact_in(n, out_.rules.precision);
    return (converted ? term_conversion_ : units_.term) / k + units_.step;
}

// A term's share of the sums that need the sum seen, x_n's and S_n's (the stochastic envelope): the rest
// depends on n and the format alone (catch_up).
void bounds_watch::update_bounds(const observed_sum& s)
{
    const int n = s.n;
    x_up_ = in_double_ ? std::fabs(static_cast<double>(s.x)) : up_magnitude(s.x);
    if (n >= 2) {
        partials_ += x_up_;
        partial_squares_ += x_up_ * x_up_;
    }
    // |S_n| from above: the fixed-point sum is within about 2^-100 of S_n (approximate_difference).
    if (stochastic_applies_ && n > 0) stochastic_.add(n, up_add(std::fabs(s.approx.hi + s.approx.lo), 0x1p-90));
}

// Term n's share of the sums of n and the format alone.
void bounds_watch::add_term_sums(term_sums& t, int n) const { t.add(n, term_error(n)); }

// Those sums brought from caught_ to the n last seen, term by term as each was seen (scope::hits) or
// from the ring, where they were worked out ahead (scope::everything), and gamma~'s bracket to its m.
void bounds_watch::catch_up()
{
    if (caught_ == out_.walked) return;
    if (scope_ == scope::hits) {
        sum_terms(sums_, caught_ + 1, out_.walked, [](int, const term_sums&) {});
    } else {
        sums_ = ring_[static_cast<std::size_t>(out_.walked) & ring_mask];
    }
    caught_up();
}

void bounds_watch::caught_up()
{
    caught_ = out_.walked;
    m_ = caught_ > 0 ? caught_ - 1 : 0;
    if (applies(bound_kind::probabilistic_sum)) bracket_gamma(m_);
}

// The term sums of ahead_ + 1 .. to into the ring, in the order of n, as catch_up would make them.
void bounds_watch::extend_ahead(int to)
{
    sum_terms(ahead_sums_, ahead_ + 1, to,
              [this](int n, const term_sums& t) { ring_[static_cast<std::size_t>(n) & ring_mask] = t; });
    ahead_ = std::max(ahead_, to);
}

// t brought through terms from .. to, each told to `keep` as added. Between two powers of two below
// exact_below_ a term's error bound is term_error's common case, without its tests: the same operations.
template <class Keep>
void bounds_watch::sum_terms(term_sums& t, int from, int to, Keep keep) const
{
    for (int n = from; n <= to;) {
        if (n >= exact_below_ || (n & (n - 1)) == 0) {
            add_term_sums(t, n);
            keep(n, t);
            ++n;
            continue;
        }
        const auto below_power = static_cast<int>(std::min<long>(std::bit_ceil(static_cast<unsigned>(n)) - 1L, to));
        const int last = std::min(below_power, exact_below_ - 1);
        term_sums v = t;  // in registers, whatever `keep` stores
        for (; n <= last; ++n) {
            v.add(n, units_.term / static_cast<double>(n) + units_.step);
            keep(n, v);
        }
        t = v;
    }
}

// The last n of a block from n: up to a sixteenth of n further (a bracket a few hundredths wide), within
// one interval of gamma~'s grid (whose ends bracket gamma~ for the whole block) and the ring. Below 16,
// and where |x_n| is not finite, the block is n alone.
int bounds_watch::block_end(int n) const
{
    if (n < 16 || !(x_up_ < infinity)) return n;
    long last = n + std::min(n / 16, max_block);
    if (out_.bounds[static_cast<std::size_t>(bound_kind::probabilistic_sum)].applies)
        last = std::min(last, static_cast<long>(gamma_grid_hi_) + 1);  // m = n - 1 at most the grid's point
    return static_cast<int>(std::min(last, static_cast<long>(std::numeric_limits<int>::max())));
}

// A block of decisions n .. block_last_ and each bound's bracket over it. Every bound's raw value is
// made of sums of nonnegative terms rounded to nearest, nondecreasing in n, through operations rounded
// to nearest that are nondecreasing in each operand (sums, products and roots of nonnegative numbers;
// gamma~ and gamma_{n-1} grow with m): its value at any n of the block lies between the value of the
// block's first sums and that of sums at least as large as its last.
void bounds_watch::start_block(int n)
{
    extend_ahead(n);
    catch_up();  // the sums at n, gamma~'s bracket around n - 1
    const int last = block_end(n);
    extend_ahead(last);
    block_last_ = last;
    bracket_block(n, last);
    block_tests();
}

// The sums of n and the format alone are worked out to the block's end; those of x_n, and the
// stochastic envelope's (of S_n), hold the bracket only while they stay within the guards judge checks
// at every n (a new block starts where one fails): |x_n| within a guess of how far it may move, each of
// the L terms after n adding at most the guard's top (its square) to a sum rounded to nearest, within
// (1 + 2^-53)^L < 1 + 2^-30 of the exact sum for L below 2^22; the envelope's sums at most an eighth
// above their values at n. The compensated sum's a priori bound takes |x_n| itself, within the guard.
void bounds_watch::bracket_block(int n, int last)
{
    const double width = n > 0 ? 1.0 / n : 0;  // the guess of how far |x_k| may move in the block
    guard_low_ = std::max(0.0, x_up_ * (1 - 0x1p-6) - width);
    guard_high_ = x_up_ * (1 + 0x1p-6) + width;
    drift_high_ = stochastic_.drifts() * (1 + 0x1p-3);
    squares_high_ = stochastic_.squared() * (1 + 0x1p-3);
    bound_sums low = sums_now();
    low.x_up = guard_low_;
    low.gamma_low = gamma_lo_ * (1 - 0x1p-46);  // below gamma~ at any m of the interval
    bound_sums high = low;
    const double terms = last - n, room = 1 + 0x1p-30;
    high.t = ring_[static_cast<std::size_t>(last) & ring_mask];
    high.partials = up_mul(up_add(partials_, up_mul(terms, guard_high_)), room);
    high.partial_squares = up_mul(up_add(partial_squares_, up_mul(terms, up_mul(guard_high_, guard_high_))), room);
    high.x_up = guard_high_;
    high.m = last > 0 ? last - 1 : 0;
    high.gamma_high = gamma_hi_ * (1 + 0x1p-46);
    high.stochastic = stochastic_envelope::raw(drift_high_, squares_high_, lambda_);
    block_.low = raws_of(low).low;
    block_.high = raws_of(high).high;
}

// The block's tests of one compare. With a = |g|, g = d - tolerance, the margin of quick_test is at most
// (tolerance + a + largest) 2^-13 + 2^-1060, so g > (largest (1 + 2^-12) + tolerance 2^-12 + 2^-1059)
// (1 + 2^-12) puts every high end below |g| - margin, and a < (least - (tolerance + largest) 2^-12 -
// 2^-1059) (1 - 2^-12) every low end above |g| + margin, each with room to spare for the roundings: the
// verdicts quick_test gives, in one compare. The exceedances likewise below every low end.
void bounds_watch::block_tests()
{
    block_least_ = infinity;
    block_largest_ = 0;
    for (std::size_t j = 0; j < active_count_; ++j) {
        block_least_ = std::min(block_least_, block_.low[active_[j]]);
        block_largest_ = std::max(block_largest_, block_.high[active_[j]]);
    }
    const double tolerance = request_.run.tolerance;
    miss_above_ = (block_largest_ * (1 + 0x1p-12) + tolerance * 0x1p-12 + 0x1p-1059) * (1 + 0x1p-12);
    open_below_ = (block_least_ - (tolerance + block_largest_) * 0x1p-12 - 0x1p-1059) * (1 - 0x1p-12);
    quiet_below_ = infinity;
    loud_above_ = 0;
    for (std::size_t j = 0; j < model_count_; ++j) {
        quiet_below_ = std::min(quiet_below_, block_.low[models_[j]] * (1 - 0x1p-40) - 0x1p-89);
        loud_above_ = std::max(loud_above_, block_.high[models_[j]] * (1 + 0x1p-16) + 0x1p-89);
    }
}

// What the bounds are made of at the n the sums were caught up to.
bounds_watch::bound_sums bounds_watch::sums_now() const
{
    const double low = gamma_exact_ ? *gamma_exact_ : gamma_lo_ * (1 - 0x1p-46);
    const double high = gamma_exact_ ? *gamma_exact_ : gamma_hi_ * (1 + 0x1p-46);
    return {sums_, partials_, partial_squares_, x_up_, m_, low, high, stochastic_.raw(lambda_)};
}

// The bounds of the sums v as computed in double rounding to nearest, their figures inflated(raw); the
// a priori probabilistic one's between its values at gamma~ from below and above (the same where
// gamma~ is known at m), its figure at gamma~ itself (probabilistic_sum_now).
bounds_watch::raw_bounds bounds_watch::raws_of(const bound_sums& v) const
{
    raw_bounds r;
    const auto both = [&r](bound_kind k, double value) {
        r.low[static_cast<std::size_t>(k)] = r.high[static_cast<std::size_t>(k)] = value;
    };
    const term_sums& t = v.t;
    // Higham (4.4), with the terms' own errors added: |x_n - S_n| <= sum_k |t_k - 1/k| + u sum_{k>=2} |x_k|.
    both(bound_kind::running, t.errors + units_.add * v.partials);
    if (out_.rules.sum == accumulation::compensated) {
        // Ogita, Rump & Oishi (2005), Proposition 4.5 (Sum2, of which Neumaier's sum is one form):
        // |x - s| <= u |s| + gamma_{n-1}^2 sum |t_k|, s the terms' exact sum; |s| <= |x| + |x - s| gives
        // |x - s| <= (u |x| + gamma^2 sum |t_k|) / (1 - u).
        const double g = gamma_up(v.m, units_.u);
        both(bound_kind::a_priori, t.errors + (units_.u * v.x_up + g * g * t.terms) / down(1 - units_.u));
    } else if (out_.rules.mode == rounding::nearest && out_.rules.sum == accumulation::plain) {
        // Rump (2012): recursive summation of floating-point numbers errs by at most (n - 1) u sum |t_k|,
        // for every n, to nearest: no second-order term.
        both(bound_kind::a_priori, t.errors + v.m * units_.u * t.terms);
    } else {
        // Higham ch. 4 with Lemma 3.1: gamma_{n-1} sum |t_k|, each addition's error bounded by its unit.
        both(bound_kind::a_priori, t.errors + gamma_up(v.m, units_.add) * t.terms);
    }
    // Higham & Mary's model (independent zero-mean errors), the error a sum of them each bounded by
    // its unit times the term or the computed sum: Azuma-Hoeffding puts it within lambda times the root
    // of their squares but with probability 2 exp(-lambda^2 / 2), the failure probability.
    both(bound_kind::probabilistic, lambda_ * std::sqrt(t.squares + add_squared_ * v.partial_squares));
    // Higham & Mary (2019), Theorem 2.4 for the n - 1 additions (gamma_tilde).
    constexpr auto sum = static_cast<std::size_t>(bound_kind::probabilistic_sum);
    r.low[sum] = t.errors + v.gamma_low * t.terms;
    r.high[sum] = t.errors + v.gamma_high * t.terms;
    both(bound_kind::stochastic, v.stochastic);
    return r;
}

double bounds_watch::readout(std::size_t i) { return readout(i, raws()); }

double bounds_watch::readout(std::size_t i, const raw_bounds& r)
{
    return all_bound_kinds[i] == bound_kind::probabilistic_sum ? probabilistic_sum_now() : inflated(r.low[i]);
}

std::array<std::optional<double>, bound_count> bounds_watch::current()
{
    catch_up();
    std::array<std::optional<double>, bound_count> now{};
    const raw_bounds r = raws();  // once for every bound of the row
    for (std::size_t j = 0; j < active_count_; ++j) now[active_[j]] = readout(active_[j], r);
    return now;
}

std::optional<double> bounds_watch::current(bound_kind k)
{
    const auto i = static_cast<std::size_t>(k);
    if (!out_.bounds[i].applies) return std::nullopt;
    catch_up();
    return readout(i);
}

// Higham & Mary (2019), Theorem 2.4 for the n - 1 additions: |x - s| <= gamma~_{n-1}(lambda) sum |t_k|,
// gamma~_m(lambda) = exp(lambda sqrt(m) u + m u^2 / (1 - u)) - 1, with probability at least
// 1 - 2 m exp(-lambda^2 (1 - u)^2 / 2): lambda is taken for that to be the failure probability. From
// above, within a relative 2^-47 of its value.
double bounds_watch::gamma_tilde(double m) const
{
    if (m == 0) return 0;
    const double c = units_.add;
    // ln 2m - ln P: positive parts, as in lambda_of, and no quotient to overflow.
    const double lambda = libm_up(std::sqrt(2 * (std::log(2 * m) - std::log(request_.failure_probability))) / (1 - c));
    const double exponent = up_add(up_mul(up_mul(lambda, up_sqrt(m)), c), up_div(up_mul(m, up_mul(c, c)), down(1 - c)));
    return libm_up(std::expm1(exponent));
}

// gamma~ grows with m: between two points of a grid a sixteenth of a doubling apart, its values there
// bound it (with room for the 2^-47 of each), and it is worked out at m itself only where a figure needs
// it (the log and exp would cost more than the rest of a term). The grid is the one m = 1, 2, ... in
// turn lays out: each point the larger of the one past the last and a 1.0443th above it.
void bounds_watch::bracket_gamma(double m)
{
    gamma_exact_.reset();
    if (m > gamma_grid_hi_) [[unlikely]]
        step_gamma_grid(m);
    if (m == gamma_grid_lo_) gamma_exact_ = gamma_lo_;
    if (m == gamma_grid_hi_) gamma_exact_ = gamma_hi_;
    gamma_m_ = m;
}

void bounds_watch::step_gamma_grid(double m)
{
    const double last_hi = gamma_grid_hi_;
    while (m > gamma_grid_hi_) {
        gamma_grid_lo_ = gamma_grid_hi_;
        gamma_grid_hi_ = std::max(gamma_grid_hi_ + 1, std::ceil(gamma_grid_hi_ * 1.0443));
    }
    gamma_lo_ = gamma_grid_lo_ == last_hi ? gamma_hi_ : gamma_tilde(gamma_grid_lo_);
    gamma_hi_ = gamma_tilde(gamma_grid_hi_);
}

double bounds_watch::probabilistic_sum_now()
{
    if (!gamma_exact_) gamma_exact_ = gamma_tilde(gamma_m_);
    return inflated(sums_.errors + *gamma_exact_ * sums_.terms);
}

// Whether |x - target|, between `near` and `far`, with bound i's value certifies a hit, and a miss:
// the careful test, on the figures as read out.
std::pair<bool, bool> bounds_watch::verdict(std::size_t i, double far, double near)
{
    const double tolerance = request_.run.tolerance;
    const auto test = [&](double bound) {
        return std::pair{up_add(far, bound) <= tolerance, near > bound && down(near - bound) > tolerance};
    };
    if (all_bound_kinds[i] == bound_kind::probabilistic_sum && !gamma_exact_) {
        // Decided on the bracket where both ends agree, at gamma~ itself else.
        const raw_bounds r = raws();
        const auto low = test(inflated(r.low[i]));
        const auto high = test(inflated(r.high[i]));
        return low == high ? low : test(probabilistic_sum_now());
    }
    return test(readout(i));
}

// Whether the true error at s, `error` approximately, is above probabilistic bound i.
bool bounds_watch::above(std::size_t i, const observed_sum& s, double error)
{
    catch_up();
    const double bound = readout(i);
    // Outside the approximation's doubt it decides; within, the error rounded to nearest does (above
    // the bound, a double, only if the error itself is).
    const double doubt = 0x1p-45 * bound + 0x1p-90;
    return error > bound + doubt || (error >= bound - doubt && rounded_error(s.exact, s.x) > bound);
}

// The verdicts read off raw values where they are clear: every figure the careful test (verdict) works
// from, |x - target| from above and below, the bound raised and rounded up, their sum or difference
// rounded outward, lies within a relative 2^-16 of d + raw and 2^-1070 absolutely, so a sum or
// difference farther than `margin` (2^-13 of d + the largest raw value, and 2^-1060) from the tolerance
// is on the same side of it there as here. With g = d - tolerance, d + B + margin < tolerance (a
// certified hit) is B < -g - margin, d - B - margin > tolerance (a certified miss) B < g - margin, and
// either verdict's opposite fails once B > |g| + margin: a bound whose high end is below |g| - margin
// decides (a hit where g <= 0, a miss else), one whose low end is above |g| + margin leaves the sum
// open. g and the two ends rounded to nearest move each test by a few units in the last place of
// |g| + margin, far within the margin's room of 2^-13 against the 2^-16 the figures need. low and high:
// the raw values of the ends of a bracket the bound lies in.
struct bounds_watch::quick_test {
    bool hit_side;   // d <= tolerance
    double decided;  // |g| - margin
    double open;     // |g| + margin
    static quick_test of(double d, double tolerance, double largest)
    {
        const double scale = d + largest;
        const double margin = (scale < infinity ? scale : std::numeric_limits<double>::max()) * 0x1p-13 + 0x1p-1060;
        const double g = d - tolerance;
        return {g <= 0, std::fabs(g) - margin, std::fabs(g) + margin};
    }
};

// Bound i's verdict on one decision, by the quick test where it is clear, the careful one else.
void bounds_watch::decide(std::size_t i, const raw_bounds& r, const quick_test& q, const observed_sum& s)
{
    bool hit = false, miss = false;
    if (r.high[i] < q.decided) [[likely]] {
        hit = q.hit_side;
        miss = !q.hit_side;
    } else if (!(r.low[i] > q.open)) [[unlikely]] {
        std::tie(hit, miss) = careful_verdict(i, s);
    }
    bound_summary& b = out_.bounds[i];
    if (!hit && !miss) ++b.undecided;
    if (!hit) {
        last_no_hit_[i] = s.n;
    } else if (!b.first_certified_hit) {
        b.first_certified_hit = s.n;
    }
}

// The careful test at n itself, |x - target| from above and below: the long double difference errs by
// at most 2^-64 relatively, less than the one step each way.
std::pair<bool, bool> bounds_watch::careful_verdict(std::size_t i, const observed_sum& s)
{
    catch_up();  // the figures at n
    const long double gap = std::fabs(s.x - static_cast<long double>(request_.run.target));
    const bool finite = std::isfinite(s.x);
    const double far = finite ? up(up_magnitude(gap)) : infinity;
    const double near = finite ? down(down_magnitude(gap)) : infinity;
    return verdict(i, far, near);
}

// Every bound's verdict on decision n, from the block's bracket: where all bounds agree (all misses, or
// all undecided, as for most n) in one compare (block_tests), by quick_test else.
void bounds_watch::decide_all(const observed_sum& s)
{
    ++decisions_;
    const auto d = static_cast<double>(std::fabs(s.x - static_cast<long double>(request_.run.target)));
    const double g = d - request_.run.tolerance;
    if (g > miss_above_) [[likely]] {
        no_hit_all_ = s.n;
    } else if (std::fabs(g) < open_below_) {
        no_hit_all_ = s.n;
        ++undecided_all_;
    } else {
        decide_near(s, d);
    }
}

void bounds_watch::decide_near(const observed_sum& s, double d)
{
    const quick_test q = quick_test::of(d, request_.run.tolerance, block_largest_);
    if (!q.hit_side) {
        // No bound certifies a hit beyond the tolerance: only which ones leave the sum open is asked.
        no_hit_all_ = s.n;
        if (block_least_ > q.open) {
            ++undecided_all_;
            return;
        }
        for (std::size_t j = 0; j < active_count_; ++j) {
            const std::size_t i = active_[j];
            if (block_.high[i] < q.decided) continue;
            if (block_.low[i] > q.open)
                ++out_.bounds[i].undecided;
            else
                decide(i, block_, q, s);
        }
        return;
    }
    if (block_least_ > q.open) {
        no_hit_all_ = s.n;
        ++undecided_all_;
        return;
    }
    for (std::size_t j = 0; j < active_count_; ++j) decide(active_[j], block_, q, s);
}

// Whether n is in the block and its sums within the block's guards.
bool bounds_watch::in_block(int n) const
{
    return n <= block_last_ && x_up_ >= guard_low_ && x_up_ <= guard_high_ &&
           (!stochastic_applies_ || stochastic_.within(drift_high_, squares_high_));
}

// judge for scope::everything: every decision and every sum's error against the probabilistic bounds,
// on the bracket of the block n is in (start_block), a new one where n is past it or a sum leaves its
// guard. Whether the figures of the first hit or the run end were read.
bool bounds_watch::judge(const observed_sum& s)
{
    const int n = s.n;
    if (!in_block(n)) [[unlikely]]
        start_block(n);
    const bool deciding = n >= 1 && !s.after_counts;
    if (deciding) decide_all(s);
    if (n >= 1) count_exceeded(s);
    if (!s.hit) [[likely]]
        return false;  // neither a first hit nor a run's end
    const bool run_done = deciding && s.streak == request_.run.streak_length && !out_.counts.streak_end;
    const bool first = !first_hit_;
    if (!first && !run_done) return false;
    figures_at(s, first, run_done);
    return true;
}

// judge for scope::hits: only a sum within the tolerance can be a certified hit (each bound is at
// least 0, and |x - target| above the tolerance rounds to a double above it), so the bounds are judged
// there alone.
void bounds_watch::judge_hits(const observed_sum& s)
{
    const int n = s.n;
    const bool deciding = n >= 1 && !s.after_counts;
    if (deciding) {
        const auto d = static_cast<double>(std::fabs(s.x - static_cast<long double>(request_.run.target)));
        if (d > request_.run.tolerance) [[likely]]
            no_hit_all_ = n;
        else
            judge_within(s, d);
    }
    if (!s.hit) [[likely]]
        return;  // neither a first hit nor a run's end
    const bool first = !first_hit_;
    const bool run_done = deciding && s.streak == request_.run.streak_length && !out_.counts.streak_end;
    if (first || run_done) figures_at(s, first, run_done);
}

void bounds_watch::judge_within(const observed_sum& s, double d)
{
    catch_up();
    const raw_bounds r = raws();
    double least = infinity, largest = 0;
    for (std::size_t j = 0; j < active_count_; ++j) {
        least = std::min(least, r.low[active_[j]]);
        largest = std::max(largest, r.high[active_[j]]);
    }
    const quick_test q = quick_test::of(d, request_.run.tolerance, largest);
    if (least > q.open) {  // every low end above |g| + margin: no bound certifies the hit
        no_hit_all_ = s.n;
        return;
    }
    for (std::size_t j = 0; j < active_count_; ++j) decide(active_[j], r, q, s);
}

void bounds_watch::figures_at(const observed_sum& s, bool first, bool run_done)
{
    catch_up();
    read_figures(s, first, run_done);
}

// The bounds at the first hit or the run end, and the runs of certified hits that end there.
void bounds_watch::read_figures(const observed_sum& s, bool first, bool run_done)
{
    const int n = s.n;
    for (std::size_t j = 0; j < active_count_; ++j) {
        const std::size_t i = active_[j];
        bound_summary& b = out_.bounds[i];
        if (first) b.at_first_hit = readout(i);
        if (!run_done) continue;
        b.at_run_end = readout(i);
        if (n - std::max(last_no_hit_[i], no_hit_all_) >= request_.run.streak_length) b.certified_run_end = n;
    }
    if (first) {
        first_hit_ = n;
        out_.error_at_first_hit = rounded_error(s.exact, s.x);
    }
    if (run_done) {
        out_.counts.streak_end = n;
        out_.error_at_run_end = rounded_error(s.exact, s.x);
    }
}

// The probabilistic bounds the true error is above, read off the block's bracket where it is clear by
// far more than the readout's raising (2^-17) and the approximation's doubt (see above), by the careful
// test else: below every bound's low end, as for most n, in one step.
void bounds_watch::count_exceeded(const observed_sum& s)
{
    // Infinite or NaN where x_n is not finite: then not below.
    if (std::fabs(s.shift) < quiet_below_) [[likely]]
        return;
    const double error = std::isfinite(s.x) ? std::fabs(s.shift) : infinity;  // approximate |x - S_n|
    if (error > loud_above_ && error < infinity) {  // above every high end, by more than the doubt
        for (std::size_t j = 0; j < model_count_; ++j) exceeded(models_[j], s.n);
        return;
    }
    count_exceeded_near(s, error);
}

void bounds_watch::exceeded(std::size_t i, int n)
{
    bound_summary& b = out_.bounds[i];
    ++b.exceeded;
    if (!b.first_exceeded) b.first_exceeded = n;
}

void bounds_watch::count_exceeded_near(const observed_sum& s, double error)
{
    for (std::size_t j = 0; j < model_count_; ++j) {
        const std::size_t i = models_[j];
        if (error < block_.low[i] * (1 - 0x1p-40) - 0x1p-89) continue;
        if (error > block_.high[i] * (1 + 0x1p-16) + 0x1p-89 || above(i, s, error)) exceeded(i, s.n);
    }
}

void bounds_watch::see_hits(const observed_sum& s)
{
    update_bounds(s);
    out_.walked = s.n;
    judge_hits(s);
}

// see for scope::everything, the sums brought up to date: every decision judged, every row kept.
void bounds_watch::see_all(const observed_sum& s)
{
    update_bounds(s);
    out_.walked = s.n;
    const bool figures = judge(s);
    const bool decade = s.n == next_decade_;
    if (decade) next_decade_ = s.n > std::numeric_limits<int>::max() / 10 ? -1 : s.n * 10;
    const bool kept = decade || figures;
    if (rows_ || kept) [[unlikely]]
        keep_row(s, kept);
}

// Sum s's row: into the table where kept, to the rows' sink where there is one.
void bounds_watch::keep_row(const observed_sum& s, bool kept)
{
    const bound_row row{s.n, s.x, rounded_error(s.exact, s.x), current(), s.hit, s.after_counts};
    if (kept) out_.kept.push_back(row);
    if (rows_) (*rows_)(out_.strategy, row);
}

strategy_bounds bounds_watch::result(const strategy_counts& c) const
{
    strategy_bounds r = out_;
    r.counts = c;
    for (bound_summary& b : r.bounds) {
        if (!b.applies) continue;
        b.decisions = decisions_;
        b.undecided += undecided_all_;
        if (scope_ == scope::hits) b.undecided = 0;  // not counted: only the sums within the tolerance are judged
    }
    return r;
}

std::vector<strategy_bounds> compute_bounds(const bound_request& r, const std::vector<arithmetic>& emulated,
                                            const bound_row_sink* rows, const progress_callback& progress)
{
    std::vector<strategy_bounds> all;
    exact_rows exact(r.run);  // S_n worked out once for every strategy's walk
    // Every strategy's walk but the exact sums', which the others see beside them.
    progress_tally tally(progress, emulated.empty() ? strategy_count() - 1 : emulated.size(),
                         expected_walk(r.run, r.run.tolerance));
    // Flattened: the watch's see, for every sum, inlined into the walk's loop rather than called.
    const auto one = [&](std::string name, const auto& zero) __attribute__((flatten))
    {
        bounds_watch watch(std::move(name), bound_rules_for(zero), r, rows);
        const std::size_t w = all.size();
        struct told {
            progress_tally& tally;
            std::size_t w;
            void see(const observed_sum& s) { tally.at(w, s.n, true); }
        } tell{tally, w};
        const strategy_counts c = observed_walk(zero, r.run, exact, watch, tell);
        all.push_back(watch.result(c));
        tally.ended(w, all.back().walked);
    };
    if (emulated.empty()) {
        for_each_strategy([&](const strategy_info& info, auto zero) {
            if constexpr (!std::is_same_v<decltype(zero), exact_sum>) one(info.name, zero);
        });
    } else {
        for (const arithmetic& a : emulated)
            with_empty_sum(a, [&](auto zero) { one(display_name(a) + " " + std::string(display_name(a.mode)), zero); });
    }
    tally.finish();
    return all;
}

double stochastic_bound_at(const bound_rules& rules, double failure_probability, int n)
{
    stochastic_envelope e(rules);
    exact_sum s;
    for (int k = 0; k < n;) {
        add_term(s, k);
        e.add(k, exact_magnitude_up(s));
    }
    return e.bound(lambda_of(failure_probability));
}

namespace {

// The terms the shares' runs have taken, of all they take (every run walks to the last point), told on
// the calling thread as they go: by the term, so that a few runs of long walks move the line too.
class terms_told {
public:
    terms_told(const progress_callback& progress, long total) : progress_(progress), total_(total) {}
    // The terms between two tellings of one run.
    static constexpr int every = 1 << 16;
    // `terms` more taken, on any thread.
    void add(long terms, bool on_caller)
    {
        const long done = done_.fetch_add(terms, std::memory_order_relaxed) + terms;
        if (on_caller) tell(done);
    }
    // On the calling thread only.
    void tell() const { tell(done_.load(std::memory_order_relaxed)); }

private:
    void tell(long done) const
    {
        if (progress_ && total_ > 0) progress_(done, total_);
    }
    const progress_callback& progress_;
    long total_;
    std::atomic<long> done_{0};
};

// Run `run` of a binary32 or binary64 strategy under stochastic rounding, checked at each n of `at`
// (S_n as hi + lo in `exact`): exceeded[i] counts it where its error is above bound[i].
template <std::floating_point T>
void check_run(const strategy_info& info, std::uint64_t seed, int run, const std::vector<int>& at,
               const std::vector<std::pair<double, double>>& exact, const std::vector<double>& bound,
               stochastic_context<stochastic_choice<>>& context, std::vector<std::atomic<int>>& exceeded,
               terms_told& told, bool on_caller)
{
    context.choice.draws = run_stream(seed, info.stream_key, static_cast<std::uint64_t>(run));
    stochastic_sum<stochastic_choice<>, T> sum{0, &context};
    int n = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        while (n < at[i]) {
            const int from = n, to = at[i] - n > terms_told::every ? n + terms_told::every : at[i];
            while (n < to) add_term(sum, n);
            told.add(to - from, on_caller);
        }
        const auto [hi, lo] = exact[i];
        const double error = std::fabs((static_cast<double>(sum.x) - hi) - lo);
        if (error > bound[i]) exceeded[i].fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

std::vector<int> share_points(const std::vector<strategy_bounds>& results)
{
    std::vector<int> at;
    int longest = 0;
    for (const strategy_bounds& b : results) {
        if (b.strategy != float_strategy.name && b.strategy != double_strategy.name) continue;
        longest = std::max(longest, b.walked);
        for (const auto& n : {b.counts.first_hit, b.counts.streak_end})
            if (n && *n > 0) at.push_back(*n);
    }
    // In a long long, so that the step past the longest walk (10^10 past an int) does not overflow.
    for (long long n = 10; n <= longest; n *= 10) at.push_back(static_cast<int>(n));
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

std::vector<stochastic_share> stochastic_shares(const bound_request& r, int runs, std::uint64_t seed,
                                                const std::vector<int>& at, int threads,
                                                const progress_callback& progress)
{
    const auto exact = exact_partial_sums(at);
    const strategy_info strategies[] = {float_strategy, double_strategy};
    std::vector<stochastic_share> shares;
    for (const strategy_info& info : strategies) {
        stochastic_share& share = shares.emplace_back();
        share.strategy = info.name;
        share.at = at;
        share.runs = runs;
        for (const int n : at)
            share.bound.push_back(stochastic_bound_at(bound_rules_of(info.id), r.failure_probability, n));
    }
    // A unit is one run of one strategy, drawn from its own stream: the counts are sums of whole
    // numbers, the same whichever thread made which run.
    std::vector<std::atomic<int>> exceeded_float(at.size()), exceeded_double(at.size());
    terms_told told(progress, 2L * runs * (at.empty() ? 0 : at.back()));
    share_units<stochastic_context<stochastic_choice<>>>(
        2 * runs, threads,
        [&](stochastic_context<stochastic_choice<>>& context, int u, bool on_caller) {
            if (u < runs)
                check_run<float>(float_strategy, seed, u, at, exact, shares[0].bound, context, exceeded_float, told,
                                 on_caller);
            else
                check_run<double>(double_strategy, seed, u - runs, at, exact, shares[1].bound, context, exceeded_double,
                                  told, on_caller);
        },
        [&] { told.tell(); });
    told.tell();  // every term taken: done == total, whichever thread took the last
    for (const auto& a : exceeded_float) shares[0].exceeded.push_back(a.load());
    for (const auto& a : exceeded_double) shares[1].exceeded.push_back(a.load());
    return shares;
}

}  // namespace explore
