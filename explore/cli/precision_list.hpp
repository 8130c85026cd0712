// The formats and rounding modes a precision sweep takes, as the user writes them.
#pragma once

#include "arithmetic.hpp"
#include "stochastic_format.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace explore {

// Reads a comma-separated list whose items are precisions ("30", a bare precision with the unbounded
// exponent range), ranges of them ("8..64", both ends included, going up) and format names ("binary16").
// Precisions run from min_precision to `most` (and only the formats of at most that many bits are
// taken); anything else is a usage_error naming `option` and the item, as is a list of more than
// max_list_values values. A format named twice is kept once, where it first appears (a bare 24 and
// binary32 are two formats).
std::vector<number_format> parse_precisions(std::string_view option, const std::string& list, int most = max_precision);

// Reads a comma-separated list of rounding-mode names (nearest, nearest-away, up, down, zero); anything
// else is a usage_error naming --rounding and the item. Here and in the two lists below a name given
// twice is kept once, where it first appears.
std::vector<rounding> parse_roundings(const std::string& list);

// Reads a comma-separated list of accumulation names (plain, compensated, double-quotient); anything
// else is a usage_error naming --accumulation and the item.
std::vector<accumulation> parse_accumulations(const std::string& list);

// Reads a comma-separated list of stochastic modes (stochastic, stochastic-equal); anything else is a
// usage_error naming --rounding and the item, with a word on where a deterministic mode belongs.
std::vector<stochastic_mode> parse_stochastic_modes(const std::string& list);

// The stochastic arithmetics of every format in every mode, by format and then mode, each once (a format
// or mode given twice is run once); a usage_error naming --precision for a format of more than 53 bits.
std::vector<stochastic_arithmetic> stochastic_arithmetics(const std::vector<number_format>& formats,
                                                          const std::vector<stochastic_mode>& modes);

}  // namespace explore
