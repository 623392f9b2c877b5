#pragma once

// Seeded mutations of valid inputs, for showing that decoders answer malformed input with their typed
// errors. Deterministic for a given seed, so a failure can be replayed.

#include <cstdint>
#include <string>
#include <vector>

namespace quandrel::testing {

// `count` mutants of `valid`: bit flips, byte changes, insertions, deletions, truncations, duplicated and
// swapped spans, and splices with interesting bytes ("\0", "\xff", "%", "\"", "{", "}", "/", "..").
std::vector<std::string> mutations(const std::string& valid, std::uint64_t seed, int count);

} // namespace quandrel::testing
