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
// recently stored values that nothing holds; when that would not be enough,
// or the file system itself refuses the write as full, the write is refused
// with a reason that names the space (StoreFailure::no_room), nothing is
// removed for it and nothing of it is left on the disk.
//
// What holds a value (StoreHolds): a plan or stream that names it, from its
// acceptance until it ends (hold()); and a value waiting for its reader, from
// its write (under the write's lock) until that reader comes or its deadline
// passes: an upload waits for the plan that names it (HoldLimits::upload at
// most), an output for its client's download (HoldLimits::output at most).
// A write refused only because held values take the room is told when to
// try again: when the waits that stand in its way end on their own, or soon
// when plans hold that room (they end and let go of it at any time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/core/value.hpp"
#include "vorn/server/store_holds.hpp"
#include "vorn/store/disk_space.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {

inline constexpr std::chrono::seconds kUploadMaxAge{3600};
inline constexpr std::chrono::seconds kUploadCheckInterval{300};

// The store's writes leave at least 1/kStoreKeepsFree of its file system free.
inline constexpr std::uint64_t kStoreKeepsFree = 10;

// How long an upload is kept from eviction for the plan that will read it,
// at most: its client sends the plan right after the upload's answer, but
// a client that went in between never does.
inline constexpr std::chrono::seconds kUploadHoldLimit{60};
// How long an output stored by reference is kept from eviction for its
// client's download, at most (see UploadTable::store_output).
inline constexpr std::chrono::minutes kOutputHoldLimit{5};
// What a write refused for room that plans' holds take is told to wait
// before it tries again: plans end and let go of their inputs at any time,
// and a client asks before it sends its body again (see room_for()).
inline constexpr std::chrono::seconds kNoRoomRetryAfter{1};

// How long a value waits for its reader at most.
struct HoldLimits {
    std::chrono::steady_clock::duration upload = kUploadHoldLimit;
    std::chrono::steady_clock::duration output = kOutputHoldLimit;
};

// Why a value was not stored.
struct StoreFailure {
    // The disk had no room for it (the text then names the space), as
    // opposed to any other failure of the store.
    bool no_room = false;
    VornError error;
    // Set when no room was left only because held values take it: they are
    // let go of as their plans end, their outputs are fetched and their waits
    // run out, so the same write may fit after this long (when the waits in
    // its way end on their own, or kNoRoomRetryAfter when plans' holds stand
    // in it). Unset for a value the store could never hold, or a disk that
    // other files fill.
    std::optional<std::chrono::seconds> retry_after;
};

template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

class UploadTable {
public:
    using Clock = std::chrono::steady_clock;

    UploadTable();
    UploadTable(const UploadTable&) = delete;
    UploadTable& operator=(const UploadTable&) = delete;

    // A plan's or a stream's hold on a stored value (StoreHolds::Hold).
    using Hold = StoreHolds::Hold;

    // Writes `text`, the stored form of `value`, under `key`, a key that
    // names its content (a file already under it is only given the current
    // time); the store keeps `value` for a plan that reads it back soon.
    // Either way the file's time is now. The upload waits for that plan
    // (see hold()), or for HoldLimits::upload at most: its client names it in
    // a plan right after this answer, and until then it is not deleted to
    // make room for another. The value kept holds `room` while it is kept.
    StoreResult<DataRef> store(const LocalDataStore& store, const CacheKey& key, std::string text, Value value,
                               std::unique_ptr<store::KeptRoom> room = nullptr);
    // The same for a plan's large output, which nobody is about to read back
    // here: its client fetches it from "/download" right after the plan's
    // answer. Until that download has read it (downloaded()), or for
    // HoldLimits::output at most, it is held: a plan's result that exists only
    // in this file is not deleted to make room for an upload, which is
    // refused with a reason its client can act on instead.
    StoreResult<DataRef> store_output(const LocalDataStore& store, const CacheKey& key, std::string_view text);

