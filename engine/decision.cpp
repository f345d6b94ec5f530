#include "decision.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ai_state.h"
#include "board_rules.h"
#include "evaluation.h"
#include "position_key.h"
#include "process_ai.h"
#include "search.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double INF = std::numeric_limits<double>::infinity();
// How long a search waits for a busy learnt table before it polls its stop again.
constexpr auto LOCK_WAIT_STEP = std::chrono::milliseconds(1);

// The stop of one phase of a decision (the solve, the deepening, the last
// resort at depth 1): its own deadline, and through its hook the decision's
// stop and the signals. `outer` null: only a signal ends it.
struct PhaseStop {
    StopRequest stop;
    StopRequest* outer;
    DecisionStops stops;
    bool signalled = false;

    PhaseStop(DecisionStops s, StopRequest* o, std::optional<double> seconds) : outer(o), stops(s) {
        if (seconds)
            stop.set_deadline(Clock::now() +
                              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds)));
        stop.set_hook(&hook, this);
    }
    PhaseStop(const PhaseStop&) = delete;
    PhaseStop& operator=(const PhaseStop&) = delete;

    static bool hook(void* context) {
        auto& p = *static_cast<PhaseStop*>(context);
        if (p.stops.interrupted != nullptr && p.stops.interrupted(p.stops.context)) {
            p.signalled = true;
            return true;
        }
        return p.outer != nullptr && p.outer->poll();
    }
};

// Searches on one AI state: the learnt table behind the process's mutex,
// or a short-lived one of fresh keys for a position whose learnt answer
// cannot stand (a table loaded from a damaged or foreign file can answer
// NaN, an infinity or squares off the board).
class Searcher {
public:
    explicit Searcher(bool learnt) : learnt_(learnt) {
        if (!learnt_) {
            fresh_ = std::make_unique<AiState>();
            fresh_->start_afresh();
        }
    }

    bool learnt() const { return learnt_; }

    std::optional<SearchResult> search(const Board& board, std::int32_t player, std::int32_t depth, double alpha,
                                       double beta, StopRequest& stop) {
        // Each search asks at once, as well as every few thousand nodes: a
        // deadline that passed between two short searches ends the next.
        if (stop.poll()) return std::nullopt;
        Board b = board;
        if (!learnt_) return search_position(*fresh_, b, player, depth, alpha, beta, stop);
        std::unique_lock<std::timed_mutex> lock(process_ai_mutex(), std::defer_lock);
        while (!lock.try_lock_for(LOCK_WAIT_STEP))
            if (stop.poll()) return std::nullopt;
        return search_position(process_ai(), b, player, depth, alpha, beta, stop);
    }

private:
    bool learnt_;
    std::unique_ptr<AiState> fresh_;
};

