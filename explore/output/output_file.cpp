#include "output_file.hpp"

#include "process.hpp"
#include "system_calls.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace explore {

namespace {

std::string cannot_write(const std::string& path, int error)
{
    return "cannot write " + path + ": " + std::strerror(error);
}

// Whether a failure with errno `error` to open or create an output is the user's to mend (a name or a
// permission: bad input, status 2); any other (EIO, EMFILE, ENOMEM, ENOSPC, ...) is the system's, a
// failed write (status 1).
bool is_users(int error)
{
    switch (error) {
    case ENOENT:        // a directory of the name is not there
    case ENOTDIR:       // a part of the name is a file
    case EISDIR:        // the name is a directory
    case ELOOP:         // links without end
    case ENAMETOOLONG:  // a name longer than the system takes
    case EACCES:        // a permission the user lacks
    case EPERM:
    case EROFS:    // a file system mounted read-only
    case ETXTBSY:  // a program that is running
    case ENXIO:    // a socket, or a device with nothing behind it
    case ENODEV:
        return true;
    default:
        return false;
    }
}

// The failure to open or create the output at `path`, of the kind its errno says.
[[noreturn]] void refuse_output(const std::string& path, int error)
{
    if (is_users(error)) throw usage_error(cannot_write(path, error));
    throw write_error(cannot_write(path, error));
}

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The links in /proc (and so /dev/stdout, /dev/fd/N) name open files, not paths: their text, say
// "/home/u/out.txt (deleted)" or "pipe:[123]", is no place to put a file.
bool on_procfs(const std::string& directory)
{
    struct statfs fs {};
    return ::statfs(directory.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the chain of symbolic links at `path` ends (`path` itself if it is none); nullopt when a link of
// the chain lives on procfs.
std::optional<std::string> follow_links(std::string path)
{
    // The kernel's own bound on a chain; past it the open reports ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (on_procfs(directory_of(path))) return std::nullopt;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) == sizeof target) return path;
        const std::string next(target, static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : directory_of(path) + "/" + next;
    }
    return path;
}

// What is at the destination already: fd -1 when nothing is.
struct destination {
    int fd = -1;
    struct stat st {};
};

// Opens `path` as `>` opens it, less the truncation: a file the user may not write is refused here,
// before any work, and one that is not a regular file is written through this very descriptor.
destination open_existing(const std::string& path)
{
    destination d;
    d.fd = sys::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (d.fd < 0) {
        if (errno != ENOENT) refuse_output(path, errno);
        return d;
    }
    if (::fstat(d.fd, &d.st) != 0) {
        const int error = errno;
        sys::close(d.fd);
        refuse_output(path, error);
    }
    return d;
}

// Whether a temporary renamed onto the destination replaces it: when it is new, or a regular file at the
// end of its chain of links (not one reached through /proc, whose links name open files).
bool is_replaced(const destination& existing, const std::optional<std::string>& target)
{
    if (existing.fd < 0) return true;
    struct stat at_target {};
    return S_ISREG(existing.st.st_mode) && target && ::stat(target->c_str(), &at_target) == 0 &&
           same_file(existing.st, at_target);
}

// The descriptor a destination written in place is written through; takes `existing` over. The
// program's own stdout or stderr is written through a duplicate of that stream's descriptor, so that
// the two share a position as `>&1` would.
int in_place_descriptor(const destination& existing, const std::string& path)
{
    for (const int standard : {1, 2}) {
        struct stat st {};
        if (::fstat(standard, &st) == 0 && same_file(st, existing.st)) {
            sys::close(existing.fd);
            const int fd = ::fcntl(standard, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) refuse_output(path, errno);
            return fd;
        }
    }
    // A regular file reached through /proc starts empty, as `>` would leave it.
    if (S_ISREG(existing.st.st_mode) && ::ftruncate(existing.fd, 0) != 0) {
        const int error = errno;
        sys::close(existing.fd);
        refuse_output(path, error);
    }
    return existing.fd;
}

// Gives the temporary at `fd` the owner and mode of the file it replaces, or the mode a newly created
// file would have; the errno of a mode that could not be set, else 0. A file given a mode other than
// the old one's (0600 where it was 0640) would change more than its content.
int take_mode(int fd, const destination& existing)
{
    if (existing.fd >= 0) {
        // Owner first: a change of owner clears the set-id bits that the mode then restores. Only root
        // may give a file away; for anyone else the new file stays theirs.
        if ((existing.st.st_uid != ::geteuid() || existing.st.st_gid != ::getegid()) &&
            sys::fchown(fd, existing.st.st_uid, existing.st.st_gid) != 0) {
        }
        return sys::fchmod(fd, existing.st.st_mode & 07777) != 0 ? errno : 0;
    }
    // mkstemp makes the file private; give it the mode a newly created file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return sys::fchmod(fd, 0666 & ~mask) != 0 ? errno : 0;
}

// Why no temporary could be made beside the file at `path`, in `directory`, of the kind is_users says
// (out of inodes is a failed write like a full disk). A directory that refuses a new file while the
// file itself may be written would otherwise read as "Permission denied" for a file the user may write.
[[noreturn]] void refuse_temporary(const std::string& path, const std::string& directory, bool existed, int error)
{
    if (existed && (error == EACCES || error == EPERM))
        throw usage_error("cannot write " + path + ": no temporary file can be made beside it in " + directory + ": " +
                          std::strerror(error));
    refuse_output(path, error);
}

}  // namespace

std::optional<std::string> destination_of(const std::string& path)
{
    const std::optional<std::string> end = follow_links(path);
    if (!end) return std::nullopt;
    const std::string directory = directory_of(*end);
    const auto slash = end->rfind('/');
    const std::string name = slash == std::string::npos ? *end : end->substr(slash + 1);
    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) == nullptr) {
        std::error_code error;
        const auto absolute = std::filesystem::absolute(*end, error);
        return (error ? std::filesystem::path(*end) : absolute).lexically_normal().string();
    }
    const std::string in(resolved);
    return (in == "/" ? "" : in) + "/" + name;
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return same_file(sa, sb);
    const auto da = destination_of(a);
    const auto db = destination_of(b);
    return da && db && *da == *db;
}

