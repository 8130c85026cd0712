// The lists of values the command line takes (tolerances, precisions, --at terms, modes): bounded, and
// each value once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace explore {

// The most values one list may name, a range counting every value it stands for. Far beyond any real
// sweep (1e-1..1e-12 is 34 tolerances, 2..113 every precision there is), it bounds the walks a list can
// ask for: a tolerance that is never met costs a walk to the term limit. It does not bound the memory
// of the stochastic runs, which grows with the runs times the points: they keep to a budget of their
// own (stochastic_memory_budget).
inline constexpr std::size_t max_list_values = 1000;

// Adds `more` values to the `named` ones of a list: a usage_error naming `option` and the cap once the
// list names more than max_list_values. Called before the values are made, so that a refused list costs
// nothing.
void count_values(std::string_view option, std::size_t& named, std::size_t more);

// Adds `value` unless the list has it already: a value named twice is run once, where it first appears.
template <class T>
void add_once(std::vector<T>& values, const T& value)
{
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

}  // namespace explore
