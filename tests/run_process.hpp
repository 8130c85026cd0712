// Runs a real executable the way a shell would, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it to the program

enum class stdout_to { capture, dev_full, closed };

struct process_result {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

namespace detail {
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string temp_path()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "run_process.XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}
// NULL-terminated arrays of C strings for execve, over strings that live as long as this does.
class c_strings {
public:
    explicit c_strings(std::vector<std::string> strings) : strings_(std::move(strings))
    {
        pointers_.reserve(strings_.size() + 1);
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    c_strings(const c_strings&) = delete;
    c_strings& operator=(const c_strings&) = delete;
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// argv for `path` with `args`.
inline std::vector<std::string> argv_of(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The current environment with `env` ("NAME=value" entries) ahead of it: the first entry of a name wins.
inline std::vector<std::string> environment_with(const std::vector<std::string>& env)
{
    std::vector<std::string> all(env);
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    return all;
}
}  // namespace detail

// A fresh, empty directory for one test's files, named after the test and this process.
inline std::filesystem::path scratch_dir(const std::string& name)
{
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("explore_test_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs `path` with `args`, the current environment plus `env` ("NAME=value" entries), stdin from
// /dev/null, and stdout as `mode` says; returns its status and what it wrote.
inline process_result run_process(const std::string& path, const std::vector<std::string>& args = {},
                                  stdout_to mode = stdout_to::capture, const std::vector<std::string>& env = {})
{
    const std::string out_path = detail::temp_path();
    const std::string err_path = detail::temp_path();

    detail::c_strings argv(detail::argv_of(path, args));
    detail::c_strings envp(detail::environment_with(env));

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(in, 0);
        ::dup2(err, 2);
        if (mode == stdout_to::closed) {
            ::close(1);
        } else {
            const int out = mode == stdout_to::dev_full ? ::open("/dev/full", O_WRONLY)
                                                        : ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
            ::dup2(out, 1);
        }
        ::execve(path.c_str(), argv.get(), envp.get());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    process_result r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus), detail::slurp(out_path),
                     detail::slurp(err_path)};
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

// A refusal as explore makes it: status 2, nothing on stdout, and one line on stderr that starts with
// `prefix` and holds `says`; `context` names the case in a failure.
inline void expect_refused(const process_result& r, const std::string& prefix, const std::string& says,
                           const std::string& context)
{
    EXPECT_EQ(r.status, 2) << context;
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << context << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << ": not one line: " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << context << "\nexpected: " << says << "\n     got: " << r.err;
    EXPECT_EQ(r.out, "") << context;
}
