#include "evaluation.h"

#include "engine/evaluation.h"
#include "rules.h"

namespace tavrin::reference {

// The square weights are the engine's SCORES; the rest is written out from
// the rule, literal by literal.
// Every floating operation below is a single IEEE double operation in a fixed
// order. Search ties are exact equalities of these values, so a fused
// multiply-add or a regrouping would change which moves are reported.
double evaluate(const Board& board, std::int32_t player) {
    std::int32_t b = 0, w = 0, pb = 0, pw = 0;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const std::int32_t v = board[row][col];
            if (v == BLACK) {
                ++b;
                pb += SCORES[row][col];
            } else if (v == WHITE) {
                ++w;
                pw += SCORES[row][col];
            }
        }
    }
    const std::int32_t mb = mobility(board, BLACK);
    const std::int32_t mw = mobility(board, WHITE);

    if (player != 0 && (player == BLACK ? mb : mw) == 0) {
        if (b > w) return static_cast<double>(b - w) + 100000.0;
        if (b < w) return static_cast<double>(b - w) - 100000.0;
        return 0.0;
    }

    const double c = (static_cast<double>(b + w) - 4.0) / 60.0;
    const double d = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
    const double w_pos = 10.0 - 9.0 * d;
    const double w_disc = (17.0 * d) * d - 2.0;
    const double w_mob = 15.0 - 13.0 * d;

    const double p = static_cast<double>(pb - pw);
    const double disc = static_cast<double>(b - w);
    const double m = static_cast<double>(mb - mw);
    const double positional_and_disc = p * w_pos + w_disc * disc;
    return positional_and_disc + m * w_mob;
}

}  // namespace tavrin::reference
