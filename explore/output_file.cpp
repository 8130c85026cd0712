#include "output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace explore {

namespace {
std::string cannot_write(const std::string& path, int error)
{
    return "cannot write " + path + ": " + std::strerror(error);
}
}  // namespace

output_file::output_file(std::string path) : path_(std::move(path))
{
    // A device or a pipe (/dev/stdout, a fifo) is written in place: renaming onto it would replace it.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        stream_ = std::fopen(path_.c_str(), "w");
        if (stream_ == nullptr) throw usage_error(cannot_write(path_, errno));
        return;
    }
    temp_ = path_ + ".XXXXXX";
    const int fd = ::mkstemp(temp_.data());
    if (fd < 0) throw usage_error(cannot_write(path_, errno));
    // mkstemp makes the file private; give it the mode a newly created file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    stream_ = ::fdopen(fd, "w");
    if (stream_ == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp_.c_str());
        throw write_error(cannot_write(path_, error));
    }
}

output_file::~output_file()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
}

void output_file::commit()
{
    int error = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
        error = errno != 0 ? errno : EIO;
    else if (!temp_.empty() && ::fsync(::fileno(stream_)) != 0)
        error = errno;
    if (std::fclose(stream_) != 0 && error == 0) error = errno;
    stream_ = nullptr;
    if (!temp_.empty()) {
        if (error == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) error = errno;
        if (error != 0) ::unlink(temp_.c_str());
    }
    if (error != 0) throw write_error(cannot_write(path_, error));
}

}  // namespace explore
