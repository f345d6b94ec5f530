// The bound flag of a stored value: one ASCII letter, the same byte in the
// table, in the AI data file and in every test.
#pragma once

#include <cstdint>

namespace tavrin {

constexpr std::uint8_t FLAG_EXACT = 'E';  // the value lay strictly inside the storing call's window
constexpr std::uint8_t FLAG_LOWER = 'L';  // it reached beta: the true value is at least this
constexpr std::uint8_t FLAG_UPPER = 'U';  // it did not rise above alpha: the true value is at most this

}  // namespace tavrin
