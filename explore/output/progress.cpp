#include "progress.hpp"

#include "text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace explore {

namespace {

// The work's age at which the line first shows: a second, or EXPLORE_PROGRESS_AFTER milliseconds (a test
// that checks the line sets 0, so that it shows however fast the machine does the work).
std::chrono::milliseconds delay_from_environment()
{
    const char* text = std::getenv("EXPLORE_PROGRESS_AFTER");
    if (text == nullptr) return std::chrono::seconds(1);
    return std::chrono::milliseconds(whole_number("EXPLORE_PROGRESS_AFTER", text, 0, 3'600'000));
}

}  // namespace

progress_line::progress_line()
    : start_(std::chrono::steady_clock::now()), delay_(delay_from_environment()), terminal_(::isatty(2) == 1)
{
}

void progress_line::operator()(long done, long total)
{
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < delay_ || (shown_ && now - shown_at_ < std::chrono::milliseconds(100))) return;
    shown_ = true;
    shown_at_ = now;
    std::fprintf(stderr, "\r\033[K%s", text(what_, done, total, now - start_, percent_, detail_).c_str());
}

namespace {

// Seconds as m:ss, or h:mm:ss from an hour on.
std::string clock_time(double seconds)
{
    const long s = seconds < 0 ? 0 : std::lround(seconds);
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

std::string byte_size(double bytes)
{
    constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
    if (bytes < 999.5) return std::to_string(std::lround(bytes)) + " bytes";
    std::size_t unit = 0;
    double size = bytes / 1000;
    // Up a unit where the rounded figure would read 1000 of this one.
    while (size >= 999.5 && unit + 1 < std::size(units)) {
        size /= 1000;
        ++unit;
    }
    char buf[48];
    if (size < 9.95)
        std::snprintf(buf, sizeof buf, "%.1f %s", size, units[unit]);
    else
        std::snprintf(buf, sizeof buf, "%.0f %s", size, units[unit]);
    return buf;
}

std::string progress_line::text(const std::string& what, long done, long total, std::chrono::duration<double> elapsed,
                                int& shown, const std::string& detail)
{
    std::string line = "explore: ";
    line += what;
    line += ' ';
    const auto add_detail = [&] {
        if (detail.empty()) return;
        line += detail;
        line += ", ";
    };
    if (total <= 0) {
        line += std::to_string(done);
        line += ", ";
        add_detail();
        line += clock_time(elapsed.count());
        return line + " elapsed";
    }
    const double share = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    // 100% only when the work is done: until then at most 99, however close the estimate says it is.
    const int percent = done >= total ? 100 : std::min(99, static_cast<int>(100 * share));
    shown = std::max(shown, percent);
    line += std::to_string(shown);
    line += "%, ";
    add_detail();
    line += clock_time(elapsed.count());
    line += " elapsed";
    if (share > 0 && done < total) {
        line += ", about ";
        line += clock_time(elapsed.count() * (1 - share) / share);
        line += " left";
    }
    return line;
}

void progress_line::clear()
{
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
}

}  // namespace explore
