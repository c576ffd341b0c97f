// UploadTable: the writes into the worker's local store (uploads and large
// plan outputs), their bound on the disk and their expiry, behind one mutex.
// Whatever the store holds expires one hour after it was last written, judged
// by the file's time, so files left by an earlier process under the same
// worker id go too. A write (which refreshes the file's time) and a whole
// expiry check happen under the mutex, so a value written again is never
// deleted by the expiry of its earlier copy. Every write is a new file, whose
// time is the write's.
//
// The store never fills its file system: a write leaves at least a tenth of
// it free. A write that would not is made room for by removing the least
// recently stored values that nothing holds (see hold()); when that would not
// be enough, or the file system itself refuses the write as full, the write
// is refused with a reason that names the space (StoreFailure::no_room),
// nothing is removed for it and nothing of it is left on the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"
#include "vorn/store/disk_space.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {

inline constexpr std::chrono::seconds kUploadMaxAge{3600};
inline constexpr std::chrono::seconds kUploadCheckInterval{300};

// The store's writes leave at least 1/kStoreKeepsFree of its file system free.
inline constexpr std::uint64_t kStoreKeepsFree = 10;

// How long an output stored by reference is kept from eviction for its
// client's download, at most (see UploadTable::store_output).
inline constexpr std::chrono::minutes kOutputHoldLimit{5};

// Why a value was not stored.
struct StoreFailure {
    // The disk had no room for it (the text then names the space), as
    // opposed to any other failure of the store.
    bool no_room = false;
    VornError error;
};

template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

class UploadTable {
public:
    using Clock = std::chrono::steady_clock;

    UploadTable();
    UploadTable(const UploadTable&) = delete;
    UploadTable& operator=(const UploadTable&) = delete;

    // A running plan's hold on a stored value: the value is neither evicted
    // nor expired while a hold on it lives. Empty (holding nothing) when
    // default-made or moved from.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        bool holds() const { return table_ != nullptr; }

    private:
        friend class UploadTable;
        Hold(UploadTable* table, std::string name) : table_(table), name_(std::move(name)) {}
        void release();
        UploadTable* table_ = nullptr;
        std::string name_;
    };

    // Writes `text`, the stored form of `value`, under `key`, a key that
    // names its content (a file already under it is only given the current
    // time); the store keeps `value` for a plan that reads it back soon.
    // Either way the file's time is now.
    StoreResult<DataRef> store(const LocalDataStore& store, const CacheKey& key, std::string text, Value value);
    // The same for a plan's large output, which nobody is about to read back
    // here: its client fetches it from "/download" right after the plan's
    // answer. Until that download has read it (downloaded()), or for
    // kOutputHoldLimit at most, it is held: a plan's result that exists only
    // in this file is not deleted to make room for an upload, which is
    // refused with a reason its client can act on instead.
    StoreResult<DataRef> store_output(const LocalDataStore& store, const CacheKey& key, std::string_view text);

    // Holds the value `ref` names when it is one of `store`'s own files (a
    // local path in its directory, or a cached key); otherwise holds nothing.
    Hold hold(const LocalDataStore& store, const DataRef& ref);
    // A download has read the value `ref` names: an output held for its
    // download is held no longer.
    void downloaded(const LocalDataStore& store, const DataRef& ref);

    // Deletes every file of the store last written strictly before now -
    // max_age, unless a plan holds it; returns how many were deleted. Links and
    // directories are left alone; a failed removal is ignored (the next
    // check tries again). A directory the store refuses
    // (LocalDataStore::open_dir) is not looked into: the check is skipped
    // with a warning.
    std::size_t expire(const LocalDataStore& store, std::chrono::system_clock::duration max_age = kUploadMaxAge);

    // Measures the store's file system with `probe` instead of the file
    // system itself (tests and benchmarks: store::simulated_disk), and
    // reads the time of output holds from `clock` (empty: Clock).
    void set_disk_probe(store::DiskProbe probe);
    void set_clock(std::function<Clock::time_point()> clock);

private:
    StoreResult<DataRef> write(const LocalDataStore& store, const CacheKey& key, std::string text,
                               std::optional<Value> value);
    // Removes the least recently stored values nothing holds until a file of
    // `bytes` fits within the bound; the refusal when it still does not. A
    // file that would not fit with all of them gone is refused at once,
    // with nothing removed.
    Status make_room(int dir_fd, std::uint64_t bytes);
    bool held(const std::string& name, Clock::time_point now);
    Clock::time_point now() const;
    // The name of the file in `store`'s directory that `ref` names, if any.
    static std::optional<std::string> file_name_of(const LocalDataStore& store, const DataRef& ref);

    // Held for a write and its making of room, and for a whole expiry check.
    std::mutex mutex_;
    store::DiskProbe probe_;
    std::function<Clock::time_point()> clock_;

    // A leaf: nothing else is locked while it is held. Taken by plans to
    // hold their inputs, and by removals, each of which checks and removes
    // under it, so that a value a plan holds is never removed.
    std::mutex holds_mutex_;
    std::map<std::string, std::size_t, std::less<>> plan_holds_;
    std::map<std::string, Clock::time_point, std::less<>> output_holds_;
};

// The reason a store with no room gives: what the write needs, what is free
// and the bound, e.g. "no room on the worker's disk: storing it needs 27000064
// bytes, 12582912 are free, and the worker's store leaves 41943040 free (a
// tenth of its file system of 419430400 bytes)". `cause`, when not empty, is
// the file system's own refusal.
std::string no_room_text(std::uint64_t needed, const store::DiskSpace& space, std::string_view cause = {});

}  // namespace vorn::server