// The best line the learnt table holds from board, `first` and then each
// position's first stored move, `plies` in all; passes (-1) take a ply.
// Informative only: it ends at the first stored move that is not legal, and
// is `first` alone while another search holds the table.
std::vector<int> learnt_line(Board board, std::int32_t player, Coord first, std::int32_t plies) {
    std::vector<int> out;
    std::unique_lock<std::timed_mutex> lock(process_ai_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return {square_of(first.col, first.row)};
    AiState& ai = process_ai();
    Coord next = first;
    while (static_cast<std::int32_t>(out.size()) < plies) {
        const std::vector<Move> legal = legal_moves(board, player);
        if (legal.empty()) {
            if (legal_moves(board, opponent(player)).empty()) break;
            out.push_back(-1);
            player = opponent(player);
            continue;
        }
        if (!out.empty()) {
            const std::optional<TTEntry> entry = ai.tt.lookup(root_key(ai.zob, board, player));
            if (!entry || entry->moves.empty()) break;
            next = entry->moves.front();
        }
        const auto m = std::find_if(legal.begin(), legal.end(),
                                    [&](const Move& l) { return l.col == next.col && l.row == next.row; });
        if (m == legal.end()) break;
        apply_move(board, player, *m);
        out.push_back(square_of(m->col, m->row));
        player = opponent(player);
    }
    return out;
}

Board after(const Board& board, std::int32_t player, const Move& move) {
    Board child = board;
    apply_move(child, player, move);
    return child;
}

bool is_legal(const std::vector<Move>& legal, Coord c) {
    return std::any_of(legal.begin(), legal.end(), [&](const Move& m) { return m.col == c.col && m.row == c.row; });
}

struct Step {
    std::vector<Coord> moves;
    std::vector<Coord> listed;
    double value;
    bool learnt;
};

// One iteration at `depth`: the search's listed moves, those of them that
// truly reach its value, or, when none does, every move searched. Nothing
// when the stop ended it.
std::optional<Step> decide_at(const Board& board, std::int32_t player, std::int32_t depth, StopRequest& stop,
                              Searcher& find) {
    const std::vector<Move> legal = legal_moves(board, player);
    const std::optional<SearchResult> root = find.search(board, player, depth, -INF, INF, stop);
    if (!root) return std::nullopt;
    const double value = root->value;
    if (find.learnt() && !(std::isfinite(value) && std::all_of(root->moves.begin(), root->moves.end(),
                                                               [&](Coord c) { return is_legal(legal, c); }))) {
        Searcher fresh(false);
        return decide_at(board, player, depth, stop, fresh);
    }
    // A child searched with a narrowed window may return a bound that
    // happens to equal the best value, and the search lists its move too.
    // Searching the position after each listed move within the two doubles
    // around the value returns the value itself only when the move reaches
    // it exactly; a worse move fails outside. The child is searched as the
    // root's own tree sees it: the opponent to move, depth - 1.
    const double low = std::nextafter(value, -INF), high = std::nextafter(value, INF);
    Step step{{}, root->moves, value, find.learnt()};
    for (Coord c : root->moves) {
        const auto m =
            std::find_if(legal.begin(), legal.end(), [&](const Move& l) { return l.col == c.col && l.row == c.row; });
        if (m == legal.end()) continue;
        const std::optional<SearchResult> child =
            find.search(after(board, player, *m), opponent(player), depth - 1, low, high, stop);
        if (!child) return std::nullopt;
        if (child->value == value) step.moves.push_back(c);
    }
    if (!step.moves.empty()) return step;
    // Only when the table answered with moves of another position that
    // shares the key, or none of the listed moves held: every move is
    // searched, in the rules' order.
    std::vector<double> values;
    for (const Move& m : legal) {
        const std::optional<SearchResult> child =
            find.search(after(board, player, m), opponent(player), depth - 1, -INF, INF, stop);
        if (!child) return std::nullopt;
        values.push_back(child->value);
    }
    if (find.learnt() && !std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        Searcher fresh(false);
        return decide_at(board, player, depth, stop, fresh);
    }
    if (values.empty()) throw std::invalid_argument("the side to move has no legal move");
    const double best = player == BLACK ? *std::max_element(values.begin(), values.end())
                                        : *std::min_element(values.begin(), values.end());
    for (std::size_t i = 0; i < legal.size(); ++i)
        if (values[i] == best) step.moves.push_back({legal[i].col, legal[i].row});
    step.value = best;
    return step;
}

// One iteration at `depth` restricted to `candidates` (legal moves; the
// winning ones of a win/draw/loss solve): each candidate's child searched
// one ply less deep, as the root's own tree sees it, within a window just
// wider than the best value so far, so that a worse move fails outside it
// and an equal or better one returns its value. The moves that reach the
// best, in the candidates' order. Nothing when the stop ended it.
std::optional<Step> decide_among(const Board& board, std::int32_t player, std::int32_t depth,
                                 const std::vector<Coord>& candidates, StopRequest& stop, Searcher& find) {
    const std::vector<Move> legal = legal_moves(board, player);
    const bool black = player == BLACK;
    double best = black ? -INF : INF;
    Step step{{}, {}, best, find.learnt()};
    for (Coord c : candidates) {
        const auto m =
            std::find_if(legal.begin(), legal.end(), [&](const Move& l) { return l.col == c.col && l.row == c.row; });
        if (m == legal.end()) continue;
        const double alpha = black ? std::nextafter(best, -INF) : -INF;
        const double beta = black ? INF : std::nextafter(best, INF);
        const std::optional<SearchResult> child =
            find.search(after(board, player, *m), opponent(player), depth - 1, alpha, beta, stop);
        if (!child) return std::nullopt;
        const double v = child->value;
        if (find.learnt() && !std::isfinite(v)) {
            Searcher fresh(false);
            return decide_among(board, player, depth, candidates, stop, fresh);
        }
        if (black ? v > best : v < best) {
            best = v;
            step.moves.clear();
        }
        if (v == best) step.moves.push_back(c);
    }
    if (step.moves.empty()) throw std::invalid_argument("none of the moves to choose among is legal");
    step.value = best;
    step.listed = step.moves;
    return step;
}

std::int32_t empty_squares(const Board& board) {
    std::int32_t n = 0;
    for (const auto& row : board)
        for (std::int32_t cell : row) n += cell == EMPTY;
    return n;
}

double finished_value(int margin) {
    return margin > 0 ? margin + FINISHED_GAME_OFFSET : margin < 0 ? margin - FINISHED_GAME_OFFSET : 0.0;
}

}  // namespace

