"""A short game of the engine against itself, printed move by move."""

import _tavrin

START = [[0] * 8 for _ in range(8)]
START[3][3] = START[4][4] = 2
START[3][4] = START[4][3] = 1


def show(board):
    glyph = {0: ".", 1: "X", 2: "O"}
    print("  a b c d e f g h")
    for r, row in enumerate(board):
        print(r + 1, " ".join(glyph.get(v, "?") for v in row))


def main(depth=3, plies=12):
    inf = float("inf")
    board = [row[:] for row in START]
    player = 1
    for _ in range(plies):
        result = _tavrin.minimax_moves(board, player, depth, -inf, inf)
        if not result["moves"]:
            break
        col, row = result["moves"][0]
        print(f"{'XO'[player - 1]} plays {'abcdefgh'[col]}{row + 1}  value {result['val']!r}")
        board[row][col] = player
        for dc in (-1, 0, 1):
            for dr in (-1, 0, 1):
                run, c, r = [], col + dc, row + dr
                while (dc or dr) and 0 <= c < 8 and 0 <= r < 8 and board[r][c] == 3 - player:
                    run.append((c, r))
                    c, r = c + dc, r + dr
                if run and 0 <= c < 8 and 0 <= r < 8 and board[r][c] == player:
                    for fc, fr in run:
                        board[fr][fc] = player
        show(board)
        player = 3 - player


if __name__ == "__main__":
    main()
