/*
 * Keeps bytes in a nameless temporary file and gives them back either as a copied string or as a
 * read-only memory mapping. The recorded size is what counts as content: appending starts there
 * and moves it only once all bytes are written, and reading and mapping go no further. A view owns
 * its mapping and unmaps it when destroyed or assigned over.
 */
#include "vorn/server/spill_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vorn::server {

namespace {

VornError last_error(std::string_view doing) {
    // Read first, since building the message below could change errno.
    const std::error_code code(errno, std::generic_category());
    return VornError::other(std::string(doing) + ": " + code.message());
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // The lookup fails when, say, TMPDIR names something that is not a directory.
    return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

SpillFile::View::View(View&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SpillFile::View& SpillFile::View::operator=(View&& other) noexcept {
    // Without this check, assigning a view to itself would unmap the very bytes it keeps.
    if (this != &other) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SpillFile::View::~View() {
    if (data_) ::munmap(data_, size_);
}

Result<SpillFile> SpillFile::create() {
    const auto dir = temp_dir();
    SpillFile f;
    // The file never has a name, so the kernel frees it once its last descriptor and mapping are
    // gone, even after a crash. Child programs do not inherit it across exec.
    f.fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!f.fd_.valid()) {
        // A file system without unnamed files: a name of our own, removed
        // before anything is written to it.
        std::string name = (dir / "vorn-spill-XXXXXX").string();
        // Replaces the X's in `name` in place, so the unlink below sees the name really chosen.
        f.fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!f.fd_.valid()) return std::unexpected(last_error("cannot create a file in " + dir.string()));
        ::unlink(name.c_str());
    }
    return f;
}

Result<SpillFile> SpillFile::holding(std::string_view bytes) {
    VORN_TRY(SpillFile f, create());
    VORN_CHECK(f.append(bytes));
    return f;
}

Status SpillFile::append(std::string_view bytes) {
    // Counts ahead of size_ while writing. With 100 bytes held and 50 to add, writes of 30 and 20
    // take it to 130 and 150, and only then does size_ become 150.
    std::uint64_t at = size_;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero is an error too: trying again without progress could loop forever.
        if (n <= 0) {
            // Built before the truncation, which may overwrite errno.
            auto error = n < 0 ? last_error("cannot write to disk") : VornError::other("cannot write to disk");
            // What went in of this write is dropped: the file is what it was.
            if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
            }
            return std::unexpected(std::move(error));
        }
        at += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    size_ = at;
    return {};
}

Result<std::string> SpillFile::read_all() const {
    std::string out(static_cast<std::size_t>(size_), '\0');
    std::uint64_t at = 0;
    while (at < size_) {
        const ssize_t n = ::pread(fd_.get(), out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ends before size_, so the missing part is reported rather than
        // returned as null bytes.
        if (n <= 0) return std::unexpected(n < 0 ? last_error("cannot read back from disk")
                                                 : VornError::other("cannot read back from disk: file shorter"));
        at += static_cast<std::uint64_t>(n);
    }
    return out;
}

Result<SpillFile::View> SpillFile::map() const {
    View v;
    // mmap refuses a length of zero, so an empty file gives an empty view.
    if (size_ == 0) return v;
    // The mapping outlasts the descriptor, so a view stays readable after its SpillFile is gone.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (p == MAP_FAILED) return std::unexpected(last_error("cannot map from disk"));
    v.data_ = p;
    v.size_ = static_cast<std::size_t>(size_);
    return v;
}

// The result points into `in_memory` or into `mapped`, so the caller must keep whichever it is
// alive while using it. `mapped` is left alone when nothing was spilled.
Result<std::string_view> body_bytes(std::string_view in_memory, const std::optional<SpillFile>& spilled,
                                    SpillFile::View& mapped) {
    if (!spilled) return in_memory;
    VORN_TRY(mapped, spilled->map());
    return mapped.bytes();
}

std::string spill_failure(std::string_view what, const VornError& error) {
    return std::string(what) + ": " + error.message();
}

}  // namespace vorn::server
