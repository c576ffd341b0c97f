// RecentMap: a map of at most `capacity` entries that, when full, lets go of
// the entry used least recently (looked up or inserted), never another: the
// keeper's memory of keys it has seen stays bounded however many a worker
// meets.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace vorn::host {

template <class V>
class RecentMap {
public:
    explicit RecentMap(std::size_t capacity) : capacity_(capacity) {}

    // The entry of `key`, made (default) when missing; it becomes the most
    // recent.
    V& touch(const std::string& key) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            order_.splice(order_.end(), order_, it->second);
            return it->second->second;
        }
        order_.emplace_back(key, V{});
        index_.emplace(key, std::prev(order_.end()));
        while (order_.size() > capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        return order_.back().second;
    }
    // The entry of `key` without making it more recent; null when missing.
    V* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    // Calls `f(key, value)` for each entry, the least recent first.
    template <class F>
    void for_each(F f) const {
        for (const Entry& e : order_) f(e.first, e.second);
    }
    std::size_t size() const { return order_.size(); }

private:
    using Entry = std::pair<std::string, V>;
    std::size_t capacity_;
    std::list<Entry> order_;  // least recent first
    std::map<std::string, typename std::list<Entry>::iterator, std::less<>> index_;
};

}  // namespace vorn::host
