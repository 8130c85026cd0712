// explore: where the counts of lab1 come from. A summary of several ways of summing the series against
// an exact reference, a per-term trace and a plot.
#include "analysis.hpp"
#include "distance_plot.hpp"
#include "output_file.hpp"
#include "plot_axes.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "report.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

namespace {

struct options {
    settings run;
    std::string format = "table";
    std::string trace_path;
    std::string plot_path;
    int stochastic_runs = 0;  // 0: no stochastic rounding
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
    if (!std::isfinite(o.run.target)) throw usage_error("--target: must be a finite number");
    if (!std::isfinite(o.run.tolerance) || !(o.run.tolerance > 0))
        throw usage_error("--tolerance: must be a finite number greater than 0");
    if (!o.plot_path.empty() && extension(o.plot_path) != "png" && extension(o.plot_path) != "svg")
        throw usage_error("--plot: the file name must end in .png or .svg");
    return o;
}

// The gnuplot a plot will use, found before any work: status 2 and the package to install if none.
std::string find_gnuplot()
{
    std::string gnuplot = explore::find_on_path("gnuplot");
    if (gnuplot.empty()) throw usage_error("gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)");
    return gnuplot;
}

// Draws `script` with gnuplot into `file`: the picture passes through here, and only a whole picture
// from a gnuplot that succeeded is written.
void draw(const std::string& gnuplot, const std::string& script, const std::string& format, output_file& file)
{
    const std::string picture = explore::run_gnuplot(gnuplot, script);
    if (!explore::is_complete_picture(format, picture))
        throw write_error("gnuplot did not produce a whole " + format + " picture for " + file.path());
    file.write(picture);
    file.commit();
}

int run_stochastic(const options& o, const std::string& gnuplot, output_file* plot_file)
{
    const std::uint64_t seed =
        o.seed ? *o.seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    explore::progress_line progress;
    progress.set_what("stochastic runs");
    const auto rows = stochastic_summary(o.run, o.stochastic_runs, seed, progress.callback());
    progress.clear();
    if (plot_file)
        draw(gnuplot, stochastic_plot_script(o.run, rows, extension(o.plot_path)), extension(o.plot_path), *plot_file);
    if (o.format == "csv")
        write_stochastic_csv(stdout, seed, rows);
    else
        write_stochastic_table(stdout, o.run, seed, rows);
    finish_stdout();
    return 0;
}

// Rows of the trace between checks of its stream and updates of the progress line.
constexpr long check_every = 4096;

int run(int argc, char** argv)
{
    const options o = parse(argc, argv);
    const std::string gnuplot = o.plot_path.empty() ? "" : find_gnuplot();
    // Destinations are checked before any work; each appears only once complete.
    std::unique_ptr<output_file> trace_file, plot_file;
    if (!o.trace_path.empty()) trace_file = std::make_unique<output_file>(o.trace_path);
    if (!o.plot_path.empty()) plot_file = std::make_unique<output_file>(o.plot_path);

    for (const auto& w : precision_warnings(o.run)) std::fprintf(stderr, "explore: warning: %s\n", w.c_str());

    if (o.stochastic_runs > 0) return run_stochastic(o, gnuplot, plot_file.get());

    if (trace_file) {
        write_trace_header(trace_file->stream());
        trace_file->check();  // a full disk shows at once, not after the summary and the walk
    }
    explore::progress_line progress;
    progress.set_what("summary: strategies done");
    const auto rows = summarize(o.run, progress.callback());
    if (trace_file || plot_file) {
        const std::vector<std::string> traced = trace_file ? std::vector<std::string>{} : explore::plotted_strategies;
        long total = 0;  // rows of the trace: each walk from the empty sum to its last term
        for (const auto& r : rows)
            if (traced.empty() || std::find(traced.begin(), traced.end(), r.strategy) != traced.end())
                total += r.run_end.value_or(r.term_limit) + 1L;
        std::optional<explore::distance_plot> plot;
        if (plot_file) plot.emplace(o.run, explore::plotted_walks(rows));
        progress.set_what(trace_file ? "trace: rows" : "plot: terms");
        long done = 0;
        // One walk feeds both: the trace takes every strategy, the plot keeps what it can draw.
        trace(o.run, traced, [&](const trace_row& r) {
            if (trace_file) write_trace_row(trace_file->stream(), r);
            if (plot) plot->add(r);
            if (++done % check_every == 0) {
                if (trace_file) trace_file->check();
                progress(done, total);
            }
        });
        progress.clear();
        if (plot) draw(gnuplot, plot->script(extension(o.plot_path)), extension(o.plot_path), *plot_file);
    }
    if (trace_file) trace_file->commit();

    if (o.format == "csv")
        write_csv(stdout, rows);
    else
        write_table(stdout, o.run, rows);
    finish_stdout();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    use_default_fp_environment();
    explore::occupy_standard_descriptors();
    explore::install_signal_cleanup();
    try {
        return run(argc, argv);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "explore: %s\n", e.what());
        return 2;
    } catch (const write_error& e) {
        std::fprintf(stderr, "explore: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "explore: out of memory\n");
        return 1;
    }
}
