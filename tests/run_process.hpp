// Runs a real executable the way a shell would, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
}  // namespace detail

// Runs `path` with `args`, the current environment plus `env` ("NAME=value" entries), stdin from
// /dev/null, and stdout as `mode` says; returns its status and what it wrote.
inline process_result run_process(const std::string& path, const std::vector<std::string>& args = {},
                                  stdout_to mode = stdout_to::capture, const std::vector<std::string>& env = {})
{
    const std::string out_path = detail::temp_path();
    const std::string err_path = detail::temp_path();

    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s(env);
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);  // first entry of a name wins
    std::vector<char*> envp;
    envp.reserve(env_s.size() + 1);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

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
        ::execve(path.c_str(), argv.data(), envp.data());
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
