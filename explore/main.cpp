// explore: where the counts of lab1 come from. A summary of several ways of summing the series against
// an exact reference, a per-term trace and a plot.
#include "analysis.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "tolerance_list.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "built with -ffinite-math-only: the checks for NaN and infinite input would be compiled away"
#endif

namespace explore {
namespace {

struct options {
    settings run;
    std::string format = "table";
    std::string trace_path;
    std::string plot_path;
    int stochastic_runs = 0;         // 0: no stochastic rounding
    std::vector<double> tolerances;  // a sweep when not empty
    std::optional<std::uint64_t> seed;
};

std::string extension(const std::string& path)
{
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

void finish_stdout()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw write_error(std::string("cannot write the summary: ") + std::strerror(errno));
}

// Parses the command line; a usage_error for anything that is not a valid request.
options parse(int argc, char** argv)
{
    options o;
    long long max_terms = o.run.max_terms;
    CLI::App app{"Shows where the counts of lab1 come from: the alternating harmonic series summed in several\n"
                 "ways and exactly, each counted with the first-hit and the run-of-hits stopping rules."};
    app.add_option("--target", o.run.target, "value the partial sums approach (default: lab1's 0.693147190546)");
    auto* tolerance = app.add_option("--tolerance", o.run.tolerance,
                                     "largest distance from the target that counts as a hit (default 5e-05)");
    app.add_option("--run", o.run.run_length, "consecutive hits the stricter rule needs (default 5)")
        ->check(CLI::Range(1, 1'000'000));
    app.add_option("--max-terms", max_terms, "terms after which a strategy gives up (default 10000000)")
        ->check(CLI::Range(1LL, static_cast<long long>(INT_MAX)));
    app.add_option("--format", o.format, "summary as an aligned table or as CSV")
        ->check(CLI::IsMember({"table", "csv"}));
    auto* trace = app.add_option("--trace", o.trace_path, "write every partial sum of every strategy to this CSV file");
    app.add_option("--plot", o.plot_path,
                   "draw the distances (with --stochastic: histograms of the first hits; with --tolerances: the counts "
                   "against the tolerance) with gnuplot to this .png or .svg file");
    auto* stochastic = app.add_option("--stochastic", o.stochastic_runs,
                                      "run the binary32 and binary64 strategies R times with stochastic rounding")
                           ->check(CLI::Range(1, 100'000))
                           ->excludes(trace);
    std::string tolerances;
    auto* tolerances_option =
        app.add_option("--tolerances", tolerances,
                       "sweep: both counts at every tolerance of a comma-separated LIST of numbers and decade "
                       "ranges (1e-2..1e-8: each decade's 1, 2 and 5 steps, both ends included)")
            ->excludes(tolerance)
            ->excludes(trace)
            ->excludes(stochastic);
    // Read as text: CLI11 would wrap "-1" and clamp an overflow into some other valid seed.
    std::string seed;
    auto* seed_option =
        app.add_option("--seed", seed, "seed of the stochastic runs, 0 to 2^64-1 (default: a random one)")
            ->needs(stochastic);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    } catch (const CLI::ParseError& e) {
        throw usage_error(e.what());
    }
    o.run.max_terms = static_cast<int>(max_terms);
    if (seed_option->count() > 0) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(seed.data(), seed.data() + seed.size(), value);
        if (error != std::errc() || end != seed.data() + seed.size() || seed.empty())
            throw usage_error("--seed: must be a whole number from 0 to 18446744073709551615");
        o.seed = value;
    }
    if (tolerances_option->count() > 0) o.tolerances = parse_tolerances(tolerances);
    if (!std::isfinite(o.run.target)) throw usage_error("--target: must be a finite number");
    if (!std::isfinite(o.run.tolerance) || !(o.run.tolerance > 0))
        throw usage_error("--tolerance: must be a finite number greater than 0");
    if (!o.plot_path.empty() && extension(o.plot_path) != "png" && extension(o.plot_path) != "svg")
        throw usage_error("--plot: the file name must end in .png or .svg");
    return o;
}

// After a second, on a terminal, a line on stderr tells how far the work has got, in `what` units.
class progress_line {
public:
    explicit progress_line(const char* what) : what_(what) {}

