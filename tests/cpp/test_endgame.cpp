// The endgame solver against plain negamax on the array board (the
// reference rules, no pruning, passes played), on seeded random endgames
// with passes, on one thread and on eight sharing the table; then finished
// games, stops and published scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/obf.h"
#include "boards.h"
#include "engine/bitboard.h"
#include "engine/endgame.h"
#include "engine/endgame_parallel.h"
#include "engine/flips.h"
#include "engine/last_flips.h"
#include "tests/reference/rules.h"

namespace tavrin {
namespace {

struct Endgame {
    Board board;
    std::int32_t player;
};

Bitboard discs_of(const Board& b, std::int32_t player) {
    const Position p = position_of(b);
    return player == BLACK ? p.black : p.white;
}

EndgameResult solve(const Endgame& e, EndgameMode mode, bool all_moves, EndgameTable& table, int threads = 1) {
    StopRequest stop;
    return solve_endgame(discs_of(e.board, e.player), discs_of(e.board, opponent(e.player)), mode, all_moves, table,
                         stop, threads);
}

int final_margin(const Board& b, std::int32_t player) {
    int own = 0, opp = 0;
    for (const auto& row : b)
        for (std::int32_t v : row) own += v == player, opp += v == opponent(player);
    const int empty = 64 - own - opp;
    return own > opp ? own - opp + empty : own < opp ? own - opp - empty : 0;
}

// The reference: every line of play to the end.
int negamax(Board& b, std::int32_t player) {
    const std::vector<reference::Move> moves = reference::legal_moves(b, player);
    if (moves.empty()) {
        if (reference::legal_moves(b, opponent(player)).empty()) return final_margin(b, player);
        return -negamax(b, opponent(player));
    }
    int best = -65;
    for (const reference::Move& m : moves) {
        reference::apply_move(b, player, m);
        best = std::max(best, -negamax(b, opponent(player)));
        reference::undo_move(b, player, m);
    }
    return best;
}

struct MoveValue {
    int square;
    int value;
    friend bool operator==(const MoveValue&, const MoveValue&) = default;
};

std::vector<MoveValue> reference_moves(Endgame e) {
    std::vector<MoveValue> out;
    for (const reference::Move& m : reference::legal_moves(e.board, e.player)) {
        reference::apply_move(e.board, e.player, m);
        out.push_back({square_of(m.col, m.row), -negamax(e.board, opponent(e.player))});
        reference::undo_move(e.board, e.player, m);
    }
    return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

std::string describe(const Endgame& e) {
    std::string s(e.player == BLACK ? "X" : "O");
    s += " to move\n";
    for (const auto& row : e.board) {
        for (std::int32_t v : row) s += v == EMPTY ? '.' : v == BLACK ? 'X' : 'O';
        s += '\n';
    }
    return s;
}

// Positions of seeded random games with min_empties to max_empties empty
// squares, half of them positions where the side to move must pass.
std::vector<Endgame> random_endgames(unsigned seed, int count, int max_empties, int min_empties = 1) {
    std::mt19937 rng(seed);
    std::vector<Endgame> moving, passing;
    while (moving.size() + passing.size() < static_cast<std::size_t>(count)) {
        Board b = testing::start_board();
        std::int32_t p = BLACK;
        const int at = min_empties + static_cast<int>(rng() % (max_empties - min_empties + 1));
        for (int empties = 60;;) {
            std::vector<reference::Move> moves = reference::legal_moves(b, p);
            if (moves.empty()) {
                if (reference::legal_moves(b, opponent(p)).empty()) break;
                if (empties <= max_empties && empties >= min_empties &&
                    passing.size() < static_cast<std::size_t>(count / 2))
                    passing.push_back({b, p});
                p = opponent(p);
                continue;
            }
            if (empties == at && moving.size() < static_cast<std::size_t>(count - count / 2)) moving.push_back({b, p});
            reference::apply_move(b, p, moves[rng() % moves.size()]);
            p = opponent(p);
            --empties;
        }
    }
    moving.insert(moving.end(), passing.begin(), passing.end());
    return moving;
}

// Plays the line from the position: every move legal, passes exactly where
// forced, and the game over at its end. Returns the final margin for the
// side to move at the start.
int play_line(Endgame e, const std::vector<int>& pv) {
    const std::int32_t root = e.player;
    for (int sq : pv) {
        const std::vector<reference::Move> moves = reference::legal_moves(e.board, e.player);
        if (sq == ENDGAME_PASS) {
            EXPECT_TRUE(moves.empty()) << describe(e);
            EXPECT_FALSE(reference::legal_moves(e.board, opponent(e.player)).empty()) << describe(e);
        } else {
            const auto m = std::find_if(moves.begin(), moves.end(),
                                        [&](const reference::Move& x) { return square_of(x.col, x.row) == sq; });
            if (m == moves.end()) {
                ADD_FAILURE() << "illegal move " << sq << " in the line\n" << describe(e);
                return 999;
            }
            reference::apply_move(e.board, e.player, *m);
        }
        e.player = opponent(e.player);
    }
    EXPECT_TRUE(reference::legal_moves(e.board, BLACK).empty() && reference::legal_moves(e.board, WHITE).empty())
        << "the line stops before the end\n"
        << describe(e);
    return final_margin(e.board, root);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
    return __has_feature(address_sanitizer);
#else
    return false;
#endif
}

// A second reference, fast enough for 12 to 14 empty squares: plain
// alpha-beta over bitboards (no table, no ordering), its flips found by
// walking each direction square by square.
Bitboard walked_flips(Bitboard own, Bitboard opp, int sq) {
    Bitboard flips = 0;
    for (int d = 0; d < 8; ++d) {
        Bitboard line = 0;
        int x = (sq & 7) + DX[d], y = (sq >> 3) + DY[d];
        for (; x >= 0 && x < 8 && y >= 0 && y < 8 && (opp & square_bit(square_of(x, y))); x += DX[d], y += DY[d])
            line |= square_bit(square_of(x, y));
        if (x >= 0 && x < 8 && y >= 0 && y < 8 && (own & square_bit(square_of(x, y)))) flips |= line;
    }
    return flips;
}

int alphabeta(Bitboard own, Bitboard opp, int alpha, int beta, bool passed = false) {
    const Bitboard empty = ~(own | opp);
    int best = -65;
    bool moved = false;
    for (int sq = 0; sq < 64; ++sq) {
        if (!(empty & square_bit(sq))) continue;
        const Bitboard f = walked_flips(own, opp, sq);
        if (!f) continue;
        moved = true;
        best = std::max(best, -alphabeta(opp & ~f, own | f | square_bit(sq), -beta, -std::max(alpha, best)));
        if (best >= beta) return best;
    }
    if (moved) return best;
    if (passed) {
        const int own_n = std::popcount(own), opp_n = std::popcount(opp);
        const int margin = own_n - opp_n, left = 64 - own_n - opp_n;
        return margin > 0 ? margin + left : margin < 0 ? margin - left : 0;
    }
    return -alphabeta(opp, own, -beta, -alpha, true);
}

std::vector<MoveValue> alphabeta_moves(const Endgame& e) {
    const Bitboard own = discs_of(e.board, e.player), opp = discs_of(e.board, opponent(e.player));
    std::vector<MoveValue> out;
    for (int sq = 0; sq < 64; ++sq) {
        if ((own | opp) & square_bit(sq)) continue;
        if (const Bitboard f = walked_flips(own, opp, sq))
            out.push_back({sq, -alphabeta(opp & ~f, own | f | square_bit(sq), -65, 65)});
    }
    return out;
}

// A solve's scores of every move, as the references give them.
std::vector<MoveValue> move_values(const std::vector<EndgameMoveScore>& moves) {
    std::vector<MoveValue> out;
    for (const EndgameMoveScore& m : moves) out.push_back({m.square, m.score});
    return out;
}

// Every answer of a solve of e checked against the reference's scores of
// its moves (score, best moves as a set, each move's score with all_moves,
// a line that is legal and reaches the score) in both modes. For a position
// whose side must pass, score is the reference's score of the position.
void expect_reference(const Endgame& e, EndgameTable& table, int threads, const std::vector<MoveValue>& ref,
                      int score) {
    for (EndgameMode mode : {EndgameMode::EXACT, EndgameMode::WIN_LOSS_DRAW}) {
        const bool wld = mode == EndgameMode::WIN_LOSS_DRAW;
        auto in_mode = [&](int v) { return wld ? sign(v) : v; };
        std::vector<MoveValue> want;
        std::vector<int> want_best;
        for (const MoveValue& m : ref) {
            want.push_back({m.square, in_mode(m.value)});
            if (in_mode(m.value) == in_mode(score)) want_best.push_back(m.square);
        }
        for (bool all_moves : {false, true}) {
            SCOPED_TRACE(describe(e) + (wld ? "win/draw/loss" : "exact") + (all_moves ? ", all moves" : ""));
            const EndgameResult r = solve(e, mode, all_moves, table, threads);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.score, in_mode(score));
            std::vector<int> best = r.best;
            std::sort(best.begin(), best.end());
            EXPECT_EQ(best, want_best);
            EXPECT_EQ(move_values(r.moves), all_moves ? want : std::vector<MoveValue>{});
            ASSERT_FALSE(r.pv.empty());
            if (!best.empty())
                EXPECT_EQ(r.pv.front(), r.best.front());
            else
                EXPECT_EQ(r.pv.front(), ENDGAME_PASS);
            const int line = play_line(e, r.pv);
            EXPECT_EQ(in_mode(line), in_mode(score));
            EXPECT_GT(r.nodes, 0u);
        }
    }
}

// Table sizes, the default and one bucket (where every store evicts and,
// with several threads, every probe waits on the one lock), by threads.
class EndgameSolver : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

INSTANTIATE_TEST_SUITE_P(TableBytesThreads, EndgameSolver,
                         ::testing::Combine(::testing::Values(ENDGAME_TABLE_DEFAULT_BYTES, std::size_t{64}),
                                            ::testing::Values(1, 8)));

TEST_P(EndgameSolver, MatchesNegamaxOnRandomEndgames) {
    const auto [bytes, threads] = GetParam();
    EndgameTable table(bytes);
    for (const Endgame& e : random_endgames(7, 40, 10)) {
        Board copy = e.board;
        const std::vector<MoveValue> ref = reference_moves(e);
        expect_reference(e, table, threads, ref, negamax(copy, e.player));
        // The alpha-beta reference of the deeper cases agrees with negamax.
        std::vector<MoveValue> sorted = ref, pruned = alphabeta_moves(e);
        auto by_square = [](const MoveValue& a, const MoveValue& b) { return a.square < b.square; };
        std::sort(sorted.begin(), sorted.end(), by_square);
        EXPECT_EQ(pruned, sorted) << describe(e);
    }
}

// Deep enough that the threads meet in the table, on both table sizes.
TEST(Endgame, MatchesAlphaBetaWhereThreadsShareWork) {
    if (sanitized()) GTEST_SKIP() << "minutes under the sanitizers";
    const std::vector<Endgame> positions = random_endgames(13, 8, 14, 12);
    std::vector<std::vector<MoveValue>> ref;
    std::vector<int> score;
    for (const Endgame& e : positions) {
        ref.push_back(alphabeta_moves(e));
        score.push_back(alphabeta(discs_of(e.board, e.player), discs_of(e.board, opponent(e.player)), -65, 65));
    }
    for (std::size_t bytes : {ENDGAME_TABLE_DEFAULT_BYTES, std::size_t{64}})
        for (int threads : {1, 8}) {
            EndgameTable table(bytes);
            for (std::size_t i = 0; i < positions.size(); ++i) {
                expect_reference(positions[i], table, threads, ref[i], score[i]);
                EXPECT_FALSE(table.shared());
            }
        }
}

// Deep enough for split points (from 14 empty squares at a node), so for
// cuts there while helpers search below, split points under split points,
// passes inside them, and one-bucket tables where every thread's store
// evicts another's: every answer of 3 and 8 threads, two solves each (the
// threads' timing differs every time), is the one-thread solve's, which the
// tests above check against the references.
TEST(Endgame, SplitPointsGiveTheOneThreadAnswers) {
    if (sanitized()) GTEST_SKIP() << "minutes under the sanitizers";
    for (const Endgame& e : random_endgames(21, 4, 17, 15)) {
        EndgameTable alone;
        const EndgameResult want = solve(e, EndgameMode::EXACT, true, alone);
        ASSERT_TRUE(want.finished);
        const std::vector<MoveValue> ref = move_values(want.moves);
        for (std::size_t bytes : {ENDGAME_TABLE_DEFAULT_BYTES, std::size_t{64}})
            for (int threads : {3, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(bytes) + " bytes");
                EndgameTable table(bytes);
                for (int run = 0; run < 2; ++run) {
                    table.clear();
                    expect_reference(e, table, threads, ref, want.score);
                }
            }
    }
}

// Far enough from the end that a split at an expected cut node waits for a
// second move (from 18 empty squares at the node), and that the root's
// passes ask both kinds of question there: the one-thread answers again.
TEST(Endgame, SplitsThatWaitForASecondMoveGiveTheOneThreadAnswers) {
    if (sanitized()) GTEST_SKIP() << "minutes under the sanitizers";
    for (const Endgame& e : random_endgames(23, 2, 21, 20)) {
        EndgameTable alone;
        const EndgameResult want = solve(e, EndgameMode::EXACT, true, alone);
        ASSERT_TRUE(want.finished);
        const std::vector<MoveValue> ref = move_values(want.moves);
        for (int threads : {3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EndgameTable table;
            expect_reference(e, table, threads, ref, want.score);
        }
    }
}

TEST(Endgame, LastFlipCountIsWhatTheMoveTurns) {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; ++i) {
        const int sq = static_cast<int>(rng() % 64);
        const Bitboard own = rng() & ~square_bit(sq);
        const Bitboard opp = ~own & ~square_bit(sq);
        ASSERT_EQ(last_flip_count(own, sq), std::popcount(collect_flips(own, opp, sq))) << own << " " << sq;
        ASSERT_EQ(last_flip_count(opp, sq), std::popcount(collect_flips(opp, own, sq))) << own << " " << sq;
    }
}

TEST(Endgame, FinishedGamesScoreTheBoardWithNoMovesAndNoLine) {
    struct Case {
        std::string name;
        Bitboard own, opp;
        int score;
    };
    const Bitboard half = 0x00000000FFFFFFFFull;
    const Case cases[] = {
        {"full board, 40 to 24", 0x000000FFFFFFFFFFull, 0xFFFFFF0000000000ull, 16},
        {"full board, even", half, ~half, 0},
        {"only own discs", 0x0000001818000000ull, 0, 64},
        {"only the opponent's", 0, 0x0000001818000000ull, -64},
        {"blocked, 2 to 1, 61 empty squares", 0x81, 0x8000000000000000ull, 62},
        {"empty board", 0, 0, 0},
    };
    EndgameTable table(1 << 20);
    for (const Case& c : cases) {
        for (EndgameMode mode : {EndgameMode::EXACT, EndgameMode::WIN_LOSS_DRAW}) {
            SCOPED_TRACE(c.name);
            StopRequest stop;
            const EndgameResult r = solve_endgame(c.own, c.opp, mode, true, table, stop);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.score, mode == EndgameMode::EXACT ? c.score : sign(c.score));
            EXPECT_TRUE(r.best.empty());
            EXPECT_TRUE(r.moves.empty());
            EXPECT_TRUE(r.pv.empty());
        }
    }
}

// Standard problems (the FFO suite) with their published best moves.
const char* const PUBLISHED[] = {
    // #40, 20 empty squares
    "O--OOOOX-OOOOOOXOOXXOOOXOOXOOOXXOOOOOOXX---OOOOX----O--X-------- X; A2:+38; C7:+36; D8:+34;",
    // #41, 22: a draw
    "-OOOOO----OOOOX--OOOOOO-XXXXXOO--XXOOX--OOXOXX----OXXO---OOO--O- X; H4:+0; H3:-2; F8:-2; G5:-4;",
    // #43, 23: two best moves
    "--XXXXX---XXXX---OOOXX---OOXXXX--OOXXXO-OOOOXOO----XOX----XXXXX- O; G3:-12; C7:-12; H4:-22; G7:-28;",
};

class PublishedProblems : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, PublishedProblems, ::testing::Values(1, 8));

