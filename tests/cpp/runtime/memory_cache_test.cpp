/*
 * Exercises an in-memory cache that evicts its least recently used entries once either of two
 * bounds, estimated data bytes or held bytes with bookkeeping, would be exceeded. The tests store
 * small values under keys made from one byte, so a tensor's expected total follows from 8 x
 * (values + dimensions) and can be checked by hand. Survivors of an eviction are looked up through
 * exists, which leaves the recency order alone, whereas get would change it. A plain model of the
 * eviction rule also runs beside the cache through a repeatable sequence of operations, and a
 * threaded test checks the totals after its threads have joined.
 */
#include "vorn/runtime/memory_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "runtime_test_filters.hpp"

namespace vorn {
namespace {

using testing::tensor;

CacheKey key(std::uint8_t b) { return CacheKey(testing::hash_of(b)); }

// The outer value() throws if the cache reports an error, so an empty optional here means a plain
// miss.
std::optional<Value> got(MemoryCache& c, std::uint8_t b) { return c.get(key(b)).value(); }

TEST(MemoryCache, EmptyCacheMissesEverywhere) {
    MemoryCache c;
    EXPECT_FALSE(got(c, 1).has_value());
    EXPECT_FALSE(c.exists(key(1)).value());
    EXPECT_FALSE(c.metadata(key(1)).has_value());
    // Removing an absent key succeeds; has_value() says only that no error came back, not that
    // something was removed.
    EXPECT_TRUE(c.remove(key(1)).has_value());
}

TEST(MemoryCache, SizeEstimates) {
    struct Case {
        const char* name;
        Value value;
        std::uint64_t bytes;
    };
    wire::JsonObject obj;
    obj.set("a", wire::Json(1));
    // The tensor row is 8 x (6 values + 2 dimensions) = 64; the JSON row is the seven characters
    // of {"a":1}.
    const Case cases[] = {
        {"tensor counts values and dimensions", Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), 64},
        {"json counts its compact text", Value::json(wire::Json(obj)), 7},
        {"bytes count themselves", Value::bytes(Bytes(10, 0)), 10},
        {"empty counts nothing", Value::empty(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_size_estimate(c.value), c.bytes) << c.name;
}

TEST(MemoryCache, GetAnswersACopyAndPutRecordsMeta) {
    MemoryCache c;
    ASSERT_TRUE(c.put(key(1), tensor({1, 2})).has_value());
    // Read before the get below, which renews the access time (see
    // OnlyAHitRenewsTheAccessTime).
    auto meta = c.metadata(key(1));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->key, key(1));
    EXPECT_EQ(meta->size_bytes, 24U);
    EXPECT_EQ(meta->last_accessed, meta->created_at);
    EXPECT_FALSE(meta->ttl.has_value());
    EXPECT_EQ(got(c, 1), tensor({1, 2}));
    EXPECT_EQ(c.current_bytes(), 24U);
}

// A put stamps both times with one instant; only a get that finds the entry
// renews the access time, never exists or metadata.
TEST(MemoryCache, OnlyAHitRenewsTheAccessTime) {
    MemoryCache c;
    ASSERT_TRUE(c.put(key(1), tensor({1})).has_value());
    // Kept as a copy, so the later lookups can be compared with the times as they stood right
    // after the put.
    const EntryMeta put = *c.metadata(key(1));
    EXPECT_EQ(put.created_at, put.last_accessed);
    // Lets the clock move on. Without the pause a wrongly renewed access time could equal the old
    // one and the equality check below would still pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)c.exists(key(1));
    (void)c.metadata(key(1));
    (void)c.get(key(2));  // a miss touches nothing
    EXPECT_EQ(c.metadata(key(1))->last_accessed, put.last_accessed);
    (void)c.get(key(1));
    const EntryMeta hit = *c.metadata(key(1));
    EXPECT_GT(hit.last_accessed, put.last_accessed);
    EXPECT_EQ(hit.created_at, put.created_at);
}

// Budget of two 3-value tensors (8 x (3 + 1) = 32 bytes each).
struct EvictionCase {
    const char* name;
    std::function<void(MemoryCache&)> touch_a;
    bool a_survives;
};

// The third put would bring 64 bytes to 96, so exactly one 32-byte entry must go. Untouched, the
// order is 1, 2 and key 1 is evicted; after a get of key 1 it is 2, 1 and key 2 goes instead.
TEST(MemoryCache, EvictsLeastRecentlyUsedAndOnlyGetCountsAsUse) {
    const EvictionCase cases[] = {
        {"get makes A recent", [](MemoryCache& c) { (void)c.get(key(1)); }, true},
        {"exists leaves A the oldest", [](MemoryCache& c) { (void)c.exists(key(1)); }, false},
        {"metadata leaves A the oldest", [](MemoryCache& c) { (void)c.metadata(key(1)); }, false},
        {"nothing", [](MemoryCache&) {}, false},
    };
    for (const auto& tc : cases) {
        MemoryCache c(64);
        (void)c.put(key(1), tensor({1, 2, 3}));
        (void)c.put(key(2), tensor({4, 5, 6}));
        tc.touch_a(c);
        (void)c.put(key(3), tensor({7, 8, 9}));
        EXPECT_EQ(c.exists(key(1)).value(), tc.a_survives) << tc.name;
        EXPECT_EQ(c.exists(key(2)).value(), !tc.a_survives) << tc.name;
        EXPECT_TRUE(c.exists(key(3)).value()) << tc.name;
        EXPECT_EQ(c.current_bytes(), 64U) << tc.name;
    }
}

// The bound is inclusive: 32 + 32 = 64 is not over a budget of 64, so eviction starts only when
// the sum is strictly greater.
TEST(MemoryCache, ValueReachingTheBudgetExactlyEvictsNothing) {
    MemoryCache c(64);
    (void)c.put(key(1), tensor({1, 2, 3}));
    (void)c.put(key(2), tensor({1, 2, 3}));
    EXPECT_EQ(c.len(), 2U);
    EXPECT_EQ(c.current_bytes(), 64U);
}

TEST(MemoryCache, OversizedValueEmptiesTheCacheAndIsStoredAnyway) {
    MemoryCache c(64);
    (void)c.put(key(1), tensor({1, 2, 3}));
    (void)c.put(key(2), tensor(std::vector<double>(20, 1.0)));
    EXPECT_FALSE(c.exists(key(1)).value());
    EXPECT_TRUE(c.exists(key(2)).value());
    // 8 x (20 values + 1 dimension) = 168, well over the budget of 64. Eviction stops when nothing
    // is left to drop, and the value is stored regardless, so the total may exceed the budget
    // while a single oversized entry is held.
    EXPECT_EQ(c.current_bytes(), 168U);
    // The next put of anything, even an empty value, evicts it first.
    (void)c.put(key(3), Value::empty());
    EXPECT_FALSE(c.exists(key(2)).value());
    EXPECT_EQ(c.current_bytes(), 0U);
}

TEST(MemoryCache, PuttingAKeyAgainReplacesItsSizeAndRecency) {
    MemoryCache c;
    (void)c.put(key(1), tensor({1}));
    (void)c.put(key(2), tensor({1}));
    const auto first = c.metadata(key(1))->created_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)c.put(key(1), tensor({1, 2, 3}));
    // The old 16 bytes of key 1 must be taken off before the new 32 are added; otherwise the total
    // would read 64 instead of 48.
    EXPECT_EQ(c.current_bytes(), 16U + 32U);
    EXPECT_EQ(c.len(), 2U);
    EXPECT_GT(c.metadata(key(1))->created_at, first);
    // Key 1 is now the most recent: a tight budget evicts key 2 first.
    MemoryCache tight(48);
    (void)tight.put(key(1), tensor({1}));
    (void)tight.put(key(2), tensor({1}));
    (void)tight.put(key(1), tensor({1, 2}));  // 16 + 24 = 40 fits
    (void)tight.put(key(3), tensor({1}));     // 56 > 48: evict the oldest, key 2
    // Evicting key 2 leaves 24 bytes, and key 3 brings the total to 40, so key 1 need not go. Had
    // the second put of key 1 kept its old place in the order, key 1 would have been dropped
    // first.
    EXPECT_TRUE(tight.exists(key(1)).value());
    EXPECT_FALSE(tight.exists(key(2)).value());
}

TEST(MemoryCache, RemoveForgetsTheEntryAndItsBytes) {
    MemoryCache c;
    (void)c.put(key(1), tensor({1, 2}));
    EXPECT_TRUE(c.remove(key(1)).has_value());
    EXPECT_FALSE(c.exists(key(1)).value());
    EXPECT_EQ(c.current_bytes(), 0U);
    EXPECT_EQ(c.held_bytes(), 0U);
}

TEST(MemoryCache, HeldBytesCountEachEntrysBookkeepingBesidesItsData) {
    struct Case {
        const char* name;
        Value value;
    };
    wire::JsonObject obj;
    obj.set("a long key that lives on the heap", wire::Json(std::string(100, 'x')));
    const Case cases[] = {
        {"one-number tensor", tensor({1})},
        {"empty value", Value::empty()},
        {"bytes", Value::bytes(Bytes(1000, 0))},
        {"json with heap strings", Value::json(wire::Json(obj))},
    };
    // An empty value has an estimate of 0, so what it holds is the cost of an entry alone and
    // serves as the floor for the other rows.
    const std::uint64_t bookkeeping = MemoryCache::held_bytes_of(Value::empty());
    // A map node holding a value and its metadata, a bucket and a list node.
    EXPECT_GE(bookkeeping, sizeof(Value) + sizeof(EntryMeta) + sizeof(CacheKey) * 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t held = MemoryCache::held_bytes_of(c.value);
        // A lower bound rather than an equality, since a value may hold more memory than its
        // estimate, as JSON with heap strings can.
        EXPECT_GE(held, bookkeeping + cache_size_estimate(c.value));
        MemoryCache cache;
        (void)cache.put(key(1), c.value);
        EXPECT_EQ(cache.held_bytes(), held);
        EXPECT_EQ(cache.current_bytes(), cache_size_estimate(c.value));
    }
}

// Many small values: their estimate stays far below its budget while what
// they really hold reaches the second bound, which evicts the oldest.
TEST(MemoryCache, SecondBoundOnHeldBytesEvictsLeastRecentlyUsed) {
    const std::uint64_t one = MemoryCache::held_bytes_of(tensor({1}));
    // The first bound stays at its default so that the second, room for exactly ten one-number
    // tensors, decides the evictions.
    MemoryCache c(MemoryCache::kDefaultMaxBytes, 10 * one);
    for (int i = 0; i < 10; ++i) (void)c.put(key(static_cast<std::uint8_t>(i)), tensor({double(i)}));
    EXPECT_EQ(c.len(), 10U);
    EXPECT_EQ(c.held_bytes(), 10 * one);
    (void)c.get(key(0));  // key 0 becomes the most recent; key 1 the oldest
    (void)c.put(key(10), tensor({10}));
    EXPECT_EQ(c.len(), 10U);
    EXPECT_TRUE(c.exists(key(0)).value());
    EXPECT_FALSE(c.exists(key(1)).value());
    EXPECT_EQ(c.current_bytes(), 16U * 10);  // the byte estimate counts as before

    for (int i = 11; i < 200; ++i) (void)c.put(key(static_cast<std::uint8_t>(i)), tensor({double(i)}));
    EXPECT_EQ(c.len(), 10U);
    EXPECT_LE(c.held_bytes(), 10 * one);
    // With ten places and no further gets, the survivors are the last ten keys put, 190 to 199;
    // key 0 has lost its earlier renewal to newer entries.
    for (int i = 190; i < 200; ++i) EXPECT_TRUE(c.exists(key(static_cast<std::uint8_t>(i))).value()) << i;

    // One value larger than the whole bound empties the cache and is kept.
    (void)c.put(key(250), Value::bytes(Bytes(20 * one, 0)));
    EXPECT_EQ(c.len(), 1U);
    EXPECT_EQ(c.held_bytes(), MemoryCache::held_bytes_of(Value::bytes(Bytes(20 * one, 0))));
}

// Shrinking drops the least recently used entries down to the held bytes
// asked for; later puts keep the cache's own bounds.
TEST(MemoryCache, ShrinkToDropsLeastRecentlyUsedDownToTheHeldBytesAsked) {
    const std::uint64_t one = MemoryCache::held_bytes_of(tensor({1}));
    MemoryCache c;
    for (int i = 0; i < 5; ++i) (void)c.put(key(static_cast<std::uint8_t>(i)), tensor({double(i)}));
    (void)c.get(key(0));  // key 0 becomes the most recent
    // After the get the order from oldest is 1, 2, 3, 4, 0. Room for two and a half entries keeps
    // only whole ones, so 1, 2 and 3 are dropped and 4 and 0 remain.
    c.shrink_to(2 * one + one / 2);
    EXPECT_EQ(c.len(), 2U);
    EXPECT_EQ(c.held_bytes(), 2 * one);
    EXPECT_TRUE(c.exists(key(0)).value());
    EXPECT_TRUE(c.exists(key(4)).value());
    c.shrink_to(0);
    EXPECT_EQ(c.len(), 0U);
    EXPECT_EQ(c.current_bytes(), 0U);
    // All five fit again, which shows that the limit passed to shrink_to applies to that call
    // alone and does not become a lasting bound.
    for (int i = 0; i < 5; ++i) (void)c.put(key(static_cast<std::uint8_t>(i)), tensor({double(i)}));
    EXPECT_EQ(c.len(), 5U);
}

TEST(MemoryCache, StoredValueIsTheCachesOwnCopy) {
    MemoryCache c;
    Value v = tensor({1});
    (void)c.put(key(1), v);
    // Changes the caller's value after the put; a cache sharing its storage would answer 9 instead
    // of 1.
    v.as_tensor().values[0] = 9;
    EXPECT_EQ(got(c, 1), tensor({1}));
}

// The eviction rule written out plainly, with the recency order as a queue
// that each use scans; the cache must agree with it after every operation.
class LruModel {
public:
    explicit LruModel(std::uint64_t max) : max_(max) {}
    // An absent key is ignored, as a missed get is. For a present key the find cannot fail,
    // because order_ and sizes_ hold the same keys.
    void use(std::uint8_t k) {
        if (!sizes_.contains(k)) return;
        order_.erase(std::find(order_.begin(), order_.end(), k));
        order_.push_back(k);
    }
    void put(std::uint8_t k, std::uint64_t size) {
        // Dropping the old entry first keeps its size out of the budget check, so replacing a
        // value does not evict others to make room for bytes about to be freed. With a budget of
        // 48 and 32 bytes held, growing one entry from 16 to 24 gives 16 + 24 = 40 and evicts
        // nothing.
        remove(k);
        while (bytes_ + size > max_ && !order_.empty()) remove(order_.front());
        bytes_ += size;
        order_.push_back(k);
        sizes_[k] = size;
    }
    void remove(std::uint8_t k) {
        auto it = sizes_.find(k);
        if (it == sizes_.end()) return;
        bytes_ -= it->second;
        sizes_.erase(it);
        order_.erase(std::find(order_.begin(), order_.end(), k));
    }
    bool holds(std::uint8_t k) const { return sizes_.contains(k); }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t max_;
    std::uint64_t bytes_ = 0;
    // Front is the least recently used key, back the most recent; each held key appears once.
    std::deque<std::uint8_t> order_;
    std::map<std::uint8_t, std::uint64_t> sizes_;
};

TEST(MemoryCache, AgreesWithThePlainLruRuleOverAMixOfOperations) {
    constexpr std::uint64_t kBudget = 400;
    MemoryCache c(kBudget);
    LruModel model(kBudget);
    std::uint64_t s = 12345;
    // A linear congruential generator with a fixed start, so a failing step number can be
    // reproduced. The shift keeps the upper 31 bits, because the low bits of a generator modulo
    // 2^64 repeat after short periods.
    auto next = [&s](std::uint64_t n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (s >> 33) % n;
    };
    for (int step = 0; step < 5000; ++step) {
        const auto k = static_cast<std::uint8_t>(next(24));
        // Two in five operations are puts, two are gets and one is a remove, so the 24 keys keep
        // the small budget under pressure.
        switch (next(5)) {
            case 0:
            case 1: {
                const std::size_t n = next(8);  // 0 to 7 values: 8 to 64 bytes
                (void)c.put(key(k), tensor(std::vector<double>(n, 1.0)));
                model.put(k, 8 * (n + 1));
                break;
            }
            case 2:
            case 3:
                (void)c.get(key(k));
                model.use(k);
                break;
            default:
                (void)c.remove(key(k));
                model.remove(k);
        }
        ASSERT_EQ(c.current_bytes(), model.bytes()) << "step " << step;
        // Asks exists rather than get: a get would renew keys in the cache but not in the model,
        // and the two orders would drift apart.
        for (std::uint8_t i = 0; i < 24; ++i) ASSERT_EQ(c.exists(key(i)).value(), model.holds(i)) << "step " << step;
    }
}

TEST(MemoryCache, ConcurrentUseKeepsTheByteCountConsistent) {
    MemoryCache c(8 * 2 * 50);  // room for 50 one-value tensors
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The threads start 31 keys apart but run over the same 200 keys, so they collide
                // on entries. Results stay below 200 and fit the byte.
                const auto k = static_cast<std::uint8_t>((t * 31 + i) % 200);
                if (i % 3 == 0) (void)c.put(key(k), tensor({double(i)}));
                else if (i % 3 == 1) (void)c.get(key(k));
                else (void)c.remove(key(k));
            }
        });
    for (auto& t : threads) t.join();
    // Which keys survive depends on the interleaving, but every stored value is a one-value tensor
    // of 16 bytes, so the total must be 16 times the entry count. A lost or doubled update would
    // break this.
    EXPECT_EQ(c.current_bytes(), 16U * c.len());
    EXPECT_EQ(c.held_bytes(), MemoryCache::held_bytes_of(tensor({1})) * c.len());
    EXPECT_LE(c.current_bytes(), 800U);
}

}  // namespace
}  // namespace vorn
