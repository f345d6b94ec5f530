#include "endgame_parallel.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "endgame_search.h"

namespace tavrin {

namespace {

constexpr auto WATCH_EVERY = std::chrono::milliseconds(1);

// How the threads of one solve end: the first one's result, once it
// returns, and the count of those still running.
struct Finish {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool solved = false;
    EndgameResult result;
};

// A thread's own stop, alone on its cache lines: check() writes its countdown
// at every node, and stops side by side in an array made every node of every
// thread take the line from the others (false sharing).
struct alignas(64) ThreadStop {
    StopRequest stop;
};

}  // namespace

int endgame_thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

namespace {

// Runs job(search) on the first of `threads` threads, the others helping it
// at its split points, all on the shared table.
template <class Job>
EndgameResult run_crew(EndgameTable& table, StopRequest& stop, int threads, Job job) {
    if (stop.poll()) return {};

    table.next_generation();
    table.set_shared(true);
    auto crew = std::make_unique<endgame::SplitCrew>();  // the pool is about 200 KB: not on the stack
    Finish finish;
    // One stop each: check() counts down per thread, and only this thread
    // runs the caller's hook. request() reaches a thread from anywhere.
    const auto stops = std::make_unique<ThreadStop[]>(static_cast<std::size_t>(threads));
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> team;
    team.reserve(static_cast<std::size_t>(threads));
    finish.running = threads;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            endgame::Search s{table, stops[static_cast<std::size_t>(t)].stop};
            s.crew = crew.get();
            EndgameResult r;
            if (t == 0) {
                r = job(s);
                crew->done.store(true, std::memory_order_release);
            } else {
                endgame::help(s);
            }
            nodes[static_cast<std::size_t>(t)] = s.nodes;
            const std::lock_guard<std::mutex> lock(finish.mutex);
            if (t == 0 && r.finished) {
                finish.solved = true;
                finish.result = std::move(r);
            }
            --finish.running;
            finish.changed.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(finish.mutex);
        while (finish.running > 0) {
            finish.changed.wait_for(lock, WATCH_EVERY);
            if (finish.running == 0) break;
            lock.unlock();
            const bool ended = stop.poll();
            lock.lock();
            if (ended) break;
        }
    }
    // Stopped: every thread unwinds within a poll interval of its own.
    for (int t = 0; t < threads; ++t) stops[static_cast<std::size_t>(t)].stop.request();
    for (std::thread& t : team) t.join();
    table.set_shared(false);

    if (!finish.solved || stop.stopped()) return {};
    EndgameResult r = std::move(finish.result);
    r.nodes = 0;
    for (std::uint64_t n : nodes) r.nodes += n;
    return r;
}

EndgameResult bound_of(endgame::Search& s, Bitboard own, Bitboard opp, int alpha, int beta) {
    EndgameResult r;
    r.score = endgame::search(s, own, opp, alpha, beta);
    if (s.aborted) return {};
    r.finished = true;
    r.nodes = s.nodes;
    return r;
}

}  // namespace

EndgameResult solve_endgame(Bitboard own, Bitboard opp, EndgameMode mode, bool all_moves, EndgameTable& table,
                            StopRequest& stop, int threads) {
    if (threads <= 1) return solve_endgame(own, opp, mode, all_moves, table, stop);
    return run_crew(table, stop, threads,
                    [&](endgame::Search& s) { return endgame::solve_root(s, own, opp, mode, all_moves); });
}

EndgameResult solve_endgame_window(Bitboard own, Bitboard opp, int alpha, int beta, EndgameTable& table,
                                   StopRequest& stop, int threads) {
    if (threads <= 1) {
        table.next_generation();
        endgame::Search s{table, stop};
        return bound_of(s, own, opp, alpha, beta);
    }
    return run_crew(table, stop, threads, [&](endgame::Search& s) { return bound_of(s, own, opp, alpha, beta); });
}

}  // namespace tavrin
