// Test fixtures for code that runs outside tools: a temporary directory per
// test, small shell scripts standing in for "nvidia-smi", "conda", "python3",
// "pip" and "which", and a guard that puts their directory on PATH (first, or
// alone) and restores PATH afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::host::test {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorn-host-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An executable "#!/bin/sh" script named `name` in `dir`.
inline fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path file = dir / name;
    write_text(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0755);
    return file;
}

// The lines of a text, without their "\n".
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Sets PATH for the guard's life: `dir` alone, or `dir` before the old PATH.
class PathGuard {
public:
    PathGuard(const fs::path& dir, bool alone) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        std::string value = dir.string();
        if (!alone && old_) value += ":" + *old_;
        ::setenv("PATH", value.c_str(), 1);
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;
    ~PathGuard() {
        if (old_) ::setenv("PATH", old_->c_str(), 1); else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

// The real interpreter the build was configured with, if any.
inline std::optional<std::string> test_python() {
#ifdef VORN_TEST_PYTHON
    if (::access(VORN_TEST_PYTHON, X_OK) == 0) return std::string(VORN_TEST_PYTHON);
#endif
    return std::nullopt;
}

}  // namespace vorn::host::test
