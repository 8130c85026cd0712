#include "report.hpp"

#include "format.hpp"
#include "plot_axes.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace explore {

namespace {

std::string scientific(double v)
{
    if (v == 0) return "0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6e", v);
    return buf;
}

std::string none_within(int limit) { return "none within " + std::to_string(limit) + " terms"; }

template <class T, class F>
std::string or_empty(const std::optional<T>& v, F format)
{
    return v ? format(*v) : std::string();
}

// Writes cells as columns two blanks apart: the first `text_columns` (names) left-aligned, the
// rest (numbers) right-aligned.
void write_aligned(std::FILE* out, const std::vector<std::vector<std::string>>& cells, std::size_t text_columns)
{
    std::vector<std::size_t> width(cells[0].size(), 0);
    for (const auto& line : cells)
        for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
    for (const auto& line : cells) {
        for (std::size_t c = 0; c < line.size(); ++c)
            std::fprintf(out, c < text_columns ? "%s%-*s" : "%s%*s", c == 0 ? "" : "  ", static_cast<int>(width[c]),
                         line[c].c_str());
        std::fputc('\n', out);
    }
}

}  // namespace

void write_table(std::FILE* out, const settings& s, const std::vector<summary_row>& rows)
{
    std::fprintf(out, "target %s, tolerance %s, run of %d (reported = run end - %d)\n\n", shortest(s.target).c_str(),
                 shortest(s.tolerance).c_str(), s.run_length, s.run_length + 1);
    std::vector<std::vector<std::string>> cells{
        {"strategy", "first hit", "distance", "run end", "reported", "|S_n - target|", "|x_n - S_n|"}};
    for (const auto& r : rows) {
        const auto dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
        cells.push_back({r.strategy, r.first_hit ? std::to_string(*r.first_hit) : none_within(r.term_limit),
                         r.first_hit ? scientific(r.distance) : "-",
                         r.run_end ? std::to_string(*r.run_end) : none_within(r.term_limit),
                         r.reported ? std::to_string(*r.reported) : "-", dash(or_empty(r.truncation, scientific)),
                         dash(or_empty(r.rounding, scientific))});
    }
    write_aligned(out, cells, 1);
}

void write_csv(std::FILE* out, const std::vector<summary_row>& rows)
{
    std::fputs("strategy,first_hit,distance,run_end,reported,truncation,rounding\n", out);
    for (const auto& r : rows) {
        const auto count = [](int n) { return std::to_string(n); };
        std::fprintf(out, "%s,%s,%s,%s,%s,%s,%s\n", r.strategy.c_str(), or_empty(r.first_hit, count).c_str(),
                     r.first_hit ? shortest(r.distance).c_str() : "", or_empty(r.run_end, count).c_str(),
                     or_empty(r.reported, count).c_str(), or_empty(r.truncation, shortest<double>).c_str(),
                     or_empty(r.rounding, shortest<double>).c_str());
    }
}

namespace {

double median(const std::vector<int>& sorted)
{
    const std::size_t k = sorted.size();
    return (sorted[(k - 1) / 2] + sorted[k / 2]) / 2.0;
}

double share_equal(const stochastic_row& r)
{
    if (!r.nearest) return 0.0;
    return static_cast<double>(std::count(r.counts.begin(), r.counts.end(), *r.nearest)) / r.runs;
}

}  // namespace

void write_stochastic_table(std::FILE* out, const settings& s, std::uint64_t seed,
                            const std::vector<stochastic_row>& rows)
{
    const int runs = rows.empty() ? 0 : rows.front().runs;
    std::fprintf(out, "stochastic rounding of every division and addition: %d runs per strategy, seed %llu\n", runs,
                 static_cast<unsigned long long>(seed));
    std::fprintf(out, "target %s, tolerance %s, run of %d (reported = run end - %d)\n\n", shortest(s.target).c_str(),
                 shortest(s.tolerance).c_str(), s.run_length, s.run_length + 1);
    std::vector<std::vector<std::string>> cells{
        {"strategy", "rule", "to nearest", "stopped", "min", "median", "max", "equal to nearest"}};
    for (const auto& r : rows) {
        const bool any = !r.counts.empty();
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", 100 * share_equal(r));
        char mid[32];
        std::snprintf(mid, sizeof mid, "%g", any ? median(r.counts) : 0.0);
        cells.push_back({r.strategy, r.rule, r.nearest ? std::to_string(*r.nearest) : "-",
                         std::to_string(r.counts.size()) + "/" + std::to_string(r.runs),
                         any ? std::to_string(r.counts.front()) : "-", any ? mid : "-",
                         any ? std::to_string(r.counts.back()) : "-", share});
    }
    write_aligned(out, cells, 2);
}

