"""Writes positions.txt: the benchmark's fixed positions.

Twenty games of seeded random play from the start position; game i stops at
ply 3 * i + 2, so the positions spread from the opening to the last moves.
Each line is 64 cells in row-major order ('.' empty, 'X' black, 'O' white),
then the side to move (1 black, 2 white), which always has a legal move.
Run it again only to change the suite; the signatures change with it.
"""

import random
import sys

DIRS = [(1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)]


def flips(board, player, col, row):
    out = []
    for dx, dy in DIRS:
        run = []
        x, y = col + dx, row + dy
        while 0 <= x < 8 and 0 <= y < 8 and board[y][x] not in (0, player):
            run.append((x, y))
            x, y = x + dx, y + dy
        if run and 0 <= x < 8 and 0 <= y < 8 and board[y][x] == player:
            out += run
    return out


def moves(board, player):
    return [(c, r, f) for r in range(8) for c in range(8) if board[r][c] == 0 and (f := flips(board, player, c, r))]


def position_at(rng, ply):
    board = [[0] * 8 for _ in range(8)]
    board[3][3] = board[4][4] = 2
    board[3][4] = board[4][3] = 1
    player = 1
    played = 0
    while True:
        legal = moves(board, player)
        if not legal:
            if not moves(board, 3 - player):
                return None
            player = 3 - player
            continue
        if played == ply:
            return board, player
        c, r, f = rng.choice(legal)
        for x, y in f + [(c, r)]:
            board[y][x] = player
        player = 3 - player
        played += 1


def main(path):
    rng = random.Random(20261216)
    lines = []
    for i in range(20):
        found = None
        while found is None:
            found = position_at(rng, 3 * i + 2)
        board, player = found
        cells = "".join(".XO"[v] for row in board for v in row)
        lines.append(f"{cells} {player}\n")
    with open(path, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "positions.txt")
