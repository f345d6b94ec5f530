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

// What the threads of one solve share besides the table.
struct Crew {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool solved = false;
    EndgameResult result;
    endgame::BusySet busy;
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

// Runs job(search) on `threads` threads, each with its own search on the
// shared table; the first finished result wins and ends the others.
template <class Job>
EndgameResult run_crew(EndgameTable& table, StopRequest& stop, int threads, Job job) {
    if (stop.poll()) return {};

    table.next_generation();
    table.set_shared(true);
    auto crew = std::make_unique<Crew>();  // the busy set is 128 KB: not on the stack
    // One stop each: check() counts down per thread, and only this thread
    // runs the caller's hook. request() reaches a thread from anywhere.
    const auto stops = std::make_unique<ThreadStop[]>(static_cast<std::size_t>(threads));
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> team;
    team.reserve(static_cast<std::size_t>(threads));
    crew->running = threads;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            endgame::Search s{table, stops[static_cast<std::size_t>(t)].stop};
            s.busy = &crew->busy;
            EndgameResult r = job(s);
            nodes[static_cast<std::size_t>(t)] = s.nodes;
            const std::lock_guard<std::mutex> lock(crew->mutex);
            if (r.finished && !crew->solved) {
                crew->solved = true;
                crew->result = std::move(r);
            }
            --crew->running;
            crew->changed.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(crew->mutex);
        while (!crew->solved && crew->running > 0) {
            crew->changed.wait_for(lock, WATCH_EVERY);
            if (crew->solved) break;
            lock.unlock();
            const bool ended = stop.poll();
            lock.lock();
            if (ended) break;
        }
    }
    // Solved or stopped: the others' work is of no more use.
    for (int t = 0; t < threads; ++t) stops[static_cast<std::size_t>(t)].stop.request();
    for (std::thread& t : team) t.join();
    table.set_shared(false);

    if (!crew->solved || stop.stopped()) return {};
    EndgameResult r = std::move(crew->result);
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
