#include "vorn/server/memory_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorn::server {

void bound_kept_memory() {
#if defined(__GLIBC__)
    // Setting either bound also stops glibc from raising them itself.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kFromSystemBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTopBytes));
    mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

bool release_free_memory() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    // Counting the free blocks costs a walk of the arenas' bins; trimming
    // costs a system call a run of free pages, so it is saved for when there
    // is something worth giving back.
    const struct mallinfo2 held = mallinfo2();
    if (held.fordblks < kReleaseAboveBytes) return false;
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

}  // namespace vorn::server
