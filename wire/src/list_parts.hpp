// Long number lists are written and read in a few parts at once, each on a
// thread of its own: the floats of a large tensor are nearly all of its text,
// and formatting or parsing them one by one is what a remote forward of a
// million values waits for, several times over. The parts are independent
// slices (of the values, or of the text between commas) joined in order, so
// the outcome is exactly what one pass gives.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>

namespace vorn::wire::detail {

// At most this many parts. The machine is shared with the filters' own
// processes and with other requests; four already take most of the gain.
inline constexpr std::size_t kMaxListParts = 4;

// The number of parts for `amount` of work (values or bytes) when a part
// should hold at least `per_part` of it: one for anything short, where a
// thread would cost more than it saves.
inline std::size_t list_parts(std::size_t amount, std::size_t per_part) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(amount / per_part, 1, std::min(kMaxListParts, cores));
}

// Runs part(i) for every i < parts (at most kMaxListParts), part 0 on the
// calling thread and the others on threads of their own, and returns when
// all are done. A thread the system refuses to start runs its part here
// instead. `part` must not throw.
template <typename F>
void run_list_parts(std::size_t parts, const F& part) {
    std::array<std::thread, kMaxListParts> threads;
    for (std::size_t i = 1; i < parts; ++i) {
        try {
            threads[i] = std::thread([&part, i] { part(i); });
        } catch (...) {
            part(i);
        }
    }
    part(0);
    for (std::size_t i = 1; i < parts; ++i)
        if (threads[i].joinable()) threads[i].join();
}

}  // namespace vorn::wire::detail
