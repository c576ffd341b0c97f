#include "vorn/store/disk_space.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/store/file_io.hpp"

namespace vorn::store {

Result<DiskSpace> disk_space_of(int dir_fd) {
    struct statvfs fs {};
    if (::fstatvfs(dir_fd, &fs) != 0) return std::unexpected(VornError::other(os_error_text(errno)));
    // Block counts are in units of the fragment size (f_frsize); some file
    // systems leave it 0 and mean the block size.
    const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(fs.f_blocks) * unit, static_cast<std::uint64_t>(fs.f_bavail) * unit,
                     unit == 0 ? 1 : unit};
}

DiskProbe simulated_disk(std::uint64_t size) {
    return [size](int dir_fd) -> Result<DiskSpace> {
        const int listing_fd = ::dup(dir_fd);
        DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
        if (!listing) {
            const int err = errno;
            if (listing_fd >= 0) ::close(listing_fd);
            return std::unexpected(VornError::other(os_error_text(err)));
        }
        // The directory's offset is shared with `dir_fd`: start from its top.
        ::rewinddir(listing);
        std::uint64_t used = 0;
        while (const dirent* entry = ::readdir(listing)) {
            struct stat st {};
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                used += static_cast<std::uint64_t>(st.st_size);
        }
        ::closedir(listing);
        return DiskSpace{size, used < size ? size - used : 0, 1};
    };
}

}  // namespace vorn::store
