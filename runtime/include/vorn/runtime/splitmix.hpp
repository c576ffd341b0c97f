// SplitMix64 and the seeded unit draw every random sampler is built on. Each
// (seed, trial, dimension) triple owns its own one-draw generator, so a draw
// depends only on those three numbers and never on the order of earlier draws.
#pragma once

#include <cstdint>

namespace vorn::runtime {

// The SplitMix64 increment (the golden-ratio constant).
inline constexpr std::uint64_t kSplitMixGamma = 0x9e3779b97f4a7c15ULL;
// The multiplier that spreads trial indices apart in seed words.
inline constexpr std::uint64_t kTrialStride = 0x5851f42d4c957f2dULL;

// The SplitMix64 finaliser applied to one state word.
constexpr std::uint64_t splitmix_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A SplitMix64 generator: each call advances the state by the gamma and mixes it.
struct SplitMix64 {
    std::uint64_t state = 0;
    constexpr std::uint64_t next() {
        state += kSplitMixGamma;
        return splitmix_mix(state);
    }
};

// The seed word of trial `trial` and dimension position `position`.
constexpr std::uint64_t seed_word(std::uint64_t seed, std::uint64_t trial, std::uint64_t position) {
    return seed + trial * kTrialStride + position;
}

// A float in [0, 1) from a seed word: the first output of the generator seeded
// with `x` becomes the state of a second generator, whose first output supplies
// the top 53 bits.
double unit_draw(std::uint64_t x);

}  // namespace vorn::runtime
