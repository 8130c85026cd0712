// Output files that appear only when complete.
#pragma once

#include "errors.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace explore {

// The file that output_file writes for `path`: the end of the chain of symbolic links at `path`, a link
// to a file not there yet included, as an absolute name whose directory is resolved as the kernel
// resolves it (its links, "." and ".."); a directory that is not there is normalised as text. nullopt
// when a link of the chain is one of procfs's (/dev/stdout): those name open files, which are written in
// place and known only by their inode.
std::optional<std::string> destination_of(const std::string& path);

// Whether the names a and b lead to one file: the same inode when both are there, else the same
// destination_of. Output to either would replace the other's file.
bool same_file(const std::string& a, const std::string& b);

// Whether `path` leads to a character device or a pipe: written in place, each write after the last, so
// that two outputs there (/dev/null, a terminal) follow one another and neither replaces the other.
bool is_stream(const std::string& path);

// The file a user names, as the shell's `>` would write it, but complete or not at all:
// - A regular file (or a new one) is written to a temporary beside it, ".explore-XXXXXX" (short, so that
//   any name that fits the file system works), and renamed onto it by commit(); until then it keeps its
//   old content, and an uncommitted temporary is removed, on a terminating signal too. The new file
//   takes the old one's mode, and its owner where the system allows it (as root).
// - A symbolic link is followed: the file it leads to is replaced and the link stays.
// - A hard-linked file is replaced like any other: the name given gets the new content, its other names
//   keep the old one. Writing it in place would keep the links but could leave a truncated file.
// - Anything else (a device, a pipe, /dev/stdout, /proc/self/fd/N) is written in place, never replaced;
//   a name for the program's own stdout or stderr shares that stream's position, as `>&1` would.
// - A file the user may not open for writing is refused, as the shell would refuse it.
class output_file {
public:
    // Opens or creates the destination; one the user named badly or may not write (ENOENT, EACCES,
    // EROFS, ...) is a usage_error, a failure of the system (EIO, ENOSPC, EMFILE, a mode that cannot be
    // set on the temporary, ...) a write_error.
    explicit output_file(std::string path);
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    std::FILE* stream() { return stream_; }
    const std::string& path() const { return path_; }

    // Writes all of `bytes`; a write_error at once if the stream fails.
    void write(std::string_view bytes);

    // Flushes what is written so far: a write_error if any of it failed, so a full disk ends the run early.
    void check();

    // Flushes, closes and renames onto the destination; a write_error if any of it failed.
    void commit();

private:
    friend class output_set;

    // The first half of a commit: flushes, fsyncs a temporary and closes; the errno of the first of these
    // that failed, 0 if none did. The stream is closed either way.
    int finish() noexcept;
    // The second half, with the signals held by the caller: renames the temporary onto the destination
    // (nothing for a file written in place); the rename's errno, or 0. The temporary is gone either way.
    int publish() noexcept;
    // Closes the stream and removes the temporary, where they are still there: the old file stays.
    void discard() noexcept;

    // Creates the temporary beside target_, registered for removal on a signal; returns its descriptor.
    // `existed`: whether it is to replace a file that is there.
    int make_temporary(bool existed);
    void remove_temporary();

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // the regular file the temporary replaces
    std::string temp_;    // empty when writing in place
    int slot_ = -1;       // the temporary's place in the signal handler's registry
    std::FILE* stream_ = nullptr;
};

// The output files of one run, committed together: all of them once every one is complete, or none.
// commit_all first finishes every file (flush, fsync, close), checking each; if any of that failed,
// nothing is renamed and every file keeps its old content. Only then are the temporaries renamed onto
// their destinations, back to back with the terminating signals held, so that a signal finds either all
// the old files or all the new ones.
// What no program can make atomic across files: renames are one file at a time, so a crash, a SIGKILL or
// a power loss in the microseconds between two renames leaves the first files new and the rest old; so
// does a rename that fails after another succeeded, which its message then says. Files written in place
// (a device, a pipe) take their content as it is written and are no part of the promise.
class output_set {
public:
    // Opens a destination of the set, as output_file does (a usage_error before any work).
    output_file& add(std::string path);

    // Commits every file of the set; a write_error naming the first file that failed.
    void commit_all();

private:
    std::vector<std::unique_ptr<output_file>> files_;
};

}  // namespace explore
