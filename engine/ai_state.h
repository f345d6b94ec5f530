// Process-wide AI data: the 130 Zobrist keys and the transposition table.
#pragma once

#include "transposition_table.h"
#include "zobrist.h"
