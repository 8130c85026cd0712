/*
 * Turns finished results into aligned text tables, CSV rows and gnuplot scripts, and draws such a
 * script by piping it through gnuplot. The tables first gather their cells as strings, header row
 * first, and hand them to one aligner, while the CSV writers print each row directly. The plot
 * functions only return a script that carries its data as inline blocks; run_gnuplot then feeds it
 * to a child process whose picture goes to a descriptor of the caller's. Nothing is kept between
 * calls, but the input order matters: stochastic counts must be sorted ascending, and each
 * strategy's trace rows must come in order of n.
 */
#include "report.hpp"

#include "format.hpp"
#include "output_file.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that gnuplot
// inherits the environment.
extern char** environ;

namespace explore {

namespace {

// Seven significant digits for the tables to read; the CSV writers use shortest() instead. A zero
// prints as a bare 0 rather than 0.000000e+00.
std::string scientific(double v)
{
    if (v == 0) return "0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6e", v);
    return buf;
}

// The round number (1, 2 or 5 times a power of ten) nearest above `raw`.
double nice_step(double raw)
{
    // The power of ten at or below raw, which must be positive for the logarithm. For raw = 0.3 it
    // is 0.1, and of 0.1, 0.2 and 0.5 the first that reaches 0.3 is 0.5; a raw that is itself
    // round is returned as it is.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * power >= raw) return m * power;
    // Reached when raw lies above 5 powers: 7 gives 10.
    return 10 * power;
}

std::string none_within(int limit) { return "none within " + std::to_string(limit) + " terms"; }

// The formatted value, or an empty string for a missing one; format is called only when there is a
// value. An empty string is an empty CSV field as it stands, and the tables turn it into a dash.
template <class T, class F>
std::string or_empty(const std::optional<T>& v, F format)
{
    return v ? format(*v) : std::string();
}

// Writes cells as columns two blanks apart: the first `text_columns` (names) left-aligned, the
// rest (numbers) right-aligned.
void write_aligned(std::FILE* out, const std::vector<std::vector<std::string>>& cells, std::size_t text_columns)
{
    // The header row fixes the number of columns, so cells must not be empty and no later row may
    // be longer than the first.
    std::vector<std::size_t> width(cells[0].size(), 0);
    for (const auto& line : cells)
        for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
    // A second pass, because no line can be padded before the widest cell of each column is known.
    for (const auto& line : cells) {
        // The star takes the column's width as an int argument, hence the cast; the minus sign in
        // the first format is what aligns text to the left.
        for (std::size_t c = 0; c < line.size(); ++c)
            std::fprintf(out, c < text_columns ? "%s%-*s" : "%s%*s", c == 0 ? "" : "  ", static_cast<int>(width[c]),
                         line[c].c_str());
        std::fputc('\n', out);
    }
}

}  // namespace

