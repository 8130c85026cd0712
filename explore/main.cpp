// explore: where the counts of lab1 come from. A summary of several ways of summing the series against
// an exact reference, a per-term trace and a plot.
#include "analysis.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "stochastic_runs.hpp"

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
#include <thread>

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
    int stochastic_runs = 0;  // 0: no stochastic rounding
    std::optional<std::uint64_t> seed;
    long long first_run = 0;
    int threads = 1;
    std::vector<int> at;
    std::string runs_csv_path;
    std::string bits_csv_path;
    std::vector<std::string> from_runs;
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
    app.add_option("--tolerance", o.run.tolerance,
                   "largest distance from the target that counts as a hit (default 5e-05)");
    app.add_option("--run", o.run.run_length, "consecutive hits the stricter rule needs (default 5)")
        ->check(CLI::Range(1, 1'000'000));
    app.add_option("--max-terms", max_terms, "terms after which a strategy gives up (default 10000000)")
        ->check(CLI::Range(1LL, static_cast<long long>(INT_MAX)));
    app.add_option("--format", o.format, "summary as an aligned table or as CSV")
        ->check(CLI::IsMember({"table", "csv"}));
    auto* trace = app.add_option("--trace", o.trace_path, "write every partial sum of every strategy to this CSV file");
    app.add_option(
        "--plot", o.plot_path,
        "draw the distances (with --stochastic: histograms of the first hits) with gnuplot to this .png or .svg file");
    auto* stochastic = app.add_option("--stochastic", o.stochastic_runs,
                                      "run the binary32 and binary64 strategies R times with stochastic rounding")
                           ->check(CLI::Range(1, 100'000))
                           ->excludes(trace);
    // Read as text: CLI11 would wrap "-1" and clamp an overflow into some other valid seed.
    std::string seed;
    auto* seed_option =
        app.add_option("--seed", seed, "seed of the stochastic runs, 0 to 2^64-1 (default: a random one)")
            ->needs(stochastic);
    o.threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    app.add_option("--threads", o.threads,
                   "threads for the stochastic runs (default: one per core); same numbers for any")
        ->check(CLI::Range(1, 1024))
        ->needs(stochastic);
    app.add_option("--runs-from", o.first_run, "make runs A .. A+R-1 only, a slice of a larger run (default 0)")
        ->check(CLI::Range(0LL, 1LL << 62))
        ->needs(stochastic);
    app.add_option("--runs-csv", o.runs_csv_path,
                   "write the counts of every run to this CSV file; slices' files concatenate to the whole run's")
        ->needs(stochastic);
    auto* at = app.add_option("--at", o.at,
                              "terms n at which to estimate the significant bits (default: each strategy's "
                              "round-to-nearest first hit and run end)")
                   ->delimiter(',')
                   ->needs(stochastic);
    app.add_option("--bits-csv", o.bits_csv_path, "write the significant-bits table to this CSV file")
        ->needs(stochastic);
    app.add_option("--from-runs", o.from_runs, "summarize the runs in these --runs-csv files instead of making runs")
        ->excludes(stochastic)
        ->excludes(trace)
        ->excludes(seed_option);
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
    for (const int n : o.at)
        if (n < 1 || n > o.run.max_terms) throw usage_error("--at: each n must be from 1 to --max-terms");
    if (at->count() > 0 && o.at.empty()) throw usage_error("--at: needs at least one n");
    if (o.first_run + o.stochastic_runs - 1 > (1LL << 62))
        throw usage_error("--runs-from: the last run would be past 2^62");
    if (!std::isfinite(o.run.target)) throw usage_error("--target: must be a finite number");
    if (!std::isfinite(o.run.tolerance) || !(o.run.tolerance > 0))
        throw usage_error("--tolerance: must be a finite number greater than 0");
    if (!o.plot_path.empty() && extension(o.plot_path) != "png" && extension(o.plot_path) != "svg")
        throw usage_error("--plot: the file name must end in .png or .svg");
    return o;
}

// After a second, on a terminal, a line on stderr tells how far the runs have got.
class progress_line {
public:
    void operator()(int done, int total)
    {
        if (!terminal_) return;
        const auto now = std::chrono::steady_clock::now();
        if (done == total) {
            if (shown_) std::fputs("\r\033[K", stderr);
            return;
        }
        if (now - (shown_ ? last_ : start_) < std::chrono::milliseconds(shown_ ? 100 : 1000)) return;
        shown_ = true;
        last_ = now;
        std::fprintf(stderr, "\rexplore: stochastic runs %d/%d", done, total);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_;
    bool terminal_ = ::isatty(2) == 1;
    bool shown_ = false;
};

// Writes the counts summary of `runs` (and the significance, when there is one) to stdout and the plot.
void write_stochastic(const options& o, const stochastic_runs& runs, const std::vector<significance_point>& table,
                      const std::vector<significance_point>& window, output_file* plot_file)
{
    const auto rows = summarize_runs(runs);
    if (plot_file) {
        run_gnuplot(stochastic_plot_script(o.run, rows, window, extension(o.plot_path)), ::fileno(plot_file->stream()));
        plot_file->commit();
    }
    if (o.format == "csv") {
        write_stochastic_csv(stdout, runs.seed, rows);
    } else {
        write_stochastic_table(stdout, o.run, runs.seed, runs.first_run, rows);
        if (!table.empty()) std::fputc('\n', stdout);
        write_significance_table(stdout, table);
    }
    finish_stdout();
}

int run_stochastic_mode(const options& o, output_file* plot_file)
{
    // Destinations are checked before any work.
    std::unique_ptr<output_file> runs_file, bits_file;
    if (!o.runs_csv_path.empty()) runs_file = std::make_unique<output_file>(o.runs_csv_path);
    if (!o.bits_csv_path.empty()) bits_file = std::make_unique<output_file>(o.bits_csv_path);
    stochastic_request request;
    request.run = o.run;
    request.seed =
        o.seed ? *o.seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    request.first_run = static_cast<std::uint64_t>(o.first_run);
    request.runs = o.stochastic_runs;
    request.threads = o.threads;
    request.at = o.at;
    request.window = plot_file != nullptr;
    const auto result = run_stochastic(request, progress_line{});
    if (runs_file) {
        write_runs_csv(runs_file->stream(), result.runs);
        runs_file->commit();
    }
    if (bits_file) {
        write_significance_csv(bits_file->stream(), result.table);
        bits_file->commit();
    }
    write_stochastic(o, result.runs, result.table, result.window, plot_file);
    return 0;
}

int run(int argc, char** argv)
{
    const options o = parse(argc, argv);
    // Destinations are checked before any work; each appears only once complete.
    std::unique_ptr<output_file> trace_file, plot_file;
    if (!o.trace_path.empty()) trace_file = std::make_unique<output_file>(o.trace_path);
    if (!o.plot_path.empty()) plot_file = std::make_unique<output_file>(o.plot_path);

    for (const auto& w : precision_warnings(o.run)) std::fprintf(stderr, "explore: warning: %s\n", w.c_str());

    if (o.stochastic_runs > 0) return run_stochastic_mode(o, plot_file.get());
    if (!o.from_runs.empty()) {
        write_stochastic(o, read_runs_csv(o.from_runs, o.run), {}, {}, plot_file.get());
        return 0;
    }

    const auto rows = summarize(o.run);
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