TEST_P(PublishedProblems, ScoreAndEveryBestMove) {
    if (sanitized()) GTEST_SKIP() << "seconds in a release build, minutes under the sanitizers";
    const int threads = GetParam();
    EndgameTable table;
    for (const char* line : PUBLISHED) {
        SCOPED_TRACE(line);
        bench::ObfProblem p;
        ASSERT_TRUE(bench::parse_obf(line, p));
        std::vector<int> want;
        for (const bench::ObfMove& m : p.moves)
            if (m.score == p.moves.front().score) want.push_back(m.square);
        std::sort(want.begin(), want.end());
        StopRequest stop;
        const EndgameResult r = solve_endgame(p.own, p.opp, EndgameMode::EXACT, false, table, stop, threads);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.score, p.moves.front().score);
        std::vector<int> best = r.best;
        std::sort(best.begin(), best.end());
        EXPECT_EQ(best, want);
        // Solved again on the filled table, the answer must not change.
        const EndgameResult again =
            solve_endgame(p.own, p.opp, EndgameMode::WIN_LOSS_DRAW, false, table, stop, threads);
        ASSERT_TRUE(again.finished);
        EXPECT_EQ(again.score, sign(r.score));
    }
}

// A hook that ends the search at its n-th poll, so stops fall on exact
// node counts.
struct PollCount {
    int left;
    static bool hook(void* self) { return --static_cast<PollCount*>(self)->left < 0; }
};

