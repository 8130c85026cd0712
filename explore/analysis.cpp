#include "analysis.hpp"

#include "format.hpp"
#include "strategies.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace explore {

namespace {

template <class Sum>
constexpr bool is_exact = std::is_same_v<Sum, exact_sum>;

template <class Sum>
int term_limit(const settings& s)
{
    return is_exact<Sum> ? std::min(s.max_terms, exact_term_limit) : s.max_terms;
}

// |x - target| as the strategy decides it: the program's distance for a rounded sum, exact otherwise.
template <class Sum>
double reported_distance(const Sum& x, double target)
{
    if constexpr (is_exact<Sum>)
        return std::fabs(difference(x, exact_value(target)));
    else
        return static_cast<double>(distance(number(x), target));
}

struct error_split {
    double truncation;
    double rounding;
};

// x_n - target = (S_n - target) + (x_n - S_n), each part in magnitude; without an x_n (the exact
// strategy), x_n is S_n.
error_split split(const exact_sum& exact, const dyadic& target, const std::optional<dyadic>& x)
{
    return {std::fabs(difference(exact, target)), x ? std::fabs(difference(exact, *x)) : 0.0};
}

// The exact value of the number a rounded sum stands for; none for the exact sum, which is S_n.
template <class Sum>
std::optional<dyadic> exact_number(const Sum& x)
{
    if constexpr (is_exact<Sum>)
        return std::nullopt;
    else
        return exact_value(number(x));
}

// Walks the exact sums forward, so that sums wanted in increasing n cost one pass.
class exact_walk {
public:
    // S_n, or nullptr past the exact limit; n must not decrease between calls.
    const exact_sum* at(int n)
    {
        if (n > exact_term_limit) return nullptr;
        while (n_ < n) add_term(sum_, n_);
        return &sum_;
    }

private:
    exact_sum sum_;
    int n_ = 0;
};

}  // namespace

std::vector<summary_row> summarize(const settings& s)
{
    std::vector<summary_row> rows;
    // Rounded strategies whose first hit still needs S_n for its error split. The exact strategy comes
    // last and serves them from its own pass; a single further pass serves any beyond it.
    struct pending_split {
        std::size_t row;
        int n;
        dyadic x;
    };
    std::vector<pending_split> pending;
    const dyadic target = exact_value(s.target);
    const auto set_split = [&](summary_row& row, const exact_sum& exact, const std::optional<dyadic>& x) {
        const auto parts = split(exact, target, x);
        row.truncation = parts.truncation;
        row.rounding = parts.rounding;
    };
    const auto serve = [&](int n, const exact_sum& exact) {
        for (const auto& p : pending)
            if (p.n == n) set_split(rows[p.row], exact, p.x);
    };
    for_each_strategy([&](const strategy_info& info, auto zero) {
        using Sum = decltype(zero);
        summary_row row;
        row.strategy = info.name;
        row.term_limit = term_limit<Sum>(s);
        if (const auto first = first_hit(zero, s, row.term_limit)) {
            row.first_hit = first->n;
            row.distance = reported_distance(first->x, s.target);
            if constexpr (is_exact<Sum>)
                set_split(row, first->x, std::nullopt);
            else
                pending.push_back({rows.size(), first->n, *exact_number(first->x)});
        }
        std::optional<stop<Sum>> end;
        if constexpr (is_exact<Sum>) {
            serve(0, zero);
            end = run_end(zero, s, row.term_limit, [&](int n, const exact_sum& exact, bool, int) { serve(n, exact); });
        } else {
            end = run_end(zero, s, row.term_limit);
        }
        if (end) {
            row.run_end = end->n;
            row.reported = reported_count(end->n, s.run_length);
        }
        rows.push_back(std::move(row));
    });
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.n < b.n; });
    exact_walk walk;
    for (const auto& p : pending) {
        if (rows[p.row].truncation) continue;
        const exact_sum* exact = walk.at(p.n);
        if (exact == nullptr) break;
        serve(p.n, *exact);
    }
    return rows;
}

void trace(const settings& s, const std::vector<std::string>& only, const std::function<void(const trace_row&)>& emit)
{
    for_each_strategy([&](const strategy_info& info, auto zero) {
        using Sum = decltype(zero);
        if (!only.empty() && std::find(only.begin(), only.end(), info.name) == only.end()) return;
        exact_walk walk;
        const dyadic target = exact_value(s.target);
        auto row = [&](int n, const Sum& x, bool hit, int run) {
            trace_row r{info.name, n, {}, {}, reported_distance(x, s.target), hit, run, {}, {}};
            const auto value = number(x);
            r.x = shortest(value);
            r.x_hex = hex(value);
            if (const exact_sum* exact = walk.at(n)) {
                const auto parts = split(*exact, target, exact_number(x));
                r.truncation = parts.truncation;
                r.rounding = parts.rounding;
            }
            emit(r);
        };
        row(0, zero, is_hit(zero, s.target, s.tolerance), 0);
        run_end(zero, s, term_limit<Sum>(s), row);
    });
}

std::vector<std::string> precision_warnings(const settings& s)
{
    std::vector<std::string> warnings;
    if (s.target == 0.0) return warnings;
    std::vector<int> seen;
    for_each_strategy([&](const strategy_info& info, auto) {
        if (info.digits == 0 || std::find(seen.begin(), seen.end(), info.digits) != seen.end()) return;
        seen.push_back(info.digits);
        // Half an ulp of the target rounded to this precision: 2^(exponent - digits), exponent as ilogb gives it.
        const double half_ulp = std::ldexp(1.0, std::ilogb(s.target) - info.digits);
        if (s.tolerance >= half_ulp) return;
        std::string names;
        for_each_strategy([&](const strategy_info& other, auto) {
            if (other.digits != info.digits) return;
            if (!names.empty()) names += ", ";
            names += other.name;
        });
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "the tolerance %g is below half an ulp of the target with %d-bit significands (%g): %s can hit "
                      "only by luck",
                      s.tolerance, info.digits, half_ulp, names.c_str());
        warnings.emplace_back(buf);
    });
    return warnings;
}

}  // namespace explore
