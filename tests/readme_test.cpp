// The README's shown output: every fenced block whose first line is "$ COMMAND" holds exactly what
// COMMAND prints, so a change of output fails here until the README shows it.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>

namespace {

// A block of the README that shows a command and its output.
struct shown_run {
    int line;             // the README line of the command
    std::string command;  // the block's first line, less its "$ "
    std::string output;   // the rest of the block, every line ending in '\n'
};

// Every fenced block of `text` whose first line starts with "$ "; an unclosed one is reported as a failure.
std::vector<shown_run> shown_runs(const std::string& text)
{
    std::vector<shown_run> runs;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::optional<shown_run> open;  // inside a checked block
    bool fenced = false;            // inside any block
    while (std::getline(in, line)) {
        ++number;
        const bool fence = line.starts_with("```");
        if (!fenced) {
            fenced = fence;
            if (fence && std::getline(in, line)) {
                ++number;
                if (line.starts_with("$ ")) open = shown_run{number, line.substr(2), {}};
                fenced = !line.starts_with("```");
            }
        } else if (fence) {
            if (open) runs.push_back(std::move(*open));
            open.reset();
            fenced = false;
        } else if (open) {
            open->output += line + '\n';
        }
    }
    if (open)
        ADD_FAILURE() << "README.md:" << open->line << ": the block of \"$ " << open->command << "\" is not closed";
    return runs;
}

// The words of `command` split on blanks, as a shell would split them when no character in them means
// more to it (quotes, redirections, variables, globs, ~); nullopt otherwise, as no shell runs here.
std::optional<std::vector<std::string>> words(const std::string& command)
{
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-+=,:@";
    std::vector<std::string> out;
    std::istringstream in(command);
    for (std::string w; in >> w;) {
        if (w.find_first_not_of(plain) != std::string::npos) return std::nullopt;
        out.push_back(w);
    }
    return out;
}

// The built executable that a README command names; nullptr for any other program.
const char* built_program(const std::string& name)
{
    static const std::pair<std::string_view, const char*> programs[] = {
        {"build/release/lab1/lab1", LAB1_PATH},
        {"build/release/explore/explore", EXPLORE_PATH},
    };
    for (const auto& [shown, built] : programs)
        if (name == shown) return built;
    return nullptr;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (!text.empty() && text.back() != '\n') lines.back() += "   (no newline at the end)";
    return lines;
}

// The two texts line by line: ' ' a line both have, '-' the README's, '+' the program's; then where
// they first differ, so that a blank or a missing newline is found too.
std::string diff(const std::string& expected, const std::string& got)
{
    const auto want = lines_of(expected);
    const auto have = lines_of(got);
    std::ostringstream out;
    out << "stdout differs (- README, + program):\n";
    for (std::size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
        if (i < want.size() && i < have.size() && want[i] == have[i]) {
            out << "  " << want[i] << '\n';
            continue;
        }
        if (i < want.size()) out << "- " << want[i] << '\n';
        if (i < have.size()) out << "+ " << have[i] << '\n';
    }
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    const std::size_t newline = at == 0 ? std::string::npos : expected.rfind('\n', at - 1);
    const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    out << "first difference: line "
        << std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1
        << " of the output, column " << at - line_start + 1;
    return out.str();
}

TEST(Readme, ShownOutputIsWhatTheProgramsPrint)
{
    const auto runs = shown_runs(detail::slurp(README_PATH));
    for (const auto& run : runs) {
        const std::string where = "README.md:" + std::to_string(run.line) + ": $ " + run.command + "\n";
        const auto argv = words(run.command);
        if (!argv || argv->empty()) {
            ADD_FAILURE() << where << "a shell would read more into this than blank-separated words";
            continue;
        }
        const char* program = built_program(argv->front());
        if (program == nullptr) {
            ADD_FAILURE() << where << "runs no program this test knows: only build/release/lab1/lab1 and "
                          << "build/release/explore/explore are run";
            continue;
        }
        const auto r = run_process(program, {argv->begin() + 1, argv->end()});
        EXPECT_EQ(r.status, 0) << where << "stderr: " << r.err;
        EXPECT_TRUE(r.out == run.output) << where << diff(run.output, r.out) << "\nstderr: " << r.err;
    }
    // Each program's output is shown somewhere; none found means the blocks are no longer marked.
    for (const char* name : {"build/release/lab1/lab1", "build/release/explore/explore"})
        EXPECT_TRUE(
            std::any_of(runs.begin(), runs.end(), [&](const shown_run& r) { return r.command.starts_with(name); }))
            << "README.md shows no \"$ " << name << "\" block";
}

}  // namespace
