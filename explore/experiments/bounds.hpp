// What the textbook error bounds of recursive summation promise for the walk's sums, beside the true
// error, and which decisions they could certify without the exact reference.
//
// Every bound here is on |x_n - S_n|, x_n the computed sum and S_n the exact one. Its sums are
// accumulated in double rounding to nearest and read out raised by more than those roundings can
// have taken off (inflated, in bounds.cpp), its constants and readouts rounded upward: the figure kept
// is never below the bound's real value, so a bound said to hold holds as computed.
#pragma once

#include "arithmetic.hpp"
#include "observed_walk.hpp"
#include "progress_callback.hpp"
#include "strategies.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace explore {

// The bounds, in the order of the tables and the CSV columns.
enum class bound_kind {
    running,            // Higham ch. 4, (4.3)-(4.4): u times the computed partial sums, plus the terms' errors
    a_priori,           // Rump (2012): (n - 1) u times the terms' magnitudes, no second-order term (RN);
                        // gamma_{n-1} for the other modes; Ogita-Rump-Oishi for the compensated sum
    probabilistic,      // Higham & Mary (2019)'s model of independent errors, in martingale form (Azuma-Hoeffding)
    probabilistic_sum,  // Higham & Mary (2019), Theorem 2.4 applied to the sum: gamma~_{n-1}(lambda) sum |t_k|
    stochastic,         // under stochastic rounding, without independence (Connolly, Higham & Mary 2021)
};
inline constexpr std::array all_bound_kinds{bound_kind::running, bound_kind::a_priori, bound_kind::probabilistic,
                                            bound_kind::probabilistic_sum, bound_kind::stochastic};
inline constexpr std::size_t bound_count = all_bound_kinds.size();

// The bound's key in CSV files and its name in tables.
const char* key_of(bound_kind k);
// Whether the bound holds always (not only with a probability).
constexpr bool is_deterministic(bound_kind k) { return k == bound_kind::running || k == bound_kind::a_priori; }

// How a strategy's sums are rounded, as far as the bounds need to know.
struct bound_rules {
    int precision = 53;                 // significand bits of the sum
    rounding mode = rounding::nearest;  // of every operation
    accumulation sum = accumulation::plain;
    bool bounded = false;    // a format with subnormals and an overflow threshold
    int emin = 0, emax = 0;  // its exponents, when bounded
    // Whether the format's runs with stochastic rounding convert n stochastically too (the emulated
    // formats'), rather than to nearest (the hardware strategies').
    bool n_rounded_stochastically = false;
};

bound_rules bound_rules_of(const arithmetic& a);
bound_rules bound_rules_of(strategy_id id);

// The rules of the sum a walk starts from.
inline bound_rules bound_rules_for(float) { return bound_rules_of(strategy_id::float_sum); }
inline bound_rules bound_rules_for(double) { return bound_rules_of(strategy_id::double_sum); }
inline bound_rules bound_rules_for(long double) { return bound_rules_of(strategy_id::long_double); }
inline bound_rules bound_rules_for(const double_quotient_float&)
{
    return bound_rules_of(strategy_id::double_quotient);
}
inline bound_rules bound_rules_for(const compensated_float&) { return bound_rules_of(strategy_id::compensated); }
inline bound_rules bound_rules_for(const fast_sum& s) { return bound_rules_of(s.rules); }
inline bound_rules bound_rules_for(const mpfr_rounded_sum& s) { return bound_rules_of(s.rules()); }

// What one bound says of one sum: its value (infinite where it says nothing, none where it does not
// apply to the strategy) and whether it certifies the tolerance test.
enum class certified : std::uint8_t { hit, miss, undecided };

// One sum of the walk with its bounds: a row of the CSV.
struct bound_row {
    int n = 0;
    long double x = 0.0L;
    double error = 0.0;  // |x_n - S_n|, rounded to nearest (infinite past a double's range)
    std::array<std::optional<double>, bound_count> bound{};
    bool hit = false;
    bool after_counts = false;
};
using bound_row_sink = std::function<void(const std::string& strategy, const bound_row&)>;

// A bound's figures over the walk of one strategy.
struct bound_summary {
    bound_kind kind = bound_kind::running;
    bool applies = false;
    std::optional<double> at_first_hit;  // its value at the strategy's first hit
    std::optional<double> at_run_end;    // and at its run end
    std::optional<int> first_certified_hit;
    // The run end, when each hit of the strategy's run is certified by the bound.
    std::optional<int> certified_run_end;
    int undecided = 0;  // the strategy's decisions n = 1 .. its counts' end the bound leaves open
    int decisions = 0;  // those decisions
    // For the probabilistic bounds: the sums n = 1 .. the walk's last at which the true error exceeds the
    // bound, and the first of them.
    int exceeded = 0;
    std::optional<int> first_exceeded;
};

