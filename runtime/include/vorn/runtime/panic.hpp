// Filters are user code: an exception escaping one is the "panic" of a filter
// call. These helpers run a call and turn such an exception into its text.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorn {

inline constexpr const char* kUnknownPanic = "unknown panic";

// The text an escaped exception carries: what() of a standard exception, a
// thrown string, or "unknown panic" for anything else.
std::string panic_text(std::exception_ptr e);

// A caught exception that is no C++ exception (current_exception() is empty)
// is thread cancellation: pthread_exit, which the interpreter uses on threads
// that reach for it while it shuts down, unwinds that way. It must be let
// through by rethrowing it; swallowing it aborts the process.
//
// Runs `f`; on an escaped exception answers `on_panic(text)` instead.
template <typename F, typename P>
auto catch_panic(F&& f, P&& on_panic) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        if (!e) throw;  // thread cancellation, see above
        return std::forward<P>(on_panic)(panic_text(e));
    }
}

}  // namespace vorn