void write_table(std::FILE* out, const settings& s, const std::vector<summary_row>& rows)
{
    // The heading spells out the offset between two of the columns: with a run of 10 it reads
    // "reported = run end - 11".
    std::fprintf(out, "target %s, tolerance %s, run of %d (reported = run end - %d)\n\n", shortest(s.target).c_str(),
                 shortest(s.tolerance).c_str(), s.run_length, s.run_length + 1);
    std::vector<std::vector<std::string>> cells{
        {"strategy", "first hit", "distance", "run end", "reported", "|S_n - target|", "|x_n - S_n|"}};
    for (const auto& r : rows) {
        // A missing truncation or rounding arrives here as an empty string and is shown as a dash,
        // so that the column has no hole.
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
    // Unlike the table, a missing figure is an empty field here, and numbers keep their full
    // precision through shortest(). The distance is not optional itself: it counts only when there
    // is a first hit.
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

// Needs a sorted, non-empty vector: with k = 0 the index k - 1 would wrap around, so callers test
// for counts first. For an odd k both indices name the middle element; for k = 4 they are 1 and 2,
// so 1, 3, 4, 9 gives 3.5.
double median(const std::vector<int>& sorted)
{
    const std::size_t k = sorted.size();
    return (sorted[(k - 1) / 2] + sorted[k / 2]) / 2.0;
}

// The share is taken of all runs, not of those that stopped, so a run without a count weighs
// against it: 50 equal counts among 150 stopped runs of 200 give 0.25. Without a round-to-nearest
// count there is nothing to equal and the share is 0.
double share_equal(const stochastic_row& r)
{
    if (!r.nearest) return 0.0;
    return static_cast<double>(std::count(r.counts.begin(), r.counts.end(), *r.nearest)) / r.runs;
}

// Any format other than "svg" gets the PNG terminal. The width is fixed; the height grows when a
// plot has a further row of panels.
std::string terminal(const std::string& format, int height = 800)
{
    const std::string size = "1200," + std::to_string(height);
    return format == "svg" ? "set terminal svg size " + size + " dynamic font 'sans,13' background rgb 'white'\n"
                           : "set terminal pngcairo size " + size + " font 'sans,11'\n";
}

// The significance against n: one panel for the binary32 strategies, one for binary64 (and any of
// another precision), s as a line and the round-to-nearest sum's true bits as dots in the same colour.
std::string bits_panels(const std::vector<significance_point>& bits)
{
    // The strategies in order of first appearance. The index in this list names the data block and
    // picks the colour, so both stay distinct across the two panels as long as the palette lasts.
    std::vector<std::string> names;
    for (const auto& p : bits)
        if (std::find(names.begin(), names.end(), p.strategy) == names.end()) names.push_back(p.strategy);
    const std::vector<std::string> palette{"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"};
    // Gnuplot settings persist from one panel of a multiplot to the next, so the arrows, labels,
    // ranges and box width of the histograms drawn before are cleared, and the key is switched on
    // again.
    std::string script = "unset arrow\nunset label\nset xrange [*:*]\nset yrange [*:*]\nunset boxwidth\n"
                         "set xlabel 'terms n'\nset ylabel 'bits'\nset grid xtics ytics\n"
                         "set key center right opaque box noenhanced\n";
    const auto is_double = [](const std::string& name) { return name == "double"; };
    for (const bool wide : {false, true}) {
        std::string plots;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (is_double(names[k]) != wide) continue;
            const std::string block = "$bits" + std::to_string(k);
            // One line per point: n, s and the true bits. A value that is missing or infinite
            // becomes a question mark, declared below as the missing-data mark, so one column can
            // have a gap while the other is still drawn.
            script += block + " << EOD\n";
            for (const auto& p : bits)
                if (p.strategy == names[k])
                    script += std::to_string(p.n) + " " + (p.bits && std::isfinite(*p.bits) ? shortest(*p.bits) : "?") +
                              " " + (p.true_bits && std::isfinite(*p.true_bits) ? shortest(*p.true_bits) : "?") + "\n";
            script += "EOD\n";
            const std::string color = " lc rgb '" + palette[k % palette.size()] + "'";
            plots += (plots.empty() ? "" : ", ") + block + " using 1:2 with lines lw 2" + color + " title '" +
                     names[k] + ": s', " + block + " using 1:3 with points pt 7 ps 0.2" + color + " title '" +
                     names[k] + ": true bits to nearest'";
        }
        // With no strategy of this precision there is no plot command, and the panel is left out.
        if (plots.empty()) continue;
        script += std::string("set title 'Significant bits, ") + (wide ? "binary64" : "binary32") + "' noenhanced\n";
        script += "set datafile missing '?'\nplot " + plots + "\n";
    }
    return script;
}

}  // namespace

