// The explanation of the counts in words, or its figures as CSV rows.
#pragma once

#include "stochastic_runs.hpp"
#include "why.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace explore {

// Plain sentences per strategy, wrapped to 100 columns: the first hit against the exact one and why,
// the parity band, the stricter rule, the longest stall; one line for a strategy whose rounding is
// provably below the exact sums' margin.
void write_why_text(std::FILE* out, const why_result& r);

// One row per figure: strategy, quantity, n, value (shortest round-trip decimal; 1 or 0 for a yes or
// no; empty for stopped_moving). The quantities, by these fixed names (distances |x_n - target|,
// shifts x_n - S_n):
//   exact: first_hit and run_end (|S_n - target|), band_start, band_end, other_parity_hit or
//     leading_parity_miss (0), margin;
//   each strategy: first_hit (distance), sum (x_n), truncation (|S_n - target|), exact_hit, rounding
//     (shift), rounding_ulps, distance_at_exact_first_hit, hit_at_exact_first_hit; band_start,
//     band_end, other_parity_hit or leading_parity_miss (shifts), band_step_start, band_step_end
//     (n^2 ulp(x_n)), held_shift_hit (the shift held); miss_before_run, run_end (distances);
//     stopped_moving; peak_shift; stall_start, stall_end (shifts), stall_exact_change (S_end -
//     S_start), stall_pair_ulps, stall_share; largest_error (|shift|), below_margin.
void write_why_csv(std::FILE* out, const why_result& r);

// A decision is on noise when at least this share of the stochastic runs decides it the other way.
inline constexpr double sizeable_share = 0.1;

// The stochastic runs' side of the explanation: each explained strategy the runs make, with its
// decisions (its round-to-nearest first hit and run end, points of the significance table).
struct noise_section {
    int runs = 0;  // none without stochastic runs
    std::uint64_t seed = 0;
    struct strategy {
        std::string name;
        // Its first hit to nearest is the empty sum, 0 in every run: a decision every run takes alike,
        // which the table, taken over n >= 1, has no point for.
        bool empty_sum_hit = false;
        std::vector<significance_point> decisions;
    };
    std::vector<strategy> strategies;
};

// Each strategy's decisions weighed against the noise of the runs: one sentence each, with the share
// of runs whose x_n is a hit there and the round-to-nearest sum's margin in sigmas; nothing when no
// strategy has a decision.
void write_noise_text(std::FILE* out, const noise_section& noise);

// The same figures as rows of the why CSV (no header): with runs, first "stochastic,seed,R,S" (R runs
// of seed S), then the quantities hit_share, margin_sigmas (none where sigma is 0) and sigma at each
// decision's n.
void write_noise_csv(std::FILE* out, const noise_section& noise);

}  // namespace explore
