// A tmpfs of a given size, mounted for a test's life where the process may
// mount one (root, or CAP_SYS_ADMIN); `reason` says why not otherwise.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vorn/store/file_io.hpp"

namespace vorn::server::test {

// Creates the mount point and tries the mount, keeping a failure as text instead of raising it. A
// test therefore runs MOUNT_OR_SKIP before using path(), which without the mount is a plain
// directory with no size limit.
class SmallFileSystem {
public:
    SmallFileSystem(const std::filesystem::path& at, std::uint64_t bytes) : path_(at) {
        std::filesystem::create_directories(path_);
        // For 4U << 20 bytes this gives "size=4194304,mode=0700".
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            reason_ = store::os_error_text(errno);
        }
    }
    ~SmallFileSystem() {
        // MNT_DETACH lets the unmount go through even while a file below is still open.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string reason_;
};

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself, not in
// a helper.
#define MOUNT_OR_SKIP(small)                                                                                \
    if (!(small).mounted())                                                                                 \
    GTEST_SKIP() << "cannot mount a tmpfs here (" << (small).reason()                                       \
                 << "): this case needs root or CAP_SYS_ADMIN"

}  // namespace vorn::server::test
