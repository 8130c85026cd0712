// How long computations tell how far they have got.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace explore {

// Called as work goes on: `done` units of an estimated `total` (total 0 when it is not known in advance).
// The estimate may change between calls; done never exceeds it, and the last call has done == total.
using progress_callback = std::function<void(long done, long total)>;

// The terms a set of walks really takes, told as they go, also when the walks are shared among threads.
// Most walks end long before their term limit, so counting each at its limit would make the work look
// mostly undone until the very end. An ended walk counts the terms it took; one under way counts
// `expected` terms, or, once it has outrun that, twice what it has taken (an estimate that grows with
// the walk, which is taken to be halfway); each walk to come counts `expected`, or the mean of the walks
// that ended if that is more. Until finish, the total told is always above the terms done, so that the
// work never looks done before it is. Each walk's terms are its own atomic, written only by the thread
// making the walk and only ever raised, so the terms told never go down; only the calling thread tells
// them (tell, finish), the callback being no more thread-safe than a terminal line is.
class progress_tally {
public:
    progress_tally(const progress_callback& progress, std::size_t walks, long expected)
        : progress_(progress), walks_(walks), expected_(std::max(1L, expected))
    {
    }

    // Walk w is at term n; on any thread. Kept every 2^16 terms: often enough for a line on a terminal,
    // rarely enough to cost nothing. On the calling thread it tells them too.
    void at(std::size_t w, long n, bool on_caller)
    {
        if (n % 65536 != 0) [[likely]]
            return;
        walks_[w].taken.store(n, std::memory_order_relaxed);
        if (on_caller) tell();
    }

    // Walk w ended at term n (its last sum); on any thread.
    void ended(std::size_t w, long n)
    {
        walks_[w].taken.store(n, std::memory_order_relaxed);
        walks_[w].ended.store(true, std::memory_order_release);
    }

    // Tells the terms taken so far; on the calling thread only.
    void tell() const
    {
        if (!progress_) return;
        long done = 0, total = 0, walks_ended = 0, ended_terms = 0, to_come = 0;
        for (const auto& w : walks_) {
            const bool has_ended = w.ended.load(std::memory_order_acquire);
            const long taken = w.taken.load(std::memory_order_relaxed);
            if (taken < 0) {
                ++to_come;
                continue;
            }
            done += taken;
            total += has_ended ? taken : taken < expected_ ? expected_ : 2 * taken;
            if (has_ended) {
                ++walks_ended;
                ended_terms += taken;
            }
        }
        const long per_walk = std::max(expected_, walks_ended > 0 ? ended_terms / walks_ended : 0L);
        progress_(done, std::max(done + 1, total + to_come * per_walk));  // every walk ended: finish is yet to come
    }

    // Every walk has ended; on the calling thread only.
    void finish() const
    {
        if (!progress_) return;
        long done = 0;
        for (const auto& w : walks_) done += w.taken.load(std::memory_order_relaxed);
        progress_(done, done);
    }

private:
    struct walk_terms {
        std::atomic<long> taken{-1};  // -1 until the walk starts
        std::atomic<bool> ended{false};
    };

    const progress_callback& progress_;
    std::vector<walk_terms> walks_;
    long expected_;
};

}  // namespace explore
