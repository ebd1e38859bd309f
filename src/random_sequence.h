// A test hook of the process-wide generator (random.cpp), kept out of
// random.h, which most of the program includes.
#ifndef TARNVALE_RANDOM_SEQUENCE_H
#define TARNVALE_RANDOM_SEQUENCE_H

#include <cstdint>
#include <optional>

namespace random_detail {
// For tests that compare two runs of code drawing randomness: while set,
// every FastRng that keys itself (and so RandomBelow, RandomIntBelow and the
// shuffles of fresh generators) takes its key from one sequence started at
// `seed` instead of the pool, so two runs begun with the same seed draw the
// same values in the same order. nullopt returns to the pool. Thread-safe.
// Not for use by the node.
void SetReseedSequenceForTests(std::optional<uint64_t> seed);
}  // namespace random_detail

#endif  // TARNVALE_RANDOM_SEQUENCE_H