TEST(Endgame, StoppedSolvesLeaveTheTableTrue) {
    // Positions of 14 to 16 empty squares: some tens of polls each.
    const std::vector<Endgame> positions = random_endgames(11, 6, 16, 14);
    int stopped = 0;
    for (const Endgame& e : positions) {
        EndgameTable fresh(1 << 20);
        const EndgameResult want = solve(e, EndgameMode::EXACT, true, fresh);
        ASSERT_TRUE(want.finished);
        // Most nodes lie in the last few empty squares, which do not poll: a
        // stop at 1 / 20 of the nodes' polls falls well inside the solve.
        const int full = static_cast<int>(want.nodes / StopRequest::POLL_INTERVAL);
        for (int polls : {0, full / 200, full / 50, full / 20}) {
            EndgameTable table(1 << 20);
            SCOPED_TRACE(describe(e) + "stopped at poll " + std::to_string(polls));
            StopRequest stop;
            PollCount count{polls};
            stop.set_hook(&PollCount::hook, &count);
            const EndgameResult cut = solve_endgame(discs_of(e.board, e.player), discs_of(e.board, opponent(e.player)),
                                                    EndgameMode::EXACT, true, table, stop);
            if (cut.finished) {
                EXPECT_GE(count.left, 0);
            } else {
                ++stopped;
                EXPECT_TRUE(cut.best.empty() && cut.pv.empty() && cut.moves.empty());
            }
            const EndgameResult r = solve(e, EndgameMode::EXACT, true, table);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.score, want.score);
            std::vector<int> best = r.best, want_best = want.best;
            std::sort(best.begin(), best.end());
            std::sort(want_best.begin(), want_best.end());
            EXPECT_EQ(best, want_best);
            ASSERT_EQ(r.moves.size(), want.moves.size());
            for (std::size_t i = 0; i < r.moves.size(); ++i) EXPECT_EQ(r.moves[i].score, want.moves[i].score);
        }
    }
    EXPECT_GT(stopped, static_cast<int>(3 * positions.size()));
}

