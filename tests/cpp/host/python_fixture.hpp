// Shared set-up of the tests that start real Python children: the
// interpreter the build was configured with is put first on PATH (children
// run "python3" from there), and the test filters are cloudpickled once by
// that interpreter, keyed by name.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/hang_deadline.hpp"
#include "vorn/host/children/python_process.hpp"

namespace vorn::host::testing {

class PythonChildTest : public ::testing::Test {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;

    // The pickled bytes of a test filter (see python_fixture.cpp for the classes).
    static const std::vector<std::uint8_t>& pickled(const std::string& name);
    static ChildFilter filter(const std::string& node_id, const std::string& name, bool trainable = true);
    // Starts "python3" (found on PATH) with the given filters.
    static Result<PythonProcess> start(const std::vector<ChildFilter>& filters);

    static std::string& setup_error();
    static std::map<std::string, std::vector<std::uint8_t>>& pickles();
};

// The children of this test process that have not been reaped.
std::set<pid_t> child_pids();

// True once the process is gone from /proc (reaped, not a zombie).
bool reaped(pid_t pid);
// True while the process runs: present in /proc and not a zombie (a process
// that has ended but is not yet reaped is not alive).
bool alive(pid_t pid);

// True once `path` exists, waiting at most `within` for it: how a test
// learns that a child is inside a call (the Sleeper filter makes the file its
// text input names), instead of sleeping and hoping it is.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds within = test_support::kHangDeadline);

// The input that has the Sleeper filter make `path` once it is inside its call.
Value inside_marker(const std::filesystem::path& path);

// A directory removed with its contents at the end of the scope.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
};

}  // namespace vorn::host::testing
