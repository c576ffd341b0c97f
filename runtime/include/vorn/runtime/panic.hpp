// Filters are user code: an exception escaping one is the "panic" of a filter
// call. These helpers run a call and turn such an exception into its text.
#pragma once

#include <exception>
#include <string>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// Thread cancellation (pthread_exit, which the interpreter uses to stop a
// thread that reaches for it while it shuts down) unwinds with this type; it
// must be let through, never turned into an error: swallowing it aborts.
#define VORN_RETHROW_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define VORN_RETHROW_FORCED_UNWIND
#endif

namespace vorn {

inline constexpr const char* kUnknownPanic = "unknown panic";

// The text an escaped exception carries: what() of a standard exception, a
// thrown string, or "unknown panic" for anything else.
std::string panic_text(std::exception_ptr e);

// Runs `f`; on an escaped exception answers `on_panic(text)` instead.
template <typename F, typename P>
auto catch_panic(F&& f, P&& on_panic) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    }
    VORN_RETHROW_FORCED_UNWIND
    catch (...) {
        return std::forward<P>(on_panic)(panic_text(std::current_exception()));
    }
}

}  // namespace vorn
