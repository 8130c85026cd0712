// The real lab1 executable: its exact output and its exit status.
#include "run_process.hpp"

#include <gtest/gtest.h>

namespace {

const std::string expected_output = "float x, result n: 9013\n"
                                    "float x, more precise result n: 11083\n"
                                    "double x, result n: 9999\n"
                                    "double x, more precise result n: 9999\n";

struct invocation {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* reason;
};

TEST(Lab1, PrintsTheFourLinesWhateverItIsGiven)
{
    const invocation cases[] = {
        {{}, {}, "plain run"},
        {{"--help", "-v", "12", ""}, {}, "arguments are ignored"},
        {{}, {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"}, "no digit grouping from a locale"},
    };
    for (const auto& c : cases) {
        const auto r = run_process(LAB1_PATH, c.args, stdout_to::capture, c.env);
        EXPECT_EQ(r.out, expected_output) << c.reason;
        EXPECT_EQ(r.err, "") << c.reason;
        EXPECT_EQ(r.status, 0) << c.reason;
    }
}

TEST(Lab1, FailedWriteIsNotSuccess)
{
    const std::pair<stdout_to, std::string> cases[] = {
        {stdout_to::dev_full, "lab1: cannot write results: No space left on device\n"},
        {stdout_to::closed, "lab1: cannot write results: Bad file descriptor\n"},
    };
    for (const auto& [mode, message] : cases) {
        const auto r = run_process(LAB1_PATH, {}, mode);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.err, message);
    }
}

}  // namespace
