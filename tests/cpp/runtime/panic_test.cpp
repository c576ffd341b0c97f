// The guard around filter calls: exceptions become texts, thread cancellation
// passes through untouched.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "vorn/runtime/panic.hpp"

namespace vorn {
namespace {

std::string guarded_text(void (*thrower)()) {
    return catch_panic([&] { thrower(); return std::string("no panic"); },
                       [](std::string text) { return text; });
}

TEST(CatchPanicTest, TurnsEscapedExceptionsIntoTheirText) {
    EXPECT_EQ(guarded_text([] { throw std::runtime_error("boom"); }), "boom");
    EXPECT_EQ(guarded_text([] { throw std::string("a string"); }), "a string");
    EXPECT_EQ(guarded_text([] { throw "a literal"; }), "a literal");
    EXPECT_EQ(guarded_text([] { throw 42; }), "unknown panic");
    EXPECT_EQ(guarded_text([] {}), "no panic");
}

// An interpreter that shuts down stops threads reaching for it with
// pthread_exit; a guard that swallowed the unwind would abort the process.
TEST(CatchPanicTest, LetsThreadCancellationThrough) {
    std::atomic<bool> handler_ran{false};
    std::atomic<bool> returned{false};
    std::thread t([&] {
        catch_panic([] { pthread_exit(nullptr); return 0; },
                    [&](std::string) { handler_ran = true; return 1; });
        returned = true;
    });
    t.join();
    EXPECT_FALSE(handler_ran);
    EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace vorn