void write_stochastic_table(std::FILE* out, const settings& s, std::uint64_t seed, std::uint64_t first_run,
                            const std::vector<stochastic_row>& rows)
{
    // The first row speaks for all: the heading assumes that every row was made with the same
    // number of runs.
    const int runs = rows.empty() ? 0 : rows.front().runs;
    std::string range;
    // A range is named only when the runs do not start at 0. The last run is inclusive: 50 runs
    // from 100 on read "runs 100 to 149".
    if (first_run != 0)
        range = " (runs " + std::to_string(first_run) + " to " +
                std::to_string(first_run + static_cast<unsigned>(runs) - 1) + ")";
    std::fprintf(out, "stochastic rounding of every division and addition: %d runs per strategy%s, seed %llu\n", runs,
                 range.c_str(), static_cast<unsigned long long>(seed));
    std::fprintf(out, "target %s, tolerance %s, run of %d (reported = run end - %d)\n\n", shortest(s.target).c_str(),
                 shortest(s.tolerance).c_str(), s.run_length, s.run_length + 1);
    std::vector<std::vector<std::string>> cells{
        {"strategy", "rule", "to nearest", "stopped", "min", "median", "max", "equal to nearest"}};
    for (const auto& r : rows) {
        // A rule that no run met has no counts; min, median and max then show a dash, and front(),
        // back() and median() are not touched.
        const bool any = !r.counts.empty();
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", 100 * share_equal(r));
        char mid[32];
        std::snprintf(mid, sizeof mid, "%g", any ? median(r.counts) : 0.0);
        // The "stopped" column sets the runs that have a count against all runs, for example
        // 150/200. Since the counts are sorted, the first is the minimum and the last the maximum.
        cells.push_back({r.strategy, r.rule, r.nearest ? std::to_string(*r.nearest) : "-",
                         std::to_string(r.counts.size()) + "/" + std::to_string(r.runs),
                         any ? std::to_string(r.counts.front()) : "-", any ? mid : "-",
                         any ? std::to_string(r.counts.back()) : "-", share});
    }
    write_aligned(out, cells, 2);
}

