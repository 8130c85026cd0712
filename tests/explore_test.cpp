// The explorer: its exact reference, its agreement with lab1, its outputs and its refusals.
#include "exact.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

using namespace explore;

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// The CSV summary of `explore --format csv ARGS`, as strategy -> column -> cell.
std::map<std::string, std::map<std::string, std::string>> summary(std::vector<std::string> args = {})
{
    args.insert(args.begin(), {"--format", "csv"});
    const auto r = run_process(EXPLORE_PATH, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = split(r.out, '\n');
    std::map<std::string, std::map<std::string, std::string>> table;
    if (lines.empty()) return table;
    const auto header = split(lines[0], ',');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const auto cells = split(lines[i], ',');
        for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c) table[cells[0]][header[c]] = cells[c];
    }
    return table;
}

// A fresh directory for one test's output files.
fs::path scratch_dir(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("explore_test_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(ExactSum, MatchesTheRationals)
{
    const std::pair<int, mpq_class> cases[] = {
        {1, mpq_class(1)},     {2, mpq_class(1, 2)},        {3, mpq_class(5, 6)},
        {4, mpq_class(7, 12)}, {10, mpq_class(1627, 2520)},  // lcm(1..10) = 2520: the denominator grew at 2, 3, 4, 5,
                                                             // 7, 8, 9
    };
    for (const auto& [terms, expected] : cases) {
        exact_sum s;
        for (int n = 0; n < terms;) add_term(s, n);
        mpq_class got(s.numerator, s.denominator);
        got.canonicalize();
        EXPECT_EQ(got, expected) << terms << " terms: " << got.get_str();
    }
}

TEST(ExactSum, HitDecidedExactlyAtTheBoundary)
{
    struct boundary_case {
        int terms;
        double target, tolerance;
        bool hit;
        const char* reason;
    };
    const boundary_case cases[] = {
        {2, 0.25, 0.25, true, "S_2 = 1/2 sits exactly at target + tolerance"},
        {2, 0.25, 0x1.fffffffffffffp-3, false, "one ulp less is a miss, finer than any double approximation"},
        // S_3 = 5/6 is 1/3 from 1/2; no double is 1/3, so the verdict flips between its neighbours.
        {3, 0.5, 0x1.5555555555555p-2, false, "the double below 1/3"},
        {3, 0.5, 0x1.5555555555556p-2, true, "the double above 1/3"},
        {9999, ln2, epsilon, true, "the exact first hit of the experiment"},
        {9998, ln2, epsilon, false, "the sum before it"},
    };
    for (const auto& c : cases) {
        exact_sum s;
        for (int n = 0; n < c.terms;) add_term(s, n);
        EXPECT_EQ(is_hit(s, c.target, c.tolerance), c.hit) << c.reason;
    }
}

TEST(ExactValue, HoldsEveryBit)
{
    const auto check = [](auto v, mpq_class expected) {
        expected.canonicalize();
        const dyadic d = exact_value(v);
        mpq_class got(d.mantissa);
        if (d.exponent >= 0)
            got *= mpq_class(mpz_class(1) << static_cast<unsigned long>(d.exponent));
        else
            got /= mpq_class(mpz_class(1) << static_cast<unsigned long>(-d.exponent));
        EXPECT_EQ(got, expected) << std::hexfloat << static_cast<long double>(v);
    };
    check(0x1.62eabcp-1f, mpq_class(0x162eabc, mpz_class(1) << 25));                  // the float first hit
    check(-0x3p-1074, mpq_class(-3, mpz_class(1) << 1074));                           // a subnormal double
    check(1.0L + 0x1p-63L, mpq_class((mpz_class(1) << 63) + 1, mpz_class(1) << 63));  // all 64 bits of x87
    check(0.0, mpq_class(0));
}

TEST(Explore, RowsAgreeWithLab1AndTheExactReference)
{
    const auto lab1 = run_process(LAB1_PATH);
    ASSERT_EQ(lab1.status, 0);
    const auto numbers = split(lab1.out, '\n');
    const auto count = [&](std::size_t line) { return numbers.at(line).substr(numbers.at(line).rfind(' ') + 1); };
    auto rows = summary();
    EXPECT_EQ(rows["float"]["first_hit"], count(0));
    EXPECT_EQ(rows["float"]["reported"], count(1));
    EXPECT_EQ(rows["double"]["first_hit"], count(2));
    EXPECT_EQ(rows["double"]["reported"], count(3));
    EXPECT_EQ(rows["exact"]["first_hit"], "9999");
    EXPECT_EQ(rows["exact"]["run_end"], "10005");
    EXPECT_EQ(rows["exact"]["rounding"], "0");
    EXPECT_EQ(rows["float (double quotient)"]["first_hit"], "8975");
    EXPECT_EQ(rows["float (double quotient)"]["reported"], "11127");
    // The split adds up: a float's first hit is 5.55e-5 of truncation pulled inside by 5.5e-6 of rounding.
    EXPECT_EQ(rows["float"]["truncation"], "5.5462360809566894e-05");
    EXPECT_EQ(rows["float"]["rounding"], "5.521749888227283e-06");
}

TEST(Explore, OptionsReachTheRules)
{
    auto natural = summary({"--target", "0.6931471805599453"});
    EXPECT_EQ(natural["double"]["first_hit"], "10000");
    EXPECT_EQ(natural["double"]["reported"], "9998");
    EXPECT_EQ(natural["float"]["first_hit"], "9013");

    auto run1 = summary({"--run", "1"});
    EXPECT_EQ(run1["exact"]["run_end"], "9999");
    EXPECT_EQ(run1["exact"]["reported"], "9997");  // n - (run + 1)

    auto capped = summary({"--max-terms", "9000"});
    EXPECT_EQ(capped["float"]["first_hit"], "");
    EXPECT_EQ(capped["float"]["run_end"], "");
    const auto table = run_process(EXPLORE_PATH, {"--max-terms", "9000"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("none within 9000 terms"), std::string::npos) << table.out;
}

TEST(Explore, WarnsWhenTheToleranceIsBelowHalfAnUlp)
{
    const auto r = run_process(EXPLORE_PATH, {"--tolerance", "1e-8", "--max-terms", "1000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "explore: warning: the tolerance 1e-08 is below half an ulp of the target with 24-bit significands "
              "(2.98023e-08): float, float (double quotient), float (compensated) can hit only by luck\n");
}

TEST(Explore, StochasticRunsRepeatWithTheirSeed)
{
    const std::vector<std::string> args{"--stochastic", "25", "--seed", "7", "--format", "csv"};
    const auto a = run_process(EXPLORE_PATH, args);
    const auto b = run_process(EXPLORE_PATH, args);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    const auto lines = split(a.out, '\n');
    ASSERT_EQ(lines.size(), 10u);  // header, two rules for each of four strategies, final newline
    EXPECT_EQ(lines[0], "strategy,rule,seed,runs,stopped,nearest,min,median,max,share_equal");
    EXPECT_EQ(lines[1].rfind("float,first hit,7,25,25,9013,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[3], "double,first hit,7,25,25,9999,9999,9999,9999,1");  // binary64 rounding never moves 9999

    const auto table = run_process(EXPLORE_PATH, {"--stochastic", "3"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("3 runs per strategy, seed "), std::string::npos) << "the seed drawn is shown";
}

std::string slurp_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run i of a strategy draws from its own stream: the thread count and the split into slices change
// nothing, neither the counts nor the significance sums, which are added in a fixed order.
TEST(Explore, StochasticRunsIgnoreThreadsAndSlices)
{
    const fs::path dir = scratch_dir("slices");
    const std::vector<std::string> common{"--stochastic", "12", "--seed", "7", "--max-terms", "20000"};
    const auto direct = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), common.begin(), common.end());
        const auto r = run_process(EXPLORE_PATH, extra);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string table = direct({"--threads", "1"});
    EXPECT_NE(table.find("significant bits of x_n"), std::string::npos) << table;
    for (const char* threads : {"2", "7"}) EXPECT_EQ(direct({"--threads", threads}), table) << threads;

    const std::string csv = direct({"--format", "csv", "--runs-csv", (dir / "all.csv").string(), "--threads", "3"});
    // Slices 0-4, 5-8, 9-11, each with its own thread count.
    const struct {
        const char* from;
        const char* runs;
        const char* threads;
    } slices[] = {{"0", "5", "1"}, {"5", "4", "7"}, {"9", "3", "2"}};
    std::string joined;
    std::vector<std::string> files;
    for (const auto& s : slices) {
        const fs::path file = dir / (std::string("slice") + s.from + ".csv");
        const auto r =
            run_process(EXPLORE_PATH, {"--stochastic", s.runs, "--runs-from", s.from, "--seed", "7", "--max-terms",
                                       "20000", "--threads", s.threads, "--runs-csv", file.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        joined += slurp_file(file);
        files.push_back(file.string());
    }
    const std::string whole = slurp_file(dir / "all.csv");
    EXPECT_EQ(whole.substr(0, whole.find('\n')), "seed,run,strategy,first_hit,reported");
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1 + 12 * 4) << "a header and a line per run and strategy";
    EXPECT_EQ(joined, whole) << "the slices, concatenated, are the whole run's file";

    // The summary rebuilt from the slices (in any order) is the direct one.
    std::vector<std::string> args{"--format", "csv", "--max-terms", "20000", "--from-runs"};
    args.insert(args.end(), files.rbegin(), files.rend());
    const auto rebuilt = run_process(EXPLORE_PATH, args);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, csv);
    const auto rebuilt_table =
        run_process(EXPLORE_PATH, {"--max-terms", "20000", "--from-runs", (dir / "all.csv").string()});
    EXPECT_EQ(rebuilt_table.out, table.substr(0, table.find("\n\nsignificant bits") + 1)) << "the counts table";
    fs::remove_all(dir);
}

TEST(Explore, SignificanceAgreesWithTheExactReference)
{
    const fs::path dir = scratch_dir("bits");
    const fs::path file = dir / "bits.csv";
    const auto r = run_process(EXPLORE_PATH,
                               {"--stochastic", "20", "--seed", "3", "--at", "9999,9013", "--bits-csv", file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<std::string>> cells;  // "strategy n" -> row
    std::istringstream in(slurp_file(file));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "strategy,at,n,runs,mean,sigma,significant_bits,nearest,nearest_true_bits");
    while (std::getline(in, line)) {
        const auto row = split(line, ',');
        ASSERT_EQ(row.size(), 9u) << line;
        cells[row[0] + " " + row[2]] = row;
    }
    EXPECT_EQ(cells.size(), 8u) << "two n for each of four strategies";
    // The round-to-nearest double sum at 9999 is off S_n by 1.2958e-14 (the trace's rounding column):
    // 45.6 true bits of 53. The float sum at 9013 is off by about 5.5e-6: 16.9 bits of 24.
    const auto& d = cells["double 9999"];
    EXPECT_EQ(d[1], "--at");
    EXPECT_EQ(d[3], "20");
    EXPECT_EQ(d[7], "0.6931971830599583");
    EXPECT_NEAR(std::stod(d[8]), -std::log2(1.2958218536096421e-14 / 0.6931971830469001), 1e-9);
    EXPECT_NEAR(std::stod(cells["float 9013"][8]), 16.9, 0.05);
    // Stochastic rounding's spread tells the same story within a bit or two.
    EXPECT_NEAR(std::stod(cells["float 9013"][6]), 17.5, 1.5);
    EXPECT_NEAR(std::stod(d[6]), 46.5, 1.5);
    fs::remove_all(dir);
}

TEST(Explore, FromRunsRefusesBadFiles)
{
    const fs::path dir = scratch_dir("from_runs");
    const std::string good = "seed,run,strategy,first_hit,reported\n"
                             "7,0,float,9500,10300\n7,0,double,9999,9999\n7,0,float (double quotient),9600,10400\n"
                             "7,0,float (compensated),10002,10005\n";
    struct bad_file {
        std::string text;
        std::string where;  // what the message names after "--from-runs: "
        const char* reason;
    };
    const bad_file cases[] = {
        {good + "7,1,float,9500\n", "f.csv:6", "a field missing"},
        {good + "7,1,float,95x0,10300\n", "f.csv:6", "a count that is not a number"},
        {good + "7,1,float,-1,10300\n", "f.csv:6", "a negative count"},
        {good + "7,1,float,1,2147483648\n", "f.csv:6", "a count past INT_MAX"},
        {good + "7,1,single,9500,10300\n", "f.csv:6", "an unknown strategy"},
        {good + "8,1,float,9500,10300\n", "f.csv:6", "another seed"},
        {good + "7,0,float,9500,10300\n", "f.csv:6", "a run given twice"},
        {good + "7,1,float,9500,10300", "f.csv:6", "the last line cut short"},
        {"7,0,float,9500,10300\nseed,run,strategy,first_hit,reported\n", "f.csv:2", "a header after the first line"},
        {good + "7,2,float,9500,10300\n7,2,double,9999,9999\n7,2,float (double quotient),9600,10400\n"
                "7,2,float (compensated),10002,10005\n",
         "run 1 of float is missing", "a gap in the runs"},
        {good + "7,1,float,9500,10300\n", "run 1 of double is missing", "a strategy short of a run"},
        {"", "the files hold no runs", "an empty file"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "f.csv";
        std::ofstream(file, std::ios::binary) << c.text;
        const auto r = run_process(EXPLORE_PATH, {"--from-runs", file.string()});
        EXPECT_EQ(r.status, 2) << c.reason;
        EXPECT_EQ(r.err.rfind("explore: --from-runs: ", 0), 0u) << c.reason << ": " << r.err;
        const std::string expected = c.where.rfind("f.csv", 0) == 0 ? (dir / c.where).string() : c.where;
        EXPECT_NE(r.err.find(expected), std::string::npos) << c.reason << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.reason;
        EXPECT_EQ(r.out, "") << c.reason;
    }
    const auto missing = run_process(EXPLORE_PATH, {"--from-runs", (dir / "none.csv").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "explore: --from-runs: cannot read " + (dir / "none.csv").string() + "\n");
    fs::remove_all(dir);
}

TEST(Explore, TraceHasEveryTermOfEveryStrategy)
{
    const fs::path dir = scratch_dir("trace");
    const fs::path file = dir / "trace.csv";
    const auto r = run_process(EXPLORE_PATH, {"--trace", file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "strategy,n,x,x_hex,distance,hit,run,truncation,rounding");
    std::map<std::string, int> last;
    std::map<std::string, std::string> row_9999;
    while (std::getline(in, line)) {
        const auto cells = split(line, ',');
        ASSERT_EQ(cells.size(), 9u) << line;
        const int n = std::stoi(cells[1]);
        const auto [it, fresh] = last.try_emplace(cells[0], -1);
        EXPECT_EQ(n, it->second + 1) << "n not contiguous in " << line;
        it->second = n;
        if (n == 9999) row_9999[cells[0]] = line;
    }
    EXPECT_EQ(last.size(), 6u);
    EXPECT_EQ(last["float"], 11089);
    EXPECT_EQ(last["exact"], 10005);
    EXPECT_EQ(row_9999["double"], "double,9999,0.6931971830599583,0x1.62eabdbdd7fc3p-1,4.999251395820803e-05,1,1,"
                                  "4.999251394524981e-05,1.2958218536096421e-14");
    fs::remove_all(dir);
}

bool gnuplot_on_path() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

TEST(Explore, PlotsPngAndSvg)
{
    if (!gnuplot_on_path()) GTEST_SKIP() << "gnuplot is not installed";
    const fs::path dir = scratch_dir("plot");
    struct plot_case {
        const char* name;
        std::vector<std::string> args;
        std::string magic;
    };
    const plot_case cases[] = {
        {"distance.png", {}, "\x89PNG\r\n\x1a\n"},
        {"distance.svg", {}, "<?xml"},
        {"histograms.png", {"--stochastic", "20", "--seed", "1"}, "\x89PNG\r\n\x1a\n"},
        // Every distance in the window equals the tolerance: a y range of zero width.
        {"flat.png", {"--target", "0.5", "--tolerance", "0.5", "--max-terms", "1"}, "\x89PNG\r\n\x1a\n"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        auto args = c.args;
        args.insert(args.end(), {"--plot", file.string()});
        const auto r = run_process(EXPLORE_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream in(file, std::ios::binary);
        std::string head(c.magic.size(), '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_EQ(head, c.magic) << c.name;
        EXPECT_GT(fs::file_size(file), 10000u) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4) << "a temporary was left";
    fs::remove_all(dir);
}

struct bad_input {
    std::vector<std::string> args;
    int status;
    std::string message;
};

TEST(Explore, RefusesBadInputAndLeavesNoFile)
{
    const fs::path dir = scratch_dir("bad");
    const std::string out = (dir / "out.csv").string();
    std::ofstream(out) << "old\n";  // an existing file, that a failed run must leave as it was
    const std::string png = (dir / "out.png").string();
    const bad_input cases[] = {
        {{"--bogus"}, 2, "explore: The following argument was not expected: --bogus\n"},
        {{"extra"}, 2, "explore: The following argument was not expected: extra\n"},
        {{"--target", "abc"}, 2, "explore: Could not convert: --target = abc\n"},
        {{"--target", "nan"}, 2, "explore: --target: must be a finite number\n"},
        {{"--target", "-inf"}, 2, "explore: --target: must be a finite number\n"},
        {{"--tolerance", "0"}, 2, "explore: --tolerance: must be a finite number greater than 0\n"},
        {{"--tolerance", "-5e-5"}, 2, "explore: --tolerance: must be a finite number greater than 0\n"},
        {{"--tolerance", "inf"}, 2, "explore: --tolerance: must be a finite number greater than 0\n"},
        {{"--run", "0"}, 2, "explore: --run: Value 0 not in range 1 to 1000000\n"},
        {{"--run", "1000001"}, 2, "explore: --run: Value 1000001 not in range 1 to 1000000\n"},
        {{"--max-terms", "0"}, 2, "explore: --max-terms: Value 0 not in range 1 to 2147483647\n"},
        {{"--max-terms", "2147483648"}, 2, "explore: --max-terms: Value 2147483648 not in range 1 to 2147483647\n"},
        {{"--format", "xml"}, 2, "explore: --format: xml not in {table,csv}\n"},
        {{"--plot", (dir / "out.pdf").string()}, 2, "explore: --plot: the file name must end in .png or .svg\n"},
        {{"--trace", (dir / "missing" / "t.csv").string()},
         2,
         "explore: cannot write " + (dir / "missing" / "t.csv").string() + ": No such file or directory\n"},
        {{"--trace", (dir / "out.csv" / "t.csv").string()},
         2,
         "explore: cannot write " + (dir / "out.csv" / "t.csv").string() + ": Not a directory\n"},
        {{"--stochastic", "0"}, 2, "explore: --stochastic: Value 0 not in range 1 to 100000\n"},
        {{"--stochastic", "100001"}, 2, "explore: --stochastic: Value 100001 not in range 1 to 100000\n"},
        {{"--stochastic", "10", "--seed", "abc"},
         2,
         "explore: --seed: must be a whole number from 0 to 18446744073709551615\n"},
        {{"--stochastic", "10", "--seed", "-1"},
         2,
         "explore: --seed: must be a whole number from 0 to 18446744073709551615\n"},
        {{"--stochastic", "10", "--seed", "18446744073709551616"},
         2,
         "explore: --seed: must be a whole number from 0 to 18446744073709551615\n"},
        {{"--seed", "1"}, 2, "explore: --seed requires --stochastic\n"},
        {{"--stochastic", "10", "--trace", out}, 2, "explore: --trace excludes --stochastic\n"},
        {{"--trace", out, "--tolerance", "0"}, 2, "explore: --tolerance: must be a finite number greater than 0\n"},
        {{"--stochastic", "10", "--threads", "0"}, 2, "explore: --threads: Value 0 not in range 1 to 1024\n"},
        {{"--threads", "2"}, 2, "explore: --threads requires --stochastic\n"},
        {{"--stochastic", "10", "--runs-from", "-1"},
         2,
         "explore: --runs-from: Value -1 not in range 0 to 4611686018427387904\n"},
        {{"--runs-csv", out}, 2, "explore: --runs-csv requires --stochastic\n"},
        {{"--stochastic", "10", "--at", "0"}, 2, "explore: --at: each n must be from 1 to --max-terms\n"},
        {{"--stochastic", "10", "--at", "11", "--max-terms", "10"},
         2,
         "explore: --at: each n must be from 1 to --max-terms\n"},
        {{"--stochastic", "10", "--from-runs", out}, 2, "explore: --stochastic excludes --from-runs\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_process(EXPLORE_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "") << c.message;
    }
    // gnuplot missing: PATH without it. The trace asked for alongside must not appear either.
    const auto r =
        run_process(EXPLORE_PATH, {"--trace", out, "--plot", png}, stdout_to::capture, {"PATH=" + dir.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "explore: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a file was left behind";
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\n");
    fs::remove_all(dir);
}

TEST(Explore, FailedWriteIsNotSuccess)
{
    const auto r = run_process(EXPLORE_PATH, {"--max-terms", "10"}, stdout_to::dev_full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "explore: cannot write the summary: No space left on device\n");
    // A device is written in place, not replaced: /dev/full stays a device and the failure shows.
    const auto t = run_process(EXPLORE_PATH, {"--max-terms", "10", "--trace", "/dev/full"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "explore: cannot write /dev/full: No space left on device\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

}  // namespace