// Stops of a parallel solve, each at a few points in it: the watcher polls
// the hook once a millisecond, so a hook ending at its n-th poll stops the
// solve about n milliseconds in. The table must stay true for a solve on
// one thread afterwards, and unshared.
TEST(Endgame, StoppedParallelSolvesLeaveTheTableTrue) {
    const std::vector<Endgame> positions = random_endgames(17, 4, 18, 16);
    int stopped = 0;
    for (const Endgame& e : positions) {
        EndgameTable fresh;
        const EndgameResult want = solve(e, EndgameMode::EXACT, true, fresh);
        ASSERT_TRUE(want.finished);
        for (int polls : {0, 1, 3, 10, 30}) {
            EndgameTable table(1 << 20);
            SCOPED_TRACE(describe(e) + "stopped at poll " + std::to_string(polls));
            StopRequest stop;
            PollCount count{polls};
            stop.set_hook(&PollCount::hook, &count);
            const EndgameResult cut = solve_endgame(discs_of(e.board, e.player), discs_of(e.board, opponent(e.player)),
                                                    EndgameMode::EXACT, true, table, stop, 8);
            EXPECT_FALSE(table.shared());
            if (!cut.finished) {
                ++stopped;
                EXPECT_EQ(stop.cause(), StopCause::INTERRUPTED);
                EXPECT_TRUE(cut.best.empty() && cut.pv.empty() && cut.moves.empty());
            }
            const EndgameResult r = solve(e, EndgameMode::EXACT, true, table);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.score, want.score);
            std::vector<int> best = r.best, want_best = want.best;
            std::sort(best.begin(), best.end());
            std::sort(want_best.begin(), want_best.end());
            EXPECT_EQ(best, want_best);
            ASSERT_EQ(r.moves.size(), want.moves.size());
            for (std::size_t i = 0; i < r.moves.size(); ++i) EXPECT_EQ(r.moves[i].score, want.moves[i].score);
        }
    }
    EXPECT_GE(stopped, static_cast<int>(positions.size()));
}