    // Holds the value `ref` names when it is one of `store`'s own files (a
    // local path in its directory, or a cached key); otherwise holds nothing.
    // Taken by a plan or stream that names the value as it is accepted: it
    // is the reader an upload waits for, so one upload's wait for its plan
    // ends (the one that would end first), and the hold keeps the value
    // from then on.
    Hold hold(const LocalDataStore& store, const DataRef& ref);
    // A download has read the value `ref` names: one output's wait for its
    // download ends (the one that would end first).
    void downloaded(const LocalDataStore& store, const DataRef& ref);

    // How the value `ref` names is held now: by plans' and streams' holds,
    // and by values waiting for their reader (uploads and outputs whose
    // deadline has not passed). For tests and logs.
    using HoldCount = StoreHolds::Count;
    HoldCount holds_on(const LocalDataStore& store, const DataRef& ref);
    // The same summed over every value.
    HoldCount holds_in_all();
    // How many values the record of holds keeps an entry for: those held
    // or waiting, no more. For tests.
    std::size_t hold_entries();

    // Whether a write of a text of `bytes` would be refused now only because
    // held values take the room (the refusal it would meet, with when to try
    // again), judged before the text exists: an upload's head is answered
    // from it before its body is read. A write that fits, that removing
    // values nothing holds makes room for, or that could never fit passes.
    StoreResult<void> room_for(const LocalDataStore& store, std::uint64_t bytes);

    // Deletes every file of the store last written strictly before now -
    // max_age, unless a plan or stream holds it (a wait for a reader is
    // far shorter than the hour, and ends with the file); returns how many
    // were deleted. Links and
    // directories are left alone; a failed removal is ignored (the next
    // check tries again). A directory the store refuses
    // (LocalDataStore::open_dir) is not looked into: the check is skipped
    // with a warning.
    std::size_t expire(const LocalDataStore& store, std::chrono::system_clock::duration max_age = kUploadMaxAge);

    // Measures the store's file system with `probe` instead of the file
    // system itself (tests and benchmarks: store::simulated_disk), and
    // reads the time of the waits for readers from `clock` (empty: Clock).
    // The waits' limits are `limits` instead of HoldLimits{} (tests).
    void set_disk_probe(store::DiskProbe probe);
    void set_clock(std::function<Clock::time_point()> clock);
    void set_hold_limits(HoldLimits limits);

private:
    using Reader = StoreHolds::Reader;

    // Stores `text` and, under the same lock, has it wait for `reader` for
    // its limit at most.
    StoreResult<DataRef> write(const LocalDataStore& store, const CacheKey& key, std::string text,
                               std::optional<Value> value, Reader reader, std::unique_ptr<store::KeptRoom> room);
    // Removes the least recently stored values nothing holds until a file of
    // `bytes` fits within the bound; the refusal when it still does not. A
    // file that would not fit with all of them gone is refused at once,
    // with nothing removed, and told when to retry when held values alone
    // stand in its way. With `remove` false it only judges, removing nothing.
    StoreResult<void> make_room(int dir_fd, std::uint64_t bytes, bool remove) VORN_REQUIRES(mutex_);
    // The name of the file in `store`'s directory that `ref` names, if any.
    static std::optional<std::string> file_name_of(const LocalDataStore& store, const DataRef& ref);

    // Held for a write, its making of room and its value's wait for a
    // reader, and for a whole expiry check.
    Mutex mutex_;
    store::DiskProbe probe_ VORN_GUARDED_BY(mutex_);
    HoldLimits limits_ VORN_GUARDED_BY(mutex_);
    StoreHolds holds_;
};

// The reason a store with no room gives: what the write needs, what is free
// and the bound, e.g. "no room on the worker's disk: storing it needs 27000064
// bytes, 12582912 are free, and the worker's store leaves 41943040 free (a
// tenth of its file system of 419430400 bytes)". `cause`, when not empty, is
// the file system's own refusal.
std::string no_room_text(std::uint64_t needed, const store::DiskSpace& space, std::string_view cause = {});

}  // namespace vorn::server
