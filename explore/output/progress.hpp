// How long computations tell how far they have got, and the line that shows it on a terminal.
#pragma once

#include "progress_callback.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace explore {

// After a second of work (EXPLORE_PROGRESS_AFTER milliseconds if set), and only when stderr is a
// terminal, a line on stderr that tells how far the work has got, rewritten at most ten times a second
// and wiped when the work is over:
//   explore: summary 42%, 0:03 elapsed, about 0:04 left
//   explore: trace 42%, 1.1 GB written, 0:03 elapsed, about 0:04 left
// The share is of the work's estimated total, which may change as it goes; the line never shows more
// than 100%, nor less than it showed before, nor 100% before the work is done. Whoever writes to stdout
// clears it first, so that no output starts on its text, also when stdout is the same terminal.
// A number of bytes as a person reads it, in powers of 1000: "812 bytes", "7.3 MB", "2.6 GB", "26 GB"
// (a tenth of the unit below ten of it, whole units from ten on).
std::string byte_size(double bytes);

class progress_line {
public:
    progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line() { clear(); }

    // Names the work that the following calls count ("summary", "trace: rows").
    void set_what(std::string what)
    {
        what_ = std::move(what);
        detail_.clear();
        percent_ = 0;
    }
    // What the line says after the share until the work is named anew ("1.1 GB written").
    void set_detail(std::string detail) { detail_ = std::move(detail); }
    void operator()(long done, long total);
    // A callback that reports to this line, which must outlive it.
    progress_callback callback()
    {
        return [this](long done, long total) { (*this)(done, total); };
    }
    // Wipes the line if it was shown.
    void clear();

    // The line for `done` of an estimated `total` after `elapsed`, when `shown` percent was the most shown
    // so far (which the result raises to its own share), `detail` after the share when there is one; no
    // share nor time left when total is 0.
    static std::string text(const std::string& what, long done, long total, std::chrono::duration<double> elapsed,
                            int& shown, const std::string& detail = {});

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point shown_at_{};
    std::chrono::milliseconds delay_;
    std::string what_ = "working";
    std::string detail_;
    bool terminal_;
    bool shown_ = false;
    int percent_ = 0;  // the largest share shown of the work now named
};

}  // namespace explore
