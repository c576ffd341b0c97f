// Set-up of the worker tests that run real Python children: the interpreter
// the build was configured with is put first on PATH (the worker starts
// "python3" from there), and the test filters are cloudpickled once by it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/log_capture.hpp"
#include "vorn/protocol/serialized_filter.hpp"

namespace vorn::server::testing {

class PythonWorkerTest : public ::testing::Test {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;

    // The pickled bytes of a test filter (python_support.cpp holds the classes)
    // or of a test object (`scale3`: a Scale filter multiplying by 3;
    // `counted3`: a fitted model of CountedFit's that multiplies by 3).
    static const std::vector<std::uint8_t>& pickled(const std::string& name);
    static SerializedFilter filter(const std::string& node_id, const std::string& name, bool trainable = false);
    // The configured interpreter's path.
    static std::filesystem::path python();
};

// Sets PATH for the life of the object, then puts the old value back.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::optional<std::string> old_;
};

// The worker's log messages while the object lives ("level: message" each
// from lines()), and a wait for the one a test checks.
using LogCapture = host::test::LogCapture;

// Writes an executable script.
void write_script(const std::filesystem::path& path, const std::string& text);

}  // namespace vorn::server::testing
