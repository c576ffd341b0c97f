/*
 * Remembers which modules each Python interpreter recently imported, and merges them into one
 * bounded list on request. Recording moves an interpreter and its latest plan to the front, so
 * trimming from the back drops the least recently noted. Reading walks plans from the newest and
 * changes no order.
 */
#include "vorn/host/recent_imports.hpp"

#include <algorithm>
#include <set>

namespace vorn::host {

// Accepts dotted ASCII names: "os.path" passes, while "a..b", "1x" and anything over
// kMaxModuleName fail.
bool RecentImports::is_module_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxModuleName) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    bool word_start = true;
    for (char c : name) {
        if (c == '.') {
            if (word_start) return false;  // an empty part
            word_start = true;
        } else if (word_start) {
            if (!letter(c)) return false;
            word_start = false;
        } else if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    // Still true after a trailing dot, so "os." is refused.
    return !word_start;
}

void RecentImports::note(std::string_view python, const std::vector<std::string>& modules) {
    std::vector<std::string> plan;
    for (const std::string& name : modules)
        if (is_module_name(name)) plan.push_back(name);
    // Sorting and removing duplicates makes plans with the same modules compare equal, whatever
    // order they came in.
    std::sort(plan.begin(), plan.end());
    plan.erase(std::unique(plan.begin(), plan.end()), plan.end());

    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.python == python; });
    Entry moved;
    if (entry == entries_.end()) {
        moved.python = std::string(python);
    } else {
        moved = std::move(*entry);
        entries_.erase(entry);
    }
    // Dropping an equal older plan first keeps a repeat from using up a second slot.
    std::erase(moved.plans, plan);
    moved.plans.push_front(std::move(plan));
    if (moved.plans.size() > kImportedPlans) moved.plans.resize(kImportedPlans);
    entries_.push_front(std::move(moved));
    if (entries_.size() > kImportInterpreters) entries_.resize(kImportInterpreters);
}

std::vector<std::string> RecentImports::modules(std::string_view python) const {
    std::vector<std::string> out;
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.python == python; });
    if (entry == entries_.end()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& plan : entry->plans) {
        for (const std::string& name : plan) {
            // Checked before each insert, so newer plans fill the limit first.
            if (out.size() == kMaxSpareImports) return out;
            if (seen.insert(name).second) out.push_back(name);
        }
    }
    return out;
}

}  // namespace vorn::host