void write_stochastic_csv(std::FILE* out, std::uint64_t seed, const std::vector<stochastic_row>& rows)
{
    std::fputs("strategy,rule,seed,runs,stopped,nearest,min,median,max,share_equal\n", out);
    for (const auto& r : rows) {
        const bool any = !r.counts.empty();
        std::fprintf(out, "%s,%s,%llu,%d,%zu,%s,%s,%s,%s,%s\n", r.strategy.c_str(), r.rule.c_str(),
                     static_cast<unsigned long long>(seed), r.runs, r.counts.size(),
                     r.nearest ? std::to_string(*r.nearest).c_str() : "",
                     any ? std::to_string(r.counts.front()).c_str() : "", any ? shortest(median(r.counts)).c_str() : "",
                     any ? std::to_string(r.counts.back()).c_str() : "", shortest(share_equal(r)).c_str());
    }
}

std::string stochastic_plot_script(const settings& s, const std::vector<stochastic_row>& rows,
                                   const std::string& format)
{
    std::string script = explore::gnuplot_terminal(format);
    std::vector<const stochastic_row*> panels;
    for (const auto& r : rows)
        if (r.rule == "first hit") panels.push_back(&r);
    const int runs = rows.empty() ? 0 : rows.front().runs;
    script += "set multiplot layout 2," + std::to_string((panels.size() + 1) / 2) +
              " title 'First-hit counts under stochastic rounding, " + std::to_string(runs) + " runs, target " +
              shortest(s.target) + ", tolerance " + shortest(s.tolerance) +
              "' noenhanced\n"
              "set style fill solid 0.6 border -1\n"
              "set xlabel 'terms at the first hit'\n"
              "set ylabel 'runs per bin'\n"
              "set yrange [0:*]\n"
              "set grid ytics\n"
              "unset key\n";
    for (const stochastic_row* r : panels) {
        int lo = r->nearest.value_or(r->counts.empty() ? 0 : r->counts.front());
        int hi = lo;
        if (!r->counts.empty()) {
            lo = std::min(lo, r->counts.front());
            hi = std::max(hi, r->counts.back());
        }
        // About forty bins of a round width; bin b holds the counts b, b+1, ..., b+width-1.
        const int width = static_cast<int>(explore::nice_step(std::max(1.0, (hi - lo) / 40.0)));
        std::map<int, int> frequency;
        for (int c : r->counts) ++frequency[c - ((c % width) + width) % width];
        const int margin = std::max(2, (hi - lo) / 20);
        script += "set title '" + r->strategy + "' noenhanced\n";
        script += "set xrange [" + std::to_string(lo - margin) + ":" + std::to_string(hi + margin + width) + "]\n";
        script += "set boxwidth " + std::to_string(width) + " absolute\n";
        script += "unset arrow\nunset label\n";
        if (r->nearest) {
            const std::string x = std::to_string(*r->nearest);
            const bool right = *r->nearest - lo > (hi - lo) / 2;
            script += "set arrow from " + x + ", graph 0 to " + x + ", graph 1 nohead front lw 2 lc rgb '#d62728'\n";
            script += "set label 'to nearest: " + x + "' at " + x + ", graph 0.93 " +
                      (right ? "right offset -0.5,0" : "left offset 0.5,0") + " front tc rgb '#d62728'\n";
        }
        script += "$h << EOD\n";
        for (const auto& [bin, times] : frequency)
            script += shortest(bin + (width - 1) / 2.0) + " " + std::to_string(times) + "\n";
        if (frequency.empty()) script += std::to_string(lo) + " 0\n";
        script += "EOD\n";
        script += "plot $h using 1:2 with boxes lc rgb '#1f77b4'\n";
    }
    script += "unset multiplot\n";
    return script;
}

void write_trace_header(std::FILE* out)
{
    std::fputs("strategy,n,x,x_hex,distance,hit,run,truncation,rounding\n", out);
}

void write_trace_row(std::FILE* out, const trace_row& r)
{
    std::fprintf(out, "%s,%d,%s,%s,%s,%d,%d,%s,%s\n", r.strategy, r.n, r.x.c_str(), r.x_hex.c_str(),
                 shortest(r.distance).c_str(), r.hit ? 1 : 0, r.run, or_empty(r.truncation, shortest<double>).c_str(),
                 or_empty(r.rounding, shortest<double>).c_str());
}

}  // namespace explore
