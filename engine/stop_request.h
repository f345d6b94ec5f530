// What ends a long search from outside it: a request from another thread, a
// deadline, or whatever the caller's hook finds (a pending signal). Searches
// call check() once a node; only every POLL_INTERVAL nodes does it look at
// the clock, the flag and the hook, so polling costs a countdown. Once it has
// returned true it keeps doing so, and the search unwinds without storing
// anything for the nodes it cut short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrin {

enum class StopCause : std::uint8_t { NONE, REQUESTED, DEADLINE, INTERRUPTED };

class StopRequest {
public:
    using Clock = std::chrono::steady_clock;
    // True when the search must end; called from the searching thread only.
    using Hook = bool (*)(void* context);

    // A few thousand nodes take well under a millisecond in every search here.
    static constexpr std::int32_t POLL_INTERVAL = 4096;

    // Safe from any thread, at any time, also before the search starts.
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }

    void set_deadline(Clock::time_point when) noexcept {
        deadline_ = when;
        has_deadline_ = true;
    }
    void set_hook(Hook hook, void* context) noexcept {
        hook_ = hook;
        hook_context_ = context;
    }

    bool check() noexcept {
        if (stopped()) return true;
        if (--countdown_ > 0) return false;
        countdown_ = POLL_INTERVAL;
        ++rounds_;
        return poll();
    }

    // The full check, at once.
    bool poll() noexcept {
        if (stopped()) return true;
        StopCause cause = StopCause::NONE;
        if (requested_.load(std::memory_order_relaxed))
            cause = StopCause::REQUESTED;
        else if (has_deadline_ && Clock::now() >= deadline_)
            cause = StopCause::DEADLINE;
        else if (hook_ != nullptr && hook_(hook_context_))
            cause = StopCause::INTERRUPTED;
        cause_.store(cause, std::memory_order_relaxed);
        return cause != StopCause::NONE;
    }

    // How many times check() was called since the last reset: the nodes of
    // the searches given this stop. Read by the searching thread.
    std::uint64_t checks() const noexcept {
        return rounds_ * POLL_INTERVAL + static_cast<std::uint64_t>(POLL_INTERVAL - countdown_);
    }
    void reset_checks() noexcept {
        rounds_ = 0;
        countdown_ = POLL_INTERVAL;
    }

    // Readable from any thread; set by the searching thread only.
    bool stopped() const noexcept { return cause() != StopCause::NONE; }
    // Whether request() was called, whether or not a search has seen it yet.
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
    StopCause cause() const noexcept { return cause_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
    bool has_deadline_ = false;
    Clock::time_point deadline_{};
    Hook hook_ = nullptr;
    void* hook_context_ = nullptr;
    std::int32_t countdown_ = POLL_INTERVAL;
    std::uint64_t rounds_ = 0;
    std::atomic<StopCause> cause_{StopCause::NONE};
};

}  // namespace tavrin