double solve_speedup(std::int32_t threads) {
    if (threads <= 1) return 1.0;
    for (std::size_t i = 1; i < SOLVE_SPEEDUP_THREADS.size(); ++i) {
        if (threads > SOLVE_SPEEDUP_THREADS[i]) continue;
        const double t0 = SOLVE_SPEEDUP_THREADS[i - 1];
        const double t1 = SOLVE_SPEEDUP_THREADS[i];
        return SOLVE_SPEEDUP[i - 1] + (SOLVE_SPEEDUP[i] - SOLVE_SPEEDUP[i - 1]) * (threads - t0) / (t1 - t0);
    }
    return SOLVE_SPEEDUP.back();
}

std::int32_t solve_limit(const DecisionLimits& limits) {
    std::int32_t limit = limits.solve_empties;
    // One thread: exactly 1.0, so its limits are those of a solver without threads.
    const double seconds = limits.seconds ? *limits.seconds * solve_speedup(limits.solve_threads) : 0.0;
    if (limit != 0 && seconds > SOLVE_SECONDS)
        limit += static_cast<std::int32_t>(std::log(seconds / SOLVE_SECONDS) / std::log(SOLVE_GROWTH));
    return std::min(limit, MAX_DEPTH);
}

std::int32_t wld_limit(const DecisionLimits& limits) {
    const std::int32_t exact = solve_limit(limits);
    if (!limits.seconds || limits.solve_empties == 0) return exact;
    const double seconds = *limits.seconds * solve_speedup(limits.solve_threads) * WLD_SAVING;
    std::int32_t limit = limits.solve_empties;
    if (seconds > SOLVE_SECONDS)
        limit += static_cast<std::int32_t>(std::log(seconds / SOLVE_SECONDS) / std::log(SOLVE_GROWTH));
    return std::max(exact, std::min(limit, MAX_DEPTH));
}

