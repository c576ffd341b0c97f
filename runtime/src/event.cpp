/*
 * Converts durations to and from whole seconds plus nanoseconds, and maps an event's variant index
 * to its name.
 */
#include "vorn/runtime/event.hpp"

#include <array>

namespace vorn {

namespace {

// A name's position is its variant index, so the order must follow the variant; a name missing at
// the end would leave a null pointer that still passes the bound check in event_type_name.
constexpr std::array<const char*, kEventVariantCount> kEventNames = {
    "RunStarted",    "NodeStarted",    "NodeProgress", "NodeCacheHit",  "NodeCompleted",     "NodeFailed",
    "RunCompleted",  "RunFailed",      "TrialStarted", "TrialMetric",   "TrialPruned",       "TrialCompleted",
    "TrialFailed",   "StudyStarted",   "StudyProgress", "BestUpdated",  "ParetoUpdated",     "StudyCompleted",
    "GenerationStarted", "GenerationCompleted", "MemberExploited",
};

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

TimeSpan TimeSpan::from(std::chrono::nanoseconds d) {
    // Zero and negative durations give the default span; cast to unsigned, -1 ns would become 2^64
    // - 1.
    if (d.count() <= 0) return {};
    const auto n = static_cast<std::uint64_t>(d.count());
    return {n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec)};
}

TimeSpan TimeSpan::from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

std::uint64_t TimeSpan::as_millis() const {
    // Unsigned arithmetic wraps modulo 2^64, as the wire form requires.
    return secs * 1000U + nanos / 1'000'000U;
}

const char* event_type_name(std::size_t index) {
    return index < kEventNames.size() ? kEventNames[index] : "";
}

const char* Event::type_name() const { return event_type_name(v.index()); }

}  // namespace vorn