struct strategy_bounds {
    std::string strategy;
    bound_rules rules;
    strategy_counts counts;
    int walked = 0;  // the last n seen
    std::optional<double> error_at_first_hit;
    std::optional<double> error_at_run_end;
    std::array<bound_summary, bound_count> bounds{};
    // The rows a table shows: n = 1, 10, 100, ... and the first hit and the run end.
    std::vector<bound_row> kept;
};

// The probability settings of the probabilistic bounds: each is taken at the lambda for which it fails
// with at most this probability at each n.
inline constexpr double default_failure_probability = 1e-6;
struct bound_request {
    settings run;
    double failure_probability = default_failure_probability;
};

// lambda of the martingale bounds: 2 exp(-lambda^2 / 2) = failure probability (Azuma-Hoeffding).
double martingale_lambda(double failure_probability);

// The units of one arithmetic's operations, each a bound on the relative error of one operation:
// against the exact result or the computed one alike, for rounding to nearest u = 2^-p (Higham
// (2.4)-(2.5): |v - fl(v)| <= u |fl(v)| as well as u |v|), for a directed rounding 2u (below one ulp).
struct bound_units {
    double u;        // 2^-p
    double op;       // one rounding in the format's mode
    double add;      // one addition of the sum, against the computed sum
    double term;     // one term: its division (and, for p below n's width, n's conversion), against 1/n
    double step;     // a term's absolute error from the subnormals: half their spacing, or all of it
    double largest;  // the format's largest finite value, infinity unbounded
};

// The stochastic rounding of the rules: every division and addition goes to one of the two neighbours
// of its exact result, so it errs by less than an ulp, 2u relatively (Connolly, Higham & Mary 2021); the
// conversion of n stays the format's rounding to nearest, a deterministic error, in the hardware
// strategies, and is rounded stochastically as well in the emulated formats.
struct stochastic_units {
    double u;         // of the sum's format
    double division;  // relative error of the quotient: 2u, or 2 u53 when it is formed in binary64
    double addition;  // of the sum: 2u
    double step;      // a quotient's absolute error from the subnormals: their spacing
    double largest;
    bool in_binary64;  // the quotient formed in binary64, where n converts exactly
    bool conversion;   // n's conversion rounded stochastically
};

// The stochastic-rounding bound (Connolly, Higham & Mary 2021: the errors of stochastic rounding are
// mean independent with mean zero, so their sum is a martingale): every error bounded by a
// constant, worked out from the exact S_k and the worst case D_k of every choice, Azuma-Hoeffding puts
// |x_n - S_n| within the conversions' deterministic errors plus lambda times the root of the constants'
// squares, but with probability 2 exp(-lambda^2 / 2). The bound depends on n and the format alone.
class stochastic_envelope {
public:
    stochastic_envelope() = default;
    explicit stochastic_envelope(const bound_rules& r);
    // Term n, with |S_n| from above.
    [[gnu::always_inline]] inline void add(int n, double exact_up);
    double bound(double lambda) const;
    // The bound before its readout raises it (see inflated in bounds.cpp).
    double raw(double lambda) const { return raw(drift_, squares_, lambda); }
    // From its two sums: nondecreasing in each.
    static double raw(double drift, double squares, double lambda) { return drift + lambda * std::sqrt(squares); }
    // Whether both sums are at most those given.
    bool within(double drift, double squares) const { return drift_ <= drift && squares_ <= squares; }
    // Its two sums: of the drifts, and of the steps' squared bounds.
    double drifts() const { return drift_; }
    double squared() const { return squares_; }

private:
    [[gnu::noinline]] void add_converted(int n, double exact_up);
    [[gnu::always_inline]] inline void grow(int n, double term_bound, double exact_up);
    int precision_ = 53;
    stochastic_units units_{};
    int exact_below_ = 0;  // the n below which n converts exactly, within the range
    double drift_ = 0, squares_ = 0, envelope_ = 0;
};

