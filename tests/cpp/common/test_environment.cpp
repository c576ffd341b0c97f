// The worker runs inside the Python interpreter, which ignores SIGPIPE: a
// write to a child that died fails with EPIPE instead of killing the process.
// The host and worker tests run the same way.
#include <gtest/gtest.h>

#include <csignal>

namespace {

class IgnoreSigpipe : public ::testing::Environment {
public:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

[[maybe_unused]] ::testing::Environment* const ignore_sigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
