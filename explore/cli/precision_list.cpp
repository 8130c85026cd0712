#include "precision_list.hpp"

#include "errors.hpp"
#include "text.hpp"
#include "value_list.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace explore {

namespace {

// The names of the choices, blank-separated (appended, not concatenated: g++ 12 warns falsely on that).
template <class Choices>
std::string name_list(const Choices& choices)
{
    std::string names;
    for (const auto& c : choices) {
        if (!names.empty()) names += ' ';
        names += display_name(c);
    }
    return names;
}

int precision(std::string_view option, const std::string& text, int most)
{
    return static_cast<int>(whole_number(option, text, min_precision, most));
}

// The names of the formats of at most `most` bits.
std::string format_names(int most)
{
    std::vector<number_format> taken;
    for (const auto& f : named_formats)
        if (f.precision <= most) taken.push_back(f);
    return name_list(taken);
}

}  // namespace

std::vector<number_format> parse_precisions(std::string_view option, const std::string& list, int most)
{
    std::vector<number_format> formats;
    std::size_t count = 0;
    for (const std::string& item : list_items(list)) {
        if (const auto named = format_named(item)) {
            if (named->precision > most) refuse(option, "more than " + std::to_string(most) + " bits", item);
            count_values(option, count, 1);
            add_once(formats, *named);
        } else if (const std::size_t dots = item.find(".."); dots != std::string::npos) {
            const int from = precision(option, item.substr(0, dots), most);
            const int to = precision(option, item.substr(dots + 2), most);
            if (from > to) refuse(option, "a range must go up", item);
            count_values(option, count, static_cast<std::size_t>(to - from) + 1);
            for (int p = from; p <= to; ++p) add_once(formats, format_of_precision(p));
        } else if (!item.empty() && (item[0] == '-' || (item[0] >= '0' && item[0] <= '9'))) {
            count_values(option, count, 1);
            add_once(formats, format_of_precision(precision(option, item, most)));
        } else {
            refuse(option, "not a precision, a range A..B or a format name (" + format_names(most) + ")", item);
        }
    }
    return formats;
}

namespace {

// Every item of the list as one of `choices`, found by `named`.
template <class Choice, class Choices, class Named>
std::vector<Choice> parse_names(const char* option, const char* what, const std::string& list, const Choices& choices,
                                Named named)
{
    std::vector<Choice> chosen;
    for (const std::string& item : list_items(list)) {
        const std::optional<Choice> c = named(item);
        if (!c) refuse(option, std::string("not ") + what + " (" + name_list(choices) + ")", item);
        add_once(chosen, *c);
    }
    return chosen;
}

}  // namespace

std::vector<rounding> parse_roundings(const std::string& list)
{
    return parse_names<rounding>("--rounding", "a rounding mode", list, all_roundings, rounding_named);
}

std::vector<accumulation> parse_accumulations(const std::string& list)
{
    return parse_names<accumulation>("--accumulation", "an accumulation", list, all_accumulations, accumulation_named);
}

std::vector<stochastic_mode> parse_stochastic_modes(const std::string& list)
{
    std::vector<stochastic_mode> modes;
    for (const std::string& item : list_items(list)) {
        const auto m = stochastic_mode_named(item);
        if (!m && rounding_named(item))
            refuse("--rounding",
                   "a deterministic mode, which explore precision runs (stochastic takes stochastic "
                   "stochastic-equal)",
                   item);
        if (!m) refuse("--rounding", "not a stochastic mode (stochastic stochastic-equal)", item);
        add_once(modes, *m);
    }
    return modes;
}

std::vector<stochastic_arithmetic> stochastic_arithmetics(const std::vector<number_format>& formats,
                                                          const std::vector<stochastic_mode>& modes)
{
    std::vector<stochastic_arithmetic> all;
    for (const auto& f : formats) {
        if (!stochastic_applies(f))
            throw usage_error("--precision: stochastic rounding takes precisions up to 53 bits, not " +
                              in_quotes(display_name(f)) + " (" + std::to_string(f.precision) + " bits)");
        for (const stochastic_mode m : modes) {
            // Each strategy once: its name keys its streams and its lines in the runs' CSV.
            const bool given = std::any_of(
                all.begin(), all.end(), [&](const stochastic_arithmetic& a) { return a.format == f && a.mode == m; });
            if (!given) all.push_back({f, m});
        }
    }
    return all;
}

}  // namespace explore