// The observer of one strategy's walk that keeps its bounds: see every sum in order (observed_walk).
// A term costs a few operations on running sums in double and a few compares against the figures of
// the block of terms it is in (each bound bracketed over the block, as every bound grows with n); each
// bound's figure (raised, rounded up) is read out only where one is shown or a verdict is too close to
// call from the bracket alone.
class bounds_watch {
public:
    // What the watch keeps: every figure of a bound_summary, or (hits) only those why shows, the bounds
    // at the first hit and run end and what each certifies: the sums of x_n a term, those of n alone
    // where a figure is read, its verdicts at the sums within the tolerance (only they can be certified
    // hits), no undecided or exceeded counts, no rows.
    enum class scope : std::uint8_t { everything, hits };
    bounds_watch(std::string strategy, const bound_rules& rules, const bound_request& r,
                 const bound_row_sink* rows = nullptr, scope kept = scope::everything);
    void see(const observed_sum& s)
    {
        if (scope_ == scope::hits)
            see_hits(s);
        else
            see_all(s);
    }
    // The figures, with the walk's counts.
    strategy_bounds result(const strategy_counts& c) const;

    // The bounds at the sum last seen (none where one does not apply).
    std::array<std::optional<double>, bound_count> current();
    std::optional<double> current(bound_kind k);

private:
    // The sums of n and the format alone at one n.
    struct term_sums {
        double errors = 0;   // sum of the terms' error bounds
        double squares = 0;  // sum of their squares
        double terms = 0;    // sum of |t_k| bounds
        // Term n's share, e its error bound.
        [[gnu::always_inline]] void add(int n, double e)
        {
            errors += e;
            squares += e * e;
            terms += 1.0 / n + e;
        }
    };
    // What the bounds are made of at one n, or at an end of a block's bracket (see start_block).
    struct bound_sums {
        term_sums t;
        double partials, partial_squares, x_up, m;
        double gamma_low, gamma_high;  // gamma~ from below and from above (the same where it is known)
        double stochastic;
    };
    struct raw_bounds {
        std::array<double, bound_count> low, high;
    };
    struct quick_test;

    bool& applies(bound_kind k);
    [[gnu::always_inline]] inline double term_error(int n) const;
    [[gnu::always_inline]] inline void update_bounds(const observed_sum& s);
    [[gnu::always_inline]] inline void add_term_sums(term_sums& t, int n) const;
    [[gnu::always_inline]] inline void catch_up();
    void caught_up();
    void extend_ahead(int to);
    template <class Keep>
    void sum_terms(term_sums& t, int from, int to, Keep keep) const;
    [[gnu::noinline]] void start_block(int n);
    int block_end(int n) const;
    [[gnu::always_inline]] inline bool judge(const observed_sum& s);
    [[gnu::always_inline]] inline bool in_block(int n) const;
    void bracket_block(int n, int last);
    void block_tests();
    [[gnu::always_inline]] inline void judge_hits(const observed_sum& s);
    [[gnu::noinline]] void judge_within(const observed_sum& s, double d);
    [[gnu::noinline]] void figures_at(const observed_sum& s, bool first, bool run_done);
    void see_hits(const observed_sum& s);
    void see_all(const observed_sum& s);
    [[gnu::noinline]] void keep_row(const observed_sum& s, bool kept);
    void read_figures(const observed_sum& s, bool first, bool run_done);
    bound_sums sums_now() const;
    raw_bounds raws_of(const bound_sums& v) const;
    raw_bounds raws() const { return raws_of(sums_now()); }
    double readout(std::size_t i);
    double readout(std::size_t i, const raw_bounds& r);
    std::pair<bool, bool> verdict(std::size_t i, double far, double near);
    bool above(std::size_t i, const observed_sum& s, double error);
    [[gnu::always_inline]] inline void decide(std::size_t i, const raw_bounds& r, const quick_test& q,
                                              const observed_sum& s);
    [[gnu::noinline]] std::pair<bool, bool> careful_verdict(std::size_t i, const observed_sum& s);
    [[gnu::always_inline]] inline void decide_all(const observed_sum& s);
    [[gnu::noinline]] void decide_near(const observed_sum& s, double d);
    [[gnu::always_inline]] inline void count_exceeded(const observed_sum& s);
    [[gnu::noinline]] void count_exceeded_near(const observed_sum& s, double error);
    void exceeded(std::size_t i, int n);
    double gamma_tilde(double m) const;
    [[gnu::always_inline]] inline void bracket_gamma(double m);
    void step_gamma_grid(double m);
    double probabilistic_sum_now();

