// explore: where the counts of lab1 come from. A summary of several ways of summing the series against
// an exact reference, a per-term trace and a plot.
#include "analysis.hpp"
#include "option_value.hpp"
#include "output_file.hpp"
#include "report.hpp"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// True when a and b name the same file: the same inode if both exist, else the same normalised path.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code error;
    const auto ca = std::filesystem::weakly_canonical(a, error);
    const auto cb = std::filesystem::weakly_canonical(b, error);
    return ca == cb;
}

// Parses the command line; a usage_error for anything that is not a valid request. CLI11 only splits
// the arguments: every value is read here, whole and in decimal, so that no value is half-read,
// wrapped or taken as octal.
options parse(int argc, char** argv)
{
    options o;
    CLI::App app{"Shows where the counts of lab1 come from: the alternating harmonic series summed in several\n"
                 "ways and exactly, each counted with the first-hit and the run-of-hits stopping rules."};
    std::string target, tolerance, run_length, max_terms, runs, seed, trace_path, plot_path;
    auto* target_option =
        app.add_option("--target", target, "value the partial sums approach (default: lab1's 0.693147190546)");
    auto* tolerance_option = app.add_option("--tolerance", tolerance,
                                            "largest distance from the target that counts as a hit (default 5e-05)");
    auto* run_option =
        app.add_option("--run", run_length, "consecutive hits the stricter rule needs, 1 to 1000000 (default 5)");
    auto* max_terms_option = app.add_option(
        "--max-terms", max_terms, "terms after which a strategy gives up, 1 to 2147483647 (default 10000000)");
    app.add_option("--format", o.format, "summary as an aligned table or as CSV: table or csv");
    auto* trace_option =
        app.add_option("--trace", trace_path, "write every partial sum of every strategy to this CSV file");
    auto* plot_option = app.add_option(
        "--plot", plot_path,
        "draw the distances (with --stochastic: histograms of the first hits) with gnuplot to this .png or .svg file");
    auto* stochastic =
        app.add_option("--stochastic", runs,
                       "run the binary32 and binary64 strategies R times with stochastic rounding, 1 to 100000")
            ->excludes(trace_option);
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
    const auto given = [](const CLI::Option* option) { return option->count() > 0; };
    if (given(target_option)) o.run.target = finite_number("--target", target);
    if (given(tolerance_option)) {
        o.run.tolerance = finite_number("--tolerance", tolerance);
        if (!(o.run.tolerance > 0)) throw usage_error("--tolerance: not greater than 0: " + in_quotes(tolerance));
    }
    if (given(run_option)) o.run.run_length = static_cast<int>(whole_number("--run", run_length, 1, 1'000'000));
    if (given(max_terms_option)) o.run.max_terms = static_cast<int>(whole_number("--max-terms", max_terms, 1, INT_MAX));
    if (o.format != "table" && o.format != "csv")
        throw usage_error("--format: not table or csv: " + in_quotes(o.format));
    if (given(stochastic)) o.stochastic_runs = static_cast<int>(whole_number("--stochastic", runs, 1, 100'000));
    if (given(seed_option)) o.seed = unsigned_64("--seed", seed);
    if (given(trace_option)) o.trace_path = file_name("--trace", trace_path);
    if (given(plot_option)) {
        o.plot_path = file_name("--plot", plot_path);
        if (extension(o.plot_path) != "png" && extension(o.plot_path) != "svg")
            throw usage_error("--plot: the file name does not end in .png or .svg: " + in_quotes(o.plot_path));
    }
    if (given(trace_option) && given(plot_option) && same_file(o.trace_path, o.plot_path))
        throw usage_error("--trace and --plot: the same file for two outputs: " + in_quotes(o.plot_path));
    return o;
}

// After a second, on a terminal, a line on stderr tells how far the runs have got.
class progress_line {
public:
    void operator()(int done, int total)
    {
        if (!shown_ && (!terminal_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1))) return;
        shown_ = true;
        if (done == total || done % 20 == 0) std::fprintf(stderr, "\rexplore: stochastic runs %d/%d", done, total);
        if (done == total) std::fputs("\r\033[K", stderr);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool terminal_ = ::isatty(2) == 1;
    bool shown_ = false;
};

int run_stochastic(const options& o, output_file* plot_file)
{
    const std::uint64_t seed =
        o.seed ? *o.seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    const auto rows = stochastic_summary(o.run, o.stochastic_runs, seed, progress_line{});
    if (plot_file) {
        run_gnuplot(stochastic_plot_script(o.run, rows, extension(o.plot_path)), ::fileno(plot_file->stream()));
        plot_file->commit();
    }
    if (o.format == "csv")
        write_stochastic_csv(stdout, seed, rows);
    else
        write_stochastic_table(stdout, o.run, seed, rows);
    finish_stdout();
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

    if (o.stochastic_runs > 0) return run_stochastic(o, plot_file.get());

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
        std::fprintf(stderr, "explore: %s\n", explore::one_line(e.what()).c_str());
        return 2;
    } catch (const explore::write_error& e) {
        std::fprintf(stderr, "explore: %s\n", explore::one_line(e.what()).c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "explore: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        // Any other failure (a library's or the system's) still ends in one line and status 1, not abort.
        std::fprintf(stderr, "explore: %s\n", e.what());
        return 1;
    }
}