std::optional<DecisionOutcome> decide(const Board& board, std::int32_t player, const DecisionLimits& limits,
                                      double elapsed, const Solver& solve, const Observer& observe,
                                      DecisionStops stops) {
    const auto started = Clock::now();
    const auto spent = [&] { return elapsed + std::chrono::duration<double>(Clock::now() - started).count(); };
    // What is left of the budget (none: no budget).
    const auto left = [&]() -> std::optional<double> {
        if (!limits.seconds) return std::nullopt;
        return std::max(0.0, *limits.seconds - spent());
    };
    const std::vector<Move> legal = legal_moves(board, player);
    if (legal.empty()) throw std::invalid_argument("the side to move has no legal move");
    const std::int32_t empties = empty_squares(board);
    DecisionOutcome out;

    // The moves the midgame search chooses among (empty: every move), and the
    // game's result they keep, black's view, once a win/draw/loss solve found it.
    std::vector<Coord> candidates;
    std::optional<std::int32_t> known;
    const bool exactly = empties <= solve_limit(limits);
    if (exactly || empties <= wld_limit(limits)) {
        // With a budget, a solve that overruns its prediction leaves half of
        // it to the midgame search.
        const std::optional<double> budget = left();
        PhaseStop phase(stops, &stops.stop, budget ? std::optional<double>(*budget / 2) : std::nullopt);
        Bitboard black = 0, white = 0;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                if (board[r][c] == BLACK) black |= square_bit(square_of(c, r));
                if (board[r][c] == WHITE) white |= square_bit(square_of(c, r));
            }
        const EndgameMode mode = exactly ? EndgameMode::EXACT : EndgameMode::WIN_LOSS_DRAW;
        const EndgameResult r = phase.stop.poll() ? EndgameResult{}
                                : player == BLACK ? solve(black, white, mode, phase.stop)
                                                  : solve(white, black, mode, phase.stop);
        out.nodes += r.nodes;
        if (phase.signalled) return std::nullopt;
        // One thread lists its best moves in its root's order, which is the same
        // on every run. Several list them as their timing falls, so the caller's
        // seeded choice among them would differ from run to run: in square
        // order it is the same on every run and any number of threads above one.
        std::vector<int> best = r.best;
        if (limits.solve_threads > 1) std::sort(best.begin(), best.end());
        if (r.finished && !exactly) {
            // Won or drawn: the midgame search chooses among the moves that
            // keep it. Lost whatever is played: among every move, for the
            // midgame's best chance.
            known = player == BLACK ? r.score : -r.score;
            if (r.score >= 0 && best.size() < legal.size())
                for (int sq : best) candidates.push_back({sq & 7, sq >> 3});
        } else if (r.finished) {
            for (int sq : best) out.moves.push_back({sq & 7, sq >> 3});
            out.listed = out.moves;
            out.value = finished_value(player == BLACK ? r.score : -r.score);
            out.depth = empties;
            out.exact = true;
            out.seconds = spent();
            if (observe) observe({empties, out.nodes, out.value, r.pv, out.seconds, true, std::nullopt});
            return out;
        }
        // Cut short (half the budget ran out, or a stop): the midgame search takes the rest.
    }

    const std::int32_t limit = std::min(limits.depth > 0 ? limits.depth : MAX_DEPTH, std::max(1, empties));
    // With a budget, depth 1, 2, ... until it ends; a stop abandons the depth
    // in progress and the answer is the last finished depth's.
    const std::optional<double> budget = left();
    std::optional<Step> result;
    std::int32_t reached = 0;
    {
        PhaseStop phase(stops, &stops.stop, budget);
        for (std::int32_t d = budget ? 1 : limit; d <= limit; ++d) {
            Searcher learnt(true);
            std::optional<Step> step = candidates.empty()
                                           ? decide_at(board, player, d, phase.stop, learnt)
                                           : decide_among(board, player, d, candidates, phase.stop, learnt);
            out.nodes += phase.stop.checks();
            phase.stop.reset_checks();
            if (!step) {
                if (phase.signalled) return std::nullopt;
                break;
            }
            result = std::move(step);
            reached = d;
            if (observe) {
                // The line is the learnt table's; a fresh table died with its step.
                const Coord first = result->moves.front();
                std::vector<int> line = result->learnt ? learnt_line(board, player, first, d)
                                                       : std::vector<int>{square_of(first.col, first.row)};
                observe({d, out.nodes, result->value, std::move(line), spent(), false, known});
            }
        }
    }
    if (!result) {
        // Depth 1 costs next to nothing and is searched to its end, so that
        // there is always an answer; only a signal ends it.
        PhaseStop last(stops, nullptr, std::nullopt);
        Searcher learnt(true);
        result = candidates.empty() ? decide_at(board, player, 1, last.stop, learnt)
                                    : decide_among(board, player, 1, candidates, last.stop, learnt);
        out.nodes += last.stop.checks();
        if (!result) return std::nullopt;
        reached = 1;
    }
    out.moves = std::move(result->moves);
    out.listed = std::move(result->listed);
    out.value = result->value;
    out.depth = reached;
    out.seconds = spent();
    out.outcome = known;
    return out;
}

}  // namespace tavrin