    strategy_bounds out_;
    bound_request request_;
    const bound_row_sink* rows_;
    scope scope_;
    bound_units units_;
    double lambda_;           // of the martingale bounds
    double add_squared_;      // units_.add^2
    double term_conversion_;  // a term's coefficient where n does not convert exactly
    int exact_below_;         // the n below which n converts exactly, within the range
    // gamma~ of the a priori probabilistic bound at two points of its grid around m, and at m when known.
    double gamma_grid_lo_ = 0, gamma_grid_hi_ = 0, gamma_lo_ = 0, gamma_hi_ = 0, gamma_m_ = 0;
    std::optional<double> gamma_exact_ = 0.0;  // gamma~_0
    // Running sums, rounded to nearest (see inflated in bounds.cpp).
    term_sums sums_;       // of n and the format alone, at caught_
    double partials_ = 0;  // sum of |x_k|, k >= 2
    double partial_squares_ = 0;
    double x_up_ = 0;  // |x_n| from above
    double m_ = 0;     // n - 1 additions that may round
    // The sums of n and the format alone (the terms' and gamma~'s) are brought up to the n last seen
    // (out_.walked) only where a figure is read, from the n they were brought to (scope::hits) or from
    // the ring they were worked out ahead into (scope::everything): the same operations in the same
    // order, so the same doubles.
    int caught_ = 0;
    bool stochastic_applies_ = false;
    bool in_double_ = false;  // every sum converts to a double exactly
    stochastic_envelope stochastic_;
    // scope::everything judges every decision against a block's bracket of each bound (start_block):
    // the term sums worked out ahead to the block's end, those of n = ahead_ - ring size + 1 .. ahead_
    // kept by n modulo the ring's size.
    std::vector<term_sums> ring_;
    int ahead_ = 0;
    term_sums ahead_sums_;  // at ahead_
    int block_last_ = -1;   // the block's last n
    // The |x_n|, and the stochastic envelope's sums, the block's bracket holds for.
    double guard_low_ = 0, guard_high_ = 0, drift_high_ = 0, squares_high_ = 0;
    raw_bounds block_{};                          // the bracket
    double block_least_ = 0, block_largest_ = 0;  // of the lows, and of the highs
    // Past miss_above_, d - tolerance makes every decision a certified miss; below open_below_,
    // |d - tolerance| leaves every one open (block_tests).
    double miss_above_ = 0, open_below_ = 0;
    double quiet_below_ = 0;  // an error below it exceeds no probabilistic bound in the block
    double loud_above_ = 0;   // one above it, every one
    // The bounds that apply, by index.
    std::array<std::size_t, bound_count> active_{};
    std::size_t active_count_ = 0;
    std::array<std::size_t, bound_count> models_{};  // those of them that hold with a probability
    std::size_t model_count_ = 0;
    // The last decision each bound, and all at once, did not certify as a hit: a run of certified hits
    // follows it.
    std::array<int, bound_count> last_no_hit_{};
    int no_hit_all_ = 0;
    int decisions_ = 0;
    int undecided_all_ = 0;  // decisions every bound left open at once
    std::optional<int> first_hit_;
    int next_decade_ = 1;  // the next n = 10^k a table shows
};

// The bounds of every strategy of the summary (or of the arithmetics of `emulated`, plain sums of
// precisions up to 64 bits), each from one walk that sees the exact sums beside it. rows, when given,
// sees every row of every walk in order; progress is told the terms walked, on the calling thread.
std::vector<strategy_bounds> compute_bounds(const bound_request& r, const std::vector<arithmetic>& emulated = {},
                                            const bound_row_sink* rows = nullptr,
                                            const progress_callback& progress = {});

// The stochastic-rounding bound at n, for a format of the rules (plain or double-quotient sums): the
// figure every run of the strategy under stochastic rounding stays within, but with the failure
// probability (see bounds_watch).
double stochastic_bound_at(const bound_rules& rules, double failure_probability, int n);

// How many of R runs with stochastic rounding exceed the stochastic bound, at each n of `at`, for the
// binary32 and binary64 strategies.
struct stochastic_share {
    std::string strategy;
    std::vector<int> at;
    std::vector<double> bound;
    std::vector<int> exceeded;
    int runs = 0;
};
// The n the shares are counted at: the first hits and run ends of the binary32 and binary64 sums, and
// n = 10, 100, ... up to the longest of their walks.
std::vector<int> share_points(const std::vector<strategy_bounds>& results);
// The shares of runs 0 .. runs - 1 of each of the two strategies (from `seed`) at the n of `at`, made
// on up to `threads` threads (the counts are the same for any), progress told on the calling thread.
std::vector<stochastic_share> stochastic_shares(const bound_request& r, int runs, std::uint64_t seed,
                                                const std::vector<int>& at, int threads = 1,
                                                const progress_callback& progress = {});

}  // namespace explore
