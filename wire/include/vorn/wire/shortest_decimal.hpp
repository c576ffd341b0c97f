// The shortest decimal form of a double: the fewest significant digits that
// read back to exactly the same double, the one nearest the exact value when
// several of that length do (what std::to_chars gives), computed directly
// from the bits with one table of powers of ten (the Schubfach method of
// Raffaello Giulietti), because formatting floats dominates the writing of
// tensors as JSON text and std::to_chars alone costs more than a peer's whole
// encoder. The tests hold it to std::to_chars.
#pragma once

#include <cstdint>

namespace vorn::wire {

// value == digits * 10^exponent; digits has no trailing zero (1 <= digits < 10^17).
struct ShortestDecimal {
    std::uint64_t digits = 0;
    std::int32_t exponent = 0;
};

// `v` must be finite and greater than zero.
ShortestDecimal shortest_decimal(double v);

}  // namespace vorn::wire
