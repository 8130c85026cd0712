// The explorer: its exact reference, its agreement with lab1, its outputs and its refusals.
#include "exact.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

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

    auto run10 = summary({"--run", "010"});         // decimal, not octal 8
    EXPECT_EQ(run10["exact"]["run_end"], "10010");  // hits from 10001 on; a run of 8 would end at 10008
    EXPECT_EQ(run10["exact"]["reported"], "9999");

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

// A refused command line: status 2, nothing on stdout, and one line on stderr that names the option
// (and, for the explorer's own checks, the reason and the value as written).
struct bad_input {
    std::vector<std::string> args;
    std::string says;  // what the line must contain
};

TEST(Explore, RefusesBadInputAndLeavesNoFile)
{
    const fs::path dir = scratch_dir("bad");
    const std::string out = (dir / "out.csv").string();
    std::ofstream(out) << "old\n";  // an existing file, that a failed run must leave as it was
    const std::string png = (dir / "out.png").string();
    const std::string same = (dir / "same.png").string();
    const bad_input cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"extra"}, "extra"},
        {{"--target", "abc"}, "--target: not a number: \"abc\""},
        {{"--target", ""}, "--target: empty value"},
        {{"--target", "0x1p-1"}, "--target: not a number: \"0x1p-1\""},  // decimal only
        {{"--target", " 0.5"}, "--target: not a number: \" 0.5\""},
        {{"--target", "0.5 "}, "--target: not a number: \"0.5 \""},
        {{"--target", "nan"}, "--target: not a finite number: \"nan\""},
        {{"--target", "-inf"}, "--target: not a finite number: \"-inf\""},
        {{"--target", "1e999"}, "--target: out of the range of a double: \"1e999\""},
        {{"--tolerance", "0"}, "--tolerance: not greater than 0: \"0\""},
        {{"--tolerance", "-5e-5"}, "--tolerance: not greater than 0: \"-5e-5\""},
        {{"--tolerance", "inf"}, "--tolerance: not a finite number: \"inf\""},
        {{"--run", "0"}, "--run: not from 1 to 1000000: \"0\""},
        {{"--run", "1000001"}, "--run: not from 1 to 1000000: \"1000001\""},
        {{"--run", "5.0"}, "--run: not a whole number: \"5.0\""},
        {{"--run", "5\n6"}, "--run: not a whole number: \"5\\n6\""},  // the newline cannot split the line
        {{"--run", "+5"}, "--run: not a whole number: \"+5\""},
        {{"--max-terms", "0"}, "--max-terms: not from 1 to 2147483647: \"0\""},
        {{"--max-terms", "2147483648"}, "--max-terms: not from 1 to 2147483647: \"2147483648\""},
        {{"--max-terms", "99999999999999999999"}, "--max-terms: not from 1 to 2147483647"},
        {{"--format", "xml"}, "--format: not table or csv: \"xml\""},
        {{"--format", "x\ny"}, "--format: not table or csv: \"x\\ny\""},
        {{"--plot", (dir / "out.pdf").string()}, "--plot: the file name does not end in .png or .svg"},
        {{"--plot", ""}, "--plot: empty value"},
        {{"--trace", ""}, "--trace: empty value"},
        {{"--trace", same, "--plot", same}, "--trace and --plot: the same file for two outputs"},
        {{"--trace", same, "--plot", (dir / "." / "same.png").string()}, "the same file for two outputs"},
        {{"--trace", (dir / "missing" / "t.csv").string()},
         "cannot write " + (dir / "missing" / "t.csv").string() + ": No such file or directory"},
        {{"--trace", (dir / "out.csv" / "t.csv").string()},
         "cannot write " + (dir / "out.csv" / "t.csv").string() + ": Not a directory"},
        {{"--stochastic", "0"}, "--stochastic: not from 1 to 100000: \"0\""},
        {{"--stochastic", "100001"}, "--stochastic: not from 1 to 100000: \"100001\""},
        {{"--stochastic", "10", "--seed", "abc"}, "--seed: not a whole number: \"abc\""},
        {{"--stochastic", "10", "--seed", "-1"}, "--seed: not a whole number: \"-1\""},
        {{"--stochastic", "10", "--seed", "18446744073709551616"},
         "--seed: not from 0 to 18446744073709551615: \"18446744073709551616\""},
        {{"--seed", "1"}, "--seed"},
        {{"--stochastic", "10", "--trace", out}, "--trace"},
        {{"--trace", out, "--tolerance", "0"}, "--tolerance: not greater than 0"},
    };
    for (const auto& c : cases) {
        const auto r = run_process(EXPLORE_PATH, c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_EQ(r.err.rfind("explore: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line: " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected: " << c.says << "\n     got: " << r.err;
        EXPECT_EQ(r.out, "") << c.says;
    }
    // gnuplot missing: PATH without it. The trace asked for alongside must not appear either.
    const auto r =
        run_process(EXPLORE_PATH, {"--trace", out, "--plot", png}, stdout_to::capture, {"PATH=" + dir.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "explore: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a file was left behind";
    EXPECT_EQ(detail::slurp(out), "old\n");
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