    void operator()(long done, long total)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!shown_ && (!terminal_ || now - start_ < std::chrono::seconds(1))) return;
        shown_ = true;
        if (done == total || now - last_ >= std::chrono::milliseconds(200)) {
            std::fprintf(stderr, "\rexplore: %s %ld/%ld", what_, done, total);
            last_ = now;
        }
        if (done == total) std::fputs("\r\033[K", stderr);
    }

private:
    const char* what_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    bool terminal_ = ::isatty(2) == 1;
    bool shown_ = false;
};

// The end of a mode: the plot that script(format) draws, when one was asked for, then the summary,
// write(true) for CSV or write(false) for the table.
template <class Script, class Write>
int plot_and_write(const options& o, output_file* plot_file, Script script, Write write)
{
    if (plot_file) {
        run_gnuplot(script(extension(o.plot_path)), ::fileno(plot_file->stream()));
        plot_file->commit();
    }
    write(o.format == "csv");
    finish_stdout();
    return 0;
}

int run_stochastic(const options& o, output_file* plot_file)
{
    const std::uint64_t seed =
        o.seed ? *o.seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    const auto rows = stochastic_summary(o.run, o.stochastic_runs, seed, progress_line{"stochastic runs"});
    return plot_and_write(
        o, plot_file, [&](const std::string& format) { return stochastic_plot_script(o.run, rows, format); },
        [&](bool csv) {
            csv ? write_stochastic_csv(stdout, seed, rows) : write_stochastic_table(stdout, o.run, seed, rows);
        });
}

int run_sweep(const options& o, output_file* plot_file)
{
    const auto rows = sweep(o.run, o.tolerances, progress_line{"terms"});
    return plot_and_write(
        o, plot_file, [&](const std::string& format) { return sweep_plot_script(o.run, rows, format); },
        [&](bool csv) { csv ? write_sweep_csv(stdout, rows) : write_sweep_table(stdout, o.run, rows); });
}

int run(int argc, char** argv)
{
    const options o = parse(argc, argv);
    // Destinations are checked before any work; each appears only once complete.
    std::unique_ptr<output_file> trace_file, plot_file;
    if (!o.trace_path.empty()) trace_file = std::make_unique<output_file>(o.trace_path);
    if (!o.plot_path.empty()) plot_file = std::make_unique<output_file>(o.plot_path);

    settings warned = o.run;  // a sweep is warned about its smallest tolerance
    if (!o.tolerances.empty()) warned.tolerance = *std::min_element(o.tolerances.begin(), o.tolerances.end());
    for (const auto& w : precision_warnings(warned)) std::fprintf(stderr, "explore: warning: %s\n", w.c_str());

    if (o.stochastic_runs > 0) return run_stochastic(o, plot_file.get());
    if (!o.tolerances.empty()) return run_sweep(o, plot_file.get());

    const auto rows = summarize(o.run, progress_line{"terms"});
    if (trace_file || plot_file) {
        // One walk feeds both: the trace takes every strategy, the plot keeps the ones it draws.
        std::vector<trace_row> points;
        if (trace_file) write_trace_header(trace_file->stream());
        trace(o.run, trace_file ? std::vector<std::string>{} : plotted_strategies, [&](const trace_row& r) {
            if (trace_file) write_trace_row(trace_file->stream(), r);
            if (plot_file &&
                std::find(plotted_strategies.begin(), plotted_strategies.end(), r.strategy) != plotted_strategies.end())
                points.push_back(r);
        });
        if (plot_file) run_gnuplot(plot_script(o.run, points, extension(o.plot_path)), ::fileno(plot_file->stream()));
    }
    if (trace_file) trace_file->commit();
    if (plot_file) plot_file->commit();

    if (o.format == "csv")
        write_csv(stdout, rows);
    else
        write_table(stdout, o.run, rows);
    finish_stdout();
    return 0;
}

}  // namespace
}  // namespace explore

int main(int argc, char** argv)
{
    use_default_fp_environment();
    try {
        return explore::run(argc, argv);
    } catch (const explore::usage_error& e) {
        std::fprintf(stderr, "explore: %s\n", e.what());
        return 2;
    } catch (const explore::write_error& e) {
        std::fprintf(stderr, "explore: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "explore: out of memory\n");
        return 1;
    }
}