// From the start of the game no solve ends on its own: a request from
// another thread, or the deadline, must end every thread of it, and what a
// stopped search reached is no result, for a whole solve as for a window's
// bound. The bound is generous for a loaded machine; bench_engine
// endgame-stop measures it.
TEST(Endgame, RequestOrDeadlineEndsALongSolveOnEveryThread) {
    const Board b = testing::start_board();
    for (int threads : {1, 8}) {
        for (bool window : {false, true})
            for (bool deadline : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + (window ? " threads, window" : " threads, solve") +
                             (deadline ? ", deadline" : ", request"));
                EndgameTable table(1 << 20);
                StopRequest stop;
                if (deadline) stop.set_deadline(StopRequest::Clock::now() + std::chrono::milliseconds(50));
                std::atomic<bool> started{false};
                std::thread requester([&] {
                    while (!started.load()) std::this_thread::yield();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (!deadline) stop.request();
                });
                started.store(true);
                const auto t0 = StopRequest::Clock::now();
                const Bitboard own = discs_of(b, BLACK), opp = discs_of(b, WHITE);
                const EndgameResult r = window
                                            ? solve_endgame_window(own, opp, -1, 1, table, stop, threads)
                                            : solve_endgame(own, opp, EndgameMode::EXACT, false, table, stop, threads);
                const auto took = StopRequest::Clock::now() - t0;
                requester.join();
                EXPECT_FALSE(r.finished);
                EXPECT_EQ(stop.cause(), deadline ? StopCause::DEADLINE : StopCause::REQUESTED);
                EXPECT_LT(took, std::chrono::seconds(5));
            }
    }
}

}  // namespace
}  // namespace tavrin