bool is_stream(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

output_file::output_file(std::string path) : path_(std::move(path))
{
    const std::optional<std::string> target = follow_links(path_);
    const destination existing = open_existing(path_);
    if (!is_replaced(existing, target)) {
        const int fd = in_place_descriptor(existing, path_);
        stream_ = ::fdopen(fd, "w");
        if (stream_ == nullptr) {
            const int error = errno;
            sys::close(fd);
            refuse_output(path_, error);
        }
        return;
    }
    if (existing.fd >= 0) sys::close(existing.fd);
    target_ = target ? *target : path_;
    const int fd = make_temporary(existing.fd >= 0);
    const int unmoded = take_mode(fd, existing);
    stream_ = unmoded == 0 ? ::fdopen(fd, "w") : nullptr;
    if (stream_ == nullptr) {
        const int error = unmoded != 0 ? unmoded : errno;
        sys::close(fd);
        remove_temporary();
        throw write_error(cannot_write(path_, error));
    }
}

int output_file::make_temporary(bool existed)
{
    const std::string directory = directory_of(target_);
    temp_ = directory + "/.explore-XXXXXX";
    int fd = -1;
    {
        const signals_held held;
        fd = sys::mkostemp(temp_.data(), O_CLOEXEC);
        if (fd >= 0) {
            try {
                slot_ = remove_on_signal(temp_);
            } catch (...) {
                sys::close(fd);
                ::unlink(temp_.c_str());
                throw;
            }
        }
    }
    if (fd < 0) {
        const int error = errno;
        temp_.clear();
        refuse_temporary(path_, directory, existed, error);
    }
    return fd;
}

void output_file::remove_temporary()
{
    ::unlink(temp_.c_str());
    forget_on_signal(slot_);
}

output_file::~output_file() { discard(); }

void output_file::discard() noexcept
{
    if (stream_ != nullptr) sys::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) remove_temporary();
    temp_.clear();
}

void output_file::write(std::string_view bytes)
{
    errno = 0;
    if (sys::fwrite(bytes.data(), bytes.size(), stream_) != bytes.size())
        throw write_error(cannot_write(path_, errno != 0 ? errno : EIO));
}

void output_file::check()
{
    errno = 0;
    if (sys::fflush(stream_) != 0 || std::ferror(stream_))
        throw write_error(cannot_write(path_, errno != 0 ? errno : EIO));
}

int output_file::finish() noexcept
{
    if (stream_ == nullptr) return 0;
    int error = 0;
    errno = 0;
    if (sys::fflush(stream_) != 0 || std::ferror(stream_))
        error = errno != 0 ? errno : EIO;
    else if (!temp_.empty() && sys::fsync(::fileno(stream_)) != 0)
        error = errno;
    if (sys::fclose(stream_) != 0 && error == 0) error = errno;
    stream_ = nullptr;
    return error;
}

int output_file::publish() noexcept
{
    if (temp_.empty()) return 0;
    const int error = sys::rename(temp_.c_str(), target_.c_str()) != 0 ? errno : 0;
    if (error != 0) ::unlink(temp_.c_str());
    forget_on_signal(slot_);
    temp_.clear();
    return error;
}

void output_file::commit()
{
    int error = finish();
    if (error == 0) {
        // With the signals held, a signal finds either the temporary or the complete file, never neither.
        const signals_held held;
        error = publish();
    }
    if (error != 0) {
        discard();
        throw write_error(cannot_write(path_, error));
    }
}

output_file& output_set::add(std::string path)
{
    files_.push_back(std::make_unique<output_file>(std::move(path)));
    return *files_.back();
}

void output_set::commit_all()
{
    // Every file finished, even after one failed, so that each is checked and closed.
    const output_file* failed = nullptr;
    int error = 0;
    for (const auto& f : files_) {
        const int e = f->finish();
        if (e != 0 && error == 0) {
            error = e;
            failed = f.get();
        }
    }
    if (error != 0) {
        for (const auto& f : files_) f->discard();
        throw write_error(cannot_write(failed->path(), error));
    }
    std::string replaced;  // the files renamed already, for the message of a rename that fails
    {
        const signals_held held;
        for (const auto& f : files_) {
            if (error == 0) {
                error = f->publish();
                if (error == 0) {
                    replaced += (replaced.empty() ? "" : ", ") + f->path();
                    continue;
                }
                failed = f.get();
            }
            f->discard();
        }
    }
    if (error != 0)
        throw write_error(cannot_write(failed->path(), error) +
                          (replaced.empty() ? "" : " (written already: " + replaced + ")"));
}

}  // namespace explore
