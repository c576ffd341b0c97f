// SpillFile: the bytes of a message or an upload set aside on disk while they
// wait for room in the worker's memory budget, or while they arrive when the
// budget cannot take them. The file has no name (O_TMPFILE in the system's temporary
// directory, or a name removed at once): nobody else can open it, and it goes
// with its descriptor, however the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/core/unique_fd.hpp"

namespace vorn::server {

class SpillFile {
public:
    // A read-only mapping of the whole file: its pages are the system's file
    // cache, which the system can write out, not the worker's own memory.
    class View {
    public:
        View() = default;
        View(View&& other) noexcept;
        View& operator=(View&& other) noexcept;
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View();
        std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

    private:
        friend class SpillFile;
        void* data_ = nullptr;
        std::size_t size_ = 0;
    };

    SpillFile() = default;
    static Result<SpillFile> create();
    // A new file holding `bytes`.
    static Result<SpillFile> holding(std::string_view bytes);

    // Writes all of `bytes` at the end; the error names the cause (a full
    // disk, say). A failed write leaves the size as it was.
    Status append(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // The whole file read back.
    Result<std::string> read_all() const;
    Result<View> map() const;

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// The bytes of a body kept in memory (`in_memory`) unless `spilled` holds
// them; a spilled body is mapped into `mapped`, which must outlive the
// bytes answered.
Result<std::string_view> body_bytes(std::string_view in_memory, const std::optional<SpillFile>& spilled,
                                    SpillFile::View& mapped);

// The text of a spill that failed: "{what}: {cause}".
std::string spill_failure(std::string_view what, const VornError& error);

}  // namespace vorn::server
