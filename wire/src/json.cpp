/*
 * Stores a JSON object as a vector of members sorted by key, with each key present once, so
 * lookups are binary searches. from_members establishes that order for a whole list at once, and
 * set, find and erase rely on it and keep it. The Json accessors at the end give a neutral answer
 * instead of failing when the value is of another kind.
 */
#include "vorn/wire/json.hpp"

#include <algorithm>

namespace vorn::wire {

namespace {

bool key_less(const JsonObject::Member& a, const JsonObject::Member& b) { return a.first < b.first; }

}  // namespace

JsonObject::JsonObject(std::initializer_list<Member> members)
    : JsonObject(from_members(std::vector<Member>(members))) {}

JsonObject JsonObject::from_members(std::vector<Member> members) {
    JsonObject out;
    // Stable sort keeps document order among equal keys, so the last of a run wins.
    std::stable_sort(members.begin(), members.end(), key_less);
    out.members_.reserve(members.size());
    for (auto& m : members) {
        // Equal keys are neighbours after the sort, so comparing with the last member kept is
        // enough: a=1, b=2, a=3 sorts to a=1, a=3, b=2 and leaves a=3, b=2.
        if (!out.members_.empty() && out.members_.back().first == m.first) {
            out.members_.back().second = std::move(m.second);
        } else {
            out.members_.push_back(std::move(m));
        }
    }
    return out;
}

void JsonObject::set(std::string key, Json value) {
    // lower_bound gives the first member not below the key, which is either the key itself or the
    // place where inserting it keeps the order.
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        members_.emplace(it, std::move(key), std::move(value));
    }
}

const Json* JsonObject::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Json* JsonObject::find(std::string_view key) {
    // The const_cast is allowed because this object is itself not const here; the search stays in
    // one place.
    return const_cast<Json*>(std::as_const(*this).find(key));
}

bool JsonObject::erase(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
    if (it == members_.end() || it->first != key) return false;
    members_.erase(it);
    return true;
}

// Both sides are sorted, so the order in which members were added does not matter.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

double Json::to_f64() const {
    switch (kind()) {
        case Kind::Unsigned: return static_cast<double>(as_unsigned());
        case Kind::Negative: return static_cast<double>(as_negative());
        case Kind::Float: return as_float();
        // Any kind that is not a number gives 0.0, so a caller that must tell it from a real zero
        // has to look at kind() first.
        default: return 0.0;
    }
}

// A value that is not an object and an object without the key both give nullptr.
const Json* Json::get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
}

bool operator==(const Json& a, const Json& b) { return a.v_ == b.v_; }

}  // namespace vorn::wire