void write_stochastic_csv(std::FILE* out, std::uint64_t seed, const std::vector<stochastic_row>& rows)
{
    // The seed is repeated in each row, so a row still tells how to draw its runs again when taken
    // out of the file.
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

namespace {

// One decimal, enough for a number of bits. Infinity is a real case: the true-bits formula gives
// it when x_n equals the exact sum, a difference of 0.
std::string fixed1(double v)
{
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

void write_significance_table(std::FILE* out, const std::vector<significance_point>& points)
{
    // Without points not even the heading is printed, and points.front() below needs at least one.
    // The CSV form writes its header line regardless.
    if (points.empty()) return;
    std::fprintf(out,
                 "significant bits of x_n: s = -log2(sigma / |mean|) over the %d runs, next to the true bits\n"
                 "of the round-to-nearest x_n, -log2(|x_n - S_n| / |S_n|)\n\n",
                 points.front().runs);
    std::vector<std::vector<std::string>> cells{
        {"strategy", "at", "n", "mean", "sigma", "s (bits)", "to nearest", "true bits"}};
    for (const auto& p : points)
        cells.push_back({p.strategy, p.why, std::to_string(p.n), shortest(p.mean), p.sigma ? scientific(*p.sigma) : "-",
                         p.bits ? fixed1(*p.bits) : "-", shortest(p.nearest),
                         p.true_bits ? fixed1(*p.true_bits) : "-"});
    write_aligned(out, cells, 2);
}

void write_significance_csv(std::FILE* out, const std::vector<significance_point>& points)
{
    std::fputs("strategy,at,n,runs,mean,sigma,significant_bits,nearest,nearest_true_bits\n", out);
    for (const auto& p : points)
        std::fprintf(out, "%s,%s,%d,%d,%s,%s,%s,%s,%s\n", p.strategy.c_str(), p.why.c_str(), p.n, p.runs,
                     shortest(p.mean).c_str(), or_empty(p.sigma, shortest<double>).c_str(),
                     or_empty(p.bits, shortest<double>).c_str(), shortest(p.nearest).c_str(),
                     or_empty(p.true_bits, shortest<double>).c_str());
}

std::string stochastic_plot_script(const settings& s, const std::vector<stochastic_row>& rows,
                                   const std::vector<significance_point>& bits, const std::string& format)
{
    std::string script = terminal(format, bits.empty() ? 800 : 1200);
    // Only the first-hit rule is drawn. The pointers refer into rows, which must not change while
    // the script is built.
    std::vector<const stochastic_row*> panels;
    for (const auto& r : rows)
        if (r.rule == "first hit") panels.push_back(&r);
    const int runs = rows.empty() ? 0 : rows.front().runs;
    // Two rows of histograms, the columns rounded up: four strategies make 2 by 2, and five make 2
    // by 3. The significance panels take a third row, which is why the picture is made higher when
    // there are any.
    const std::size_t columns = (panels.size() + 1) / 2;
    script += "set multiplot layout " + std::string(bits.empty() ? "2," : "3,") + std::to_string(columns) +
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
        // The range starts from the round-to-nearest count, or from the smallest count if there is
        // none, and is then widened to take in all counts. The marked line is therefore inside the
        // plot even when no run came near it.
        int lo = r->nearest.value_or(r->counts.empty() ? 0 : r->counts.front());
        int hi = lo;
        if (!r->counts.empty()) {
            lo = std::min(lo, r->counts.front());
            hi = std::max(hi, r->counts.back());
        }
        // About forty bins of a round width; bin b holds the counts b, b+1, ..., b+width-1.
        const int width = static_cast<int>(nice_step(std::max(1.0, (hi - lo) / 40.0)));
        // The width is a fortieth of the spread rounded up, and at least 1: a spread of 800 gives
        // 20 and some 40 bins, while 1000 gives 25, raised to 50, and some 20 bins. The map keeps
        // the bins in ascending order.
        std::map<int, int> frequency;
        // Rounds the count down to a multiple of the width: 1234 with width 50 goes to bin 1200.
        // The second remainder keeps the offset from being negative.
        for (int c : r->counts) ++frequency[c - ((c % width) + width) % width];
        const int margin = std::max(2, (hi - lo) / 20);
        script += "set title '" + r->strategy + "' noenhanced\n";
        // The extra width on the right makes room for the last bar, which reaches up to a full bin
        // beyond the start of its bin.
        script += "set xrange [" + std::to_string(lo - margin) + ":" + std::to_string(hi + margin + width) + "]\n";
        script += "set boxwidth " + std::to_string(width) + " absolute\n";
        // Otherwise the line and label of the previous strategy would show up in this panel too.
        script += "unset arrow\nunset label\n";
        if (r->nearest) {
            const std::string x = std::to_string(*r->nearest);
            // In the right half of the range the label is set to the left of its line, so that it
            // stays inside the panel.
            const bool right = *r->nearest - lo > (hi - lo) / 2;
            script += "set arrow from " + x + ", graph 0 to " + x + ", graph 1 nohead front lw 2 lc rgb '#d62728'\n";
            script += "set label 'to nearest: " + x + "' at " + x + ", graph 0.93 " +
                      (right ? "right offset -0.5,0" : "left offset 0.5,0") + " front tc rgb '#d62728'\n";
        }
        script += "$h << EOD\n";
        // Each bar is centred on the middle of the integers it holds: bin 1200 of width 50 is
        // drawn at 1224.5 and covers 1199.5 to 1249.5. The block name is reused by each panel,
        // which works because each plot command follows its own data.
        for (const auto& [bin, times] : frequency)
            script += shortest(bin + (width - 1) / 2.0) + " " + std::to_string(times) + "\n";
        // A strategy in which no run stopped gets one point of height 0, so its panel still has
        // data to plot.
        if (frequency.empty()) script += std::to_string(lo) + " 0\n";
        script += "EOD\n";
        script += "plot $h using 1:2 with boxes lc rgb '#1f77b4'\n";
    }
    // These come last because panels fill the layout in the order they are drawn, and because they
    // reset settings that the histograms depend on.
    if (!bits.empty()) script += bits_panels(bits);
    script += "unset multiplot\n";
    return script;
}

void write_trace_header(std::FILE* out)
{
    std::fputs("strategy,n,x,x_hex,distance,hit,run,truncation,rounding\n", out);
}

// Writes one line under write_trace_header's columns, so the two must change together. x and x_hex
// arrive already formatted, and strategy is passed to the format as a plain C string.
void write_trace_row(std::FILE* out, const trace_row& r)
{
    std::fprintf(out, "%s,%d,%s,%s,%s,%d,%d,%s,%s\n", r.strategy, r.n, r.x.c_str(), r.x_hex.c_str(),
                 shortest(r.distance).c_str(), r.hit ? 1 : 0, r.run, or_empty(r.truncation, shortest<double>).c_str(),
                 or_empty(r.rounding, shortest<double>).c_str());
}

std::string plot_script(const settings& s, const std::vector<trace_row>& rows, const std::string& format)
{
    // Grouping keeps the order of rows, so the first hit found in a group is its earliest and
    // back() is its last traced term.
    std::map<std::string, std::vector<const trace_row*>> by_strategy;
    for (const auto& r : rows) by_strategy[r.strategy].push_back(&r);

    // The window: from a little before the first hit to a little after the last run ends. The moments
    // of decision get a labelled line each.
    std::map<std::pair<int, std::string>, std::string> events;  // (n, what happens) -> strategies
    // Strategies that decide the same thing at the same n share one line, their names joined with
    // commas, instead of printing labels on top of each other.
    const auto mark = [&](int n, const std::string& what, const std::string& name) {
        auto& names = events[{n, what}];
        names += (names.empty() ? "" : ", ") + name;
    };
    // Starting values that any hit replaces. As hi ends up at or beyond each hit, lo > hi after
    // the loop means that no plotted strategy had one.
    int lo = std::numeric_limits<int>::max();
    int hi = 0;
    for (const auto& name : plotted_strategies) {
        const auto it = by_strategy.find(name);
        if (it == by_strategy.end()) continue;
        const auto& points = it->second;
        const auto first = std::find_if(points.begin(), points.end(), [](const trace_row* r) { return r->hit; });
        if (first != points.end()) {
            lo = std::min(lo, (*first)->n);
            mark((*first)->n, "first hit", name);
        }
        hi = std::max(hi, points.back()->n);
        // A trace may also end without a full run; only one whose last row has reached the run
        // length gets the mark.
        if (points.back()->run == s.run_length) mark(points.back()->n, "run ends", name);
    }
    if (lo > hi) lo = std::max(0, hi - 2000);  // no hit at all: the last stretch
    // A fortieth of the window on either side, but at least 20 terms. With no hit and a last term
    // of 5000, the window 3000 to 5000 gets a margin of 50 and becomes 2950 to 5050.
    const int margin = std::max(20, (hi - lo) / 40);
    lo = std::max(0, lo - margin);
    hi += margin;

    // Starting from the tolerance keeps its line inside the plot whatever the distances are. Only
    // points within the window count, and a distance of 0 is passed over because a logarithmic
    // axis has no place for it.
    double d_min = s.tolerance;
    double d_max = s.tolerance;
    for (const auto& r : rows)
        if (r.n >= lo && r.n <= hi && r.distance > 0) {
            d_min = std::min(d_min, r.distance);
            d_max = std::max(d_max, r.distance);
        }

    std::string script = terminal(format);
    script += "set title 'Distance of the partial sums from the target " + shortest(s.target) +
              " (odd n above it, even n below)' noenhanced\n"
              "set xlabel 'terms n'\n"
              "set ylabel '|x_n - target|' noenhanced\n"
              "set logscale y\n"
              "set format y '%.1e'\n"
              "set grid xtics ytics mytics\n"
              "set key bottom left opaque box noenhanced\n"
              "set xrange [" +
              std::to_string(lo) + ":" + std::to_string(hi) +
              "]\n"
              "set yrange [" +
              shortest(d_min / 1.03) + ":" + shortest(d_max * 1.03) + "]\n";
    // Events come in order of n, so alternating between two heights keeps the labels of
    // neighbouring lines apart.
    int k = 0;
    for (const auto& [at, names] : events) {
        const auto& [n, what] = at;
        const std::string x = std::to_string(n);
        // Labels in the right half read leftwards from their line, so none runs off the plot.
        const bool right = n - lo > (hi - lo) / 2;
        script += "set arrow from " + x + ", graph 0 to " + x + ", graph 1 nohead dt 3 lc rgb 'gray40'\n";
        script += "set label '" + names + ": " + what + " " + x + "' at " + x + ", graph " +
                  (k % 2 == 0 ? "0.96" : "0.91") + (right ? " right offset -0.5,0" : " left offset 0.5,0") +
                  " noenhanced\n";
        ++k;
    }
    // Log-scale tics of a narrow range: about six round values across it, or the one distance there is.
    const double step = nice_step((d_max > d_min ? d_max - d_min : d_max) / 6);
    std::string tics;
    for (double t = std::ceil(d_min / step) * step; t <= d_max; t += step) {
        if (!tics.empty()) tics += ',';
        tics += shortest(t);
    }
    // When no multiple of the step falls inside the range, the smallest distance becomes the only
    // tic.
    script += "set ytics (" + (tics.empty() ? shortest(d_min) : tics) + ")\n";
    // Each strategy as dots, its hits as rings on top; the exact sums as two lines, one for the odd
    // and one for the even n, so the rounded sums can be read against them.
    const std::map<std::string, std::string> colors{{"float", "#1f77b4"}, {"double", "#ff7f0e"}, {"exact", "#2ca02c"}};
    std::string plots;
    for (const auto& name : plotted_strategies) {
        const auto it = by_strategy.find(name);
        if (it == by_strategy.end()) continue;
        const std::string block = "$" + name;
        script += block + " << EOD\n";
        for (const trace_row* r : it->second)
            if (r->n >= lo && r->n <= hi)
                script += std::to_string(r->n) + " " + shortest(r->distance) + " " + (r->hit ? "1" : "0") + "\n";
        script += "EOD\n";
        // at() throws for a name without a colour, so a strategy added to plotted_strategies needs
        // an entry in the colour map too.
        const std::string color = " lc rgb '" + colors.at(name) + "'";
        // "every 2" takes each second point, starting at the first or the second. With consecutive
        // n that separates the parities; a single line through all points would zigzag between the
        // two.
        if (name == "exact")
            plots += block + " every 2::0 using 1:2 with lines lw 1.5" + color + " title 'exact', " + block +
                     " every 2::1 using 1:2 with lines lw 1.5" + color + " notitle, ";
        else
            plots += block + " using 1:2 with points pt 7 ps 0.3" + color + " title '" + name + "', ";
        // Gnuplot treats 1/0 as undefined and skips the point, so only the rows whose third column
        // is 1 get a ring.
        plots +=
            block + " using 1:($3 > 0 ? $2 : 1/0) with points pt 6 ps 0.8" + color + " title '" + name + " hits', ";
    }
    // Each entry above ends in a comma, so the list relies on the tolerance line to close it; it
    // is also what remains to plot when no strategy has rows.
    script += "plot " + plots + shortest(s.tolerance) + " with lines dt 2 lw 2 lc rgb 'black' title 'tolerance " +
              shortest(s.tolerance) + "'\n";
    return script;
}

// Blocks until gnuplot has finished. The picture is written straight to out_fd, past any stdio
// buffer the caller has on that descriptor.
void run_gnuplot(const std::string& script, int out_fd)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw write_error(std::string("cannot start gnuplot: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's read end becomes the child's stdin and the caller's descriptor its stdout. The
    // originals are closed after the copies are made.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // Without this the child would itself hold a write end of its own stdin and would never see
    // the end of the script.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    char name[] = "gnuplot";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    // The script goes in on stdin and the picture comes out on stdout: no path or text of the user's
    // ever becomes part of a gnuplot command.
    const int spawned = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
    // The child has its own copies by now. Closing the parent's read end next means that once
    // gnuplot is gone no reader is left and a write fails with EPIPE.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        ::close(pipe_fds[1]);
        // A missing program is something the user can put right, so it counts as bad usage; any
        // other failure to start is an output error.
        if (spawned == ENOENT) throw usage_error("gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)");
        throw write_error(std::string("cannot start gnuplot: ") + std::strerror(spawned));
    }
    // A gnuplot that dies early must show up as a failed write, not as a SIGPIPE that kills us.
    struct sigaction ignore {
    }, previous{};
    // The disposition belongs to the whole process, so it is changed just for the writing and put
    // back before anything below can throw.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::size_t written = 0;
    // A pipe may take only part of a long script at a time, so the loop goes on from the bytes
    // already accepted. An interrupted write is repeated; any other failure ends the loop without
    // throwing, so that the child is still waited for.
    while (written < script.size()) {
        const ssize_t w = ::write(pipe_fds[1], script.data() + written, script.size() - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<std::size_t>(w);
    }
    ::close(pipe_fds[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
    // The write end must be closed before this wait: gnuplot reads until the end of its input, and
    // both processes would otherwise wait for each other.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Success takes a fully delivered script, a normal exit and status 0. A gnuplot killed by a
    // signal fails the second test, and one that quits early may fail the first.
    if (written < script.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw write_error("gnuplot failed to draw the plot");
}

}  // namespace explore
