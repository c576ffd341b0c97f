// DiskSpace: what a file system holds and has free, as a store that must
// not fill it measures it before each write. One fstatvfs call on the store's
// open directory: cheap enough for every write.
#pragma once

#include <cstdint>
#include <functional>

#include "vorn/core/error.hpp"

namespace vorn::store {

struct DiskSpace {
    // The file system's size and what of it an ordinary user may still
    // write (the blocks kept for the superuser are not counted free).
    std::uint64_t size = 0;
    std::uint64_t free = 0;
    // The unit files take their room in: a file of n bytes takes n rounded
    // up to it.
    std::uint64_t block = 1;

    // What a file of `bytes` bytes takes of the file system.
    std::uint64_t room_for(std::uint64_t bytes) const {
        const std::uint64_t b = block == 0 ? 1 : block;
        return (bytes + b - 1) / b * b;
    }
};

// The file system that holds the open directory `dir_fd`. Errors
// (VornError::Other): the operating system's text.
Result<DiskSpace> disk_space_of(int dir_fd);

// How a store measures its file system: disk_space_of, or a stand-in.
using DiskProbe = std::function<Result<DiskSpace>(int dir_fd)>;

// A stand-in file system of `size` bytes that holds nothing but the regular
// files directly in the directory measured: free is `size` less their
// lengths. Tests and benchmarks bound a store with it on a disk far larger
// than what they write, so that the bound is reached by their own files
// alone, whatever else the machine writes meanwhile.
DiskProbe simulated_disk(std::uint64_t size);

}  // namespace vorn::store
