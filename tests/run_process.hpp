// Runs a real executable the way a shell would, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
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

namespace detail {
// The scratch directories of the test under way, removed when it ends, whether it passed or failed (an
// ASSERT leaves a test before its own cleanup). Directories a test left without write permission are
// opened up first, so that the removal can reach everything.
class scratch_cleanup : public testing::EmptyTestEventListener {
public:
    static std::vector<std::filesystem::path>& made()
    {
        static std::vector<std::filesystem::path> dirs;
        return dirs;
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        namespace fs = std::filesystem;
        for (const auto& dir : made()) {
            std::error_code error;
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, error);
            for (auto i = fs::recursive_directory_iterator(dir, error);
                 !error && i != fs::recursive_directory_iterator(); i.increment(error))
                if (i->is_directory(error) && !i->is_symlink(error))
                    fs::permissions(i->path(), fs::perms::owner_all, fs::perm_options::add, error);
            fs::remove_all(dir, error);
        }
        made().clear();
    }
};
inline const bool scratch_cleanup_listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new scratch_cleanup);
    return true;
}();
}  // namespace detail

// A fresh, empty directory for one test's files, named after the test and this process; removed when
// the test ends.
inline std::filesystem::path scratch_dir(const std::string& name)
{
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("explore_test_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    detail::scratch_cleanup::made().push_back(dir);
    return dir;
}

// A device that takes no byte (ENOSPC), as /dev/full does, for tests that write to one through a name:
// as root, a node of its own in `dir` (a faulty explore that replaced the file it writes would replace
// only that node, not the host's /dev/full); as another user /dev/full itself, which such a user cannot
// replace. Empty where root may not make a device node (no CAP_MKNOD, or a nodev file system).
inline std::string full_device(const std::filesystem::path& dir)
{
    if (::geteuid() != 0) return "/dev/full";
    std::string node = (dir / "full").string();
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0) return "";
    const int fd = ::open(node.c_str(), O_WRONLY);
    const bool full = fd >= 0 && ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    if (fd >= 0) ::close(fd);
    if (!full) {
        ::unlink(node.c_str());
        return "";
    }
    return node;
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
