// The runs file: the counts of every stochastic run, one line per run and strategy, written by one
// run (or one slice of a larger run) and read back to summarize the runs of many.
#pragma once

#include "errors.hpp"
#include "stochastic_runs.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace explore {

// One line per run and strategy, run by run: seed,target,tolerance,run_length,max_terms,run,strategy,
// first_hit,reported, so that every line says what its counts were made under; with separate walks a
// tenth field, walks, says "separate". The header comes only
// with the file that starts at run 0, so the files of consecutive slices, concatenated in order, are
// byte for byte the file of the whole run.
void write_runs_csv(std::FILE* out, const stochastic_runs& runs);

// A line whose strategy is none of those the reader was given: "FILE:LINE: no strategy is called "x"".
struct unknown_strategy_error : value_error {
    using value_error::value_error;
};

// Rebuilds the runs of `strategies` (in the order the runs take them, known by their names) from files
// write_runs_csv wrote: the settings and seed of the files, every run's counts. The round-to-nearest
// counts are left empty; they follow from the settings (add_nearest_counts).
// The fields are read as RFC 4180 has them (any of them may be in quotes), and a first line whose seed
// holds no digit is a header, which must be the writer's. A value_error "FILE:LINE: reason" for a
// malformed line or header, counts that no walk under the line's settings gives, a line of another seed
// or other settings, or a run given twice; "cannot read FILE: strerror's reason"; and one without a
// place when the runs are not one contiguous range, each with every strategy.
stochastic_runs read_runs_csv(const std::vector<std::string>& paths,
                              const std::vector<stochastic_strategy>& strategies);

}  // namespace explore
