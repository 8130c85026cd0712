// Output files that appear only when complete, and the errors of the explorer's input and output.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace explore {

// Bad input: an option, a value, a destination that cannot be used. Exit status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure while writing output that was accepted. Exit status 1.
struct write_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file written to a temporary beside its destination and renamed onto it by commit(), so the
// destination holds either its old content or the complete new one; an uncommitted temporary is removed.
// An existing destination that is not a regular file (a device, a pipe) is written directly.
class output_file {
public:
    // Creates the temporary; a missing or unwritable directory is a usage_error.
    explicit output_file(std::string path);
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    std::FILE* stream() { return stream_; }
    const std::string& path() const { return path_; }

    // Flushes, closes and renames onto the destination; a write_error if any of it failed.
    void commit();

private:
    std::string path_;
    std::string temp_;  // empty when writing in place
    std::FILE* stream_ = nullptr;
};

}  // namespace explore
