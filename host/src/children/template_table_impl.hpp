// The definitions of BasicTemplateTable: included where the table is made
// for a pair of types (template_table.cpp for the keeper's own; the tests
// for their stand-ins).
#pragma once

#include <algorithm>
#include <exception>

#include "keeper_log.hpp"
#include "template_table.hpp"

namespace vorn::host {

namespace template_table_detail {

// Plans of a key remembered within a lifetime: enough to rank keys that
// take turns, small enough to keep 256 keys cheap.
inline constexpr std::size_t kSightings = 16;
// Runs `undo` when its scope is left by an exception: what a call raised
// goes back when the call does not hand it out.
template <class F>
class UndoOnThrow {
public:
    explicit UndoOnThrow(F undo) : undo_(std::move(undo)), entered_(std::uncaught_exceptions()) {}
    UndoOnThrow(const UndoOnThrow&) = delete;
    UndoOnThrow& operator=(const UndoOnThrow&) = delete;
    ~UndoOnThrow() {
        if (std::uncaught_exceptions() > entered_) undo_();
    }

private:
    F undo_;
    int entered_;
};

// "python3 with numpy==2.1, scikit-learn==1.5" for the log.
inline std::string describe(std::string_view python, const RequirementSet& requirements) {
    std::string text(python);
    if (requirements.empty()) return text;
    text += " with ";
    bool first = true;
    for (const std::string& line : requirements.lines()) {
        if (!std::exchange(first, false)) text += ", ";
        text += line;
    }
    return text;
}

inline std::string python_of(const std::string& key) { return key.substr(0, key.find('\n')); }

// What a retired template's line says after why it was retired.
inline constexpr std::string_view kRetiredTemplateText =
    "; it forks nothing more and the plans in its children run to their end";

}  // namespace template_table_detail

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::take(const std::string& key, std::string_view python,
                                             const RequirementSet& requirements) -> Take {
    using namespace template_table_detail;
    Take out;
    MutexLock lock(mutex_);
    const auto now = options_.now();
    KeyStats& stats = keys_.touch(key);
    if (stats.description.empty()) stats.description = describe(python, requirements);
    while (!stats.seen.empty() && now - stats.seen.front() >= options_.template_lifetime) stats.seen.pop_front();
    stats.seen.push_back(now);
    if (stats.seen.size() > kSightings) stats.seen.pop_front();
    if (!options_.spares) return out;
    // Every child of a key says at its plan's end what it imported beyond
    // what it started with (nothing, most of the time: a quick answer).
    out.ask_modules = true;
    out.make = admit(key, python, stats, out.dropped);
    if (auto it = templates_.find(key); it != templates_.end()) {
        it->second.used = now;
        out.server = it->second.server;
        out.spare = std::exchange(it->second.spare, std::nullopt);
    }
    return out;
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::learned(const std::string& key,
                                                const Result<std::vector<std::string>>& modules,
                                                Dropped& dropped) -> std::optional<Making> {
    using namespace template_table_detail;
    MutexLock lock(mutex_);
    KeyStats* stats = keys_.find(key);
    if (stats == nullptr || !modules) return std::nullopt;
    if (!stats->modules) stats->modules.emplace();
    std::vector<std::string>& known = *stats->modules;
    const std::size_t before = known.size();
    for (const std::string& name : *modules)
        if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
    // A ready template that lacks what the key's plans import now.
    if (known.size() > before && templates_.contains(key)) mark_stale(*stats, options_.now());
    return admit(key, python_of(key), *stats, dropped);
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::mark_stale(KeyStats& stats, Clock::time_point now) {
    if (stats.stale) return;
    stats.stale = true;
    stats.stale_since = now;
}

template <class Server, class Spare>
bool BasicTemplateTable<Server, Spare>::first_in_line(const std::string& key, const KeyStats& stats,
                                                      Clock::time_point now) {
    // Every stale key has a template: the ready templates are the line.
    for (const auto& [other, t] : templates_) {
        if (other == key) continue;
        const KeyStats* waiting = keys_.find(other);
        if (waiting == nullptr || !waiting->stale || !waiting->stale_since || !stats.stale_since ||
            *waiting->stale_since >= *stats.stale_since) {
            continue;
        }
        // One that could not be made if it asked holds nobody back. (Its
        // remake takes its old template's room, so the budget does not
        // keep it out.)
        if (waiting->refused_until && now < *waiting->refused_until) continue;
        if (frequency(other) < 2) continue;
        return false;
    }
    return true;
}

template <class Server, class Spare>
std::size_t BasicTemplateTable<Server, Spare>::frequency(const std::string& key) {
    KeyStats* stats = keys_.find(key);
    if (stats == nullptr) return 0;
    const auto now = options_.now();
    std::size_t n = 0;
    for (const auto& at : stats->seen) n += now - at < options_.template_lifetime;
    return n;
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::admit(const std::string& key, std::string_view python, KeyStats& stats,
                                              Dropped& dropped) -> std::optional<Making> {
    using namespace template_table_detail;
    if (!options_.spares || !stats.modules || stats.modules->empty() || making_) return std::nullopt;
    const auto current = templates_.find(key);
    const bool remake = current != templates_.end();
    if (remake && !stats.stale) return std::nullopt;
    const auto now = options_.now();
    if (stats.refused_until) {
        if (now < *stats.refused_until) return std::nullopt;
        stats.refused_until.reset();
    }
    // Made where it will be used: for a key whose plans came again within a
    // lifetime.
    if (frequency(key) < 2) return std::nullopt;
    // A remake waits (the mark stays) until the remakes' time allows it:
    // the key's next plan asks again.
    if (remake && !may_remake(now)) return std::nullopt;
    // The time goes to the key that has waited longest, when it asks.
    if (remake && !first_in_line(key, stats, now)) return std::nullopt;
    // Its size is known once one was made; before, only a budget with room
    // left takes it. A template made again takes its old one's place.
    const std::uint64_t old_size = remake ? current->second.size : 0;
    const std::uint64_t need = std::max<std::uint64_t>(stats.size, 1);
    if (!make_room(need > old_size ? need - old_size : 0, frequency(key), key, dropped)) return std::nullopt;
    making_ = key;
    making_since_ = now;
    making_remake_ = remake;
    making_modules_ = stats.modules->size();
    counts_.templates_made.fetch_add(1);
    // Raised for this call: put back if the making is not handed out. (Run
    // within this scope, so under the lock the analysis cannot follow into
    // a lambda.)
    const UndoOnThrow undo([this]() VORN_NO_THREAD_SAFETY_ANALYSIS {
        making_.reset();
        making_remake_ = false;
        counts_.templates_made.fetch_sub(1);
    });
    Making out{key, std::string(python), *stats.modules};
    if (remake) {
        stats.stale = false;
        ++stats.remade;
    }
    return out;
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::earn_remake_time(Clock::time_point now) {
    if (credit_at_ && now > *credit_at_) {
        const auto earned = std::chrono::duration_cast<Clock::duration>((now - *credit_at_) * kRemakeShare);
        remake_credit_ = std::min<Clock::duration>(remake_credit_ + earned, kRemakeSavings);
    }
    if (!credit_at_ || now > *credit_at_) credit_at_ = now;
}

template <class Server, class Spare>
bool BasicTemplateTable<Server, Spare>::may_remake(Clock::time_point now) {
    earn_remake_time(now);
    return remake_credit_ > Clock::duration::zero();
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::end_making() {
    making_.reset();
    if (!std::exchange(making_remake_, false)) return;
    // Asked last: a clock that fails costs the charge, never the end.
    const auto now = options_.now();
    earn_remake_time(now);
    remake_credit_ -= std::max<Clock::duration>(now - making_since_, kRemakeLeast);
}

template <class Server, class Spare>
std::uint64_t BasicTemplateTable<Server, Spare>::used_locked() const {
    std::uint64_t total = 0;
    for (const auto& [k, t] : templates_) total += t.size;
    return total;
}

template <class Server, class Spare>
bool BasicTemplateTable<Server, Spare>::make_room(std::uint64_t need, std::size_t often, const std::string& except,
                                                  Dropped& dropped) {
    while (used_locked() + need > options_.template_budget_bytes) {
        // The template whose key came least often (the least recently used
        // of those), if it came less often than the one that needs the room.
        auto victim = templates_.end();
        std::size_t victim_often = 0;
        for (auto it = templates_.begin(); it != templates_.end(); ++it) {
            if (it->first == except) continue;
            const std::size_t n = frequency(it->first);
            if (n >= often) continue;
            if (victim == templates_.end() || n < victim_often ||
                (n == victim_often && it->second.used < victim->second.used)) {
                victim = it;
                victim_often = n;
            }
        }
        if (victim == templates_.end()) return false;
        drop(victim, dropped);
    }
    return true;
}

template <class Server, class Spare>
bool BasicTemplateTable<Server, Spare>::ready(const std::string& key, const ServerPtr& server,
                                              std::optional<std::uint64_t> size, Dropped& dropped) {
    LogAfterUnlock log;
    MutexLock lock(mutex_);
    if (making_ != key) return false;
    const std::size_t made_with = making_modules_;
    end_making();
    if (!size) {
        refuse(key, "its memory could not be read, so the budget could not count it", log);
        return false;
    }
    // At least a byte: a template is never free to the budget.
    const std::uint64_t bytes = std::max<std::uint64_t>(*size, 1);
    KeyStats* stats = keys_.find(key);
    if (stats) stats->size = bytes;
    // The template it replaces (made again) goes now; the key's room is the
    // new one's.
    if (auto old = templates_.find(key); old != templates_.end()) drop(old, dropped);
    if (!make_room(bytes, stats ? frequency(key) : 0, key, dropped)) return false;
    templates_.insert_or_assign(key, Template{template_table_detail::python_of(key), server, std::nullopt,
                                              options_.now(), false, bytes});
    // What its plans imported while it was being made is not in it: it is
    // made again for that, as for what they import later.
    if (stats && stats->modules && stats->modules->size() > made_with) mark_stale(*stats, options_.now());
    return true;
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::drop(typename Templates::iterator it, Dropped& dropped) {
    // A mark that waited for this template goes with it: the key's next
    // template is made from everything its plans imported anyway.
    if (KeyStats* stats = keys_.find(it->first)) stats->stale = false;
    if (it->second.spare) dropped.spares.push_back(std::move(*it->second.spare));
    if (it->second.server) dropped.servers.push_back(std::move(it->second.server));
    templates_.erase(it);
    spare_kept_.notify_all();
}

template <class Server, class Spare>
std::string BasicTemplateTable<Server, Spare>::description_of(const std::string& key) {
    KeyStats* stats = keys_.find(key);
    return stats && !stats->description.empty() ? stats->description : template_table_detail::python_of(key);
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::refuse(const std::string& key, const std::string& why, LogAfterUnlock& log) {
    KeyStats& stats = keys_.touch(key);
    stats.refused_until = options_.now() + kUnsafeTemplateMemory;
    if (std::exchange(stats.told, true)) return;
    log.add(wire::LogLevel::Info, "no template for " + description_of(key) + ": " + why +
                                      "; its plans import their libraries in their own child");
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::failed(const std::string& key, const ServerPtr& which, const std::string& why,
                                               bool unsafe, bool retired, Dropped& dropped) -> std::optional<Making> {
    LogAfterUnlock log;
    MutexLock lock(mutex_);
    if (!which && making_ == key) end_making();
    auto it = templates_.find(key);
    const bool current = which && it != templates_.end() && it->second.server == which;
    if (current) drop(it, dropped);
    // One that died is replaced after the key's next plan; one that refused
    // or never got ready is not tried again for a while.
    if (!which || unsafe) {
        refuse(key, why, log);
        return std::nullopt;
    }
    // A template already let go of (replaced, expired) that ends later is
    // no news.
    if (!current) return std::nullopt;
    if (retired) {
        log.add(wire::LogLevel::Warn, "template for " + description_of(key) + " retired: " + why +
                                          std::string(template_table_detail::kRetiredTemplateText));
    } else {
        log.add(wire::LogLevel::Warn, "template for " + description_of(key) + " lost: " + why);
    }
    KeyStats* stats = keys_.find(key);
    return stats ? admit(key, template_table_detail::python_of(key), *stats, dropped) : std::nullopt;
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::abandon(const std::string& key, const std::string& why, Dropped& dropped) {
    LogAfterUnlock log;
    MutexLock lock(mutex_);
    // What waits for an answer goes first: the refusal may fail (the clock,
    // memory), they must not.
    if (auto it = templates_.find(key); it != templates_.end()) drop(it, dropped);
    if (making_ == key) end_making();
    refuse(key, why, log);
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::not_forked(const std::string& key, const std::string& why) {
    LogAfterUnlock log;
    MutexLock lock(mutex_);
    if (making_ != key) return;
    end_making();
    log.add(wire::LogLevel::Info, "template for " + description_of(key) + " not made now: " + why +
                                      "; its next plan asks again");
}

template <class Server, class Spare>
std::optional<Spare> BasicTemplateTable<Server, Spare>::keep_spare(const std::string& key, const ServerPtr& server,
                                                                   Spare child) {
    MutexLock lock(mutex_);
    auto it = templates_.find(key);
    if (it == templates_.end() || it->second.server != server) return child;
    it->second.refilling = false;
    if (it->second.spare) return child;
    it->second.spare = std::move(child);
    spare_kept_.notify_all();
    return std::nullopt;
}

template <class Server, class Spare>
std::optional<Spare> BasicTemplateTable<Server, Spare>::await_spare(const std::string& key, const ServerPtr& server,
                                                                    std::chrono::milliseconds limit, bool& late) {
    // Real time, not the lifetimes' clock: this waits for a fork.
    const auto until = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mutex_);
    while (true) {
        auto it = templates_.find(key);
        if (it == templates_.end() || it->second.server != server) return std::nullopt;
        if (it->second.spare) return std::exchange(it->second.spare, std::nullopt);
        if (!it->second.refilling) return std::nullopt;
        if (!spare_kept_.wait_until(mutex_, until) && std::chrono::steady_clock::now() >= until) {
            late = true;
            return std::nullopt;
        }
    }
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::refill(const std::string& key) -> ServerPtr {
    MutexLock lock(mutex_);
    auto it = templates_.find(key);
    if (it == templates_.end() || it->second.spare || it->second.refilling) return nullptr;
    it->second.refilling = true;
    return it->second.server;
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::held() const -> std::vector<std::pair<std::string, ServerPtr>> {
    MutexLock lock(mutex_);
    std::vector<std::pair<std::string, ServerPtr>> out;
    for (const auto& [key, t] : templates_) out.emplace_back(key, t.server);
    return out;
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::expire(Dropped& dropped, const std::function<bool(Spare&)>& ended) {
    MutexLock lock(mutex_);
    const auto now = options_.now();
    for (auto it = templates_.begin(); it != templates_.end();) {
        Template& t = it->second;
        if (t.spare && ended && ended(*t.spare)) {
            dropped.spares.push_back(std::move(*t.spare));
            t.spare.reset();
        }
        if (now - t.used >= options_.template_lifetime) {
            drop(it++, dropped);
        } else {
            ++it;
        }
    }
}

template <class Server, class Spare>
void BasicTemplateTable<Server, Spare>::clear(Dropped& dropped) {
    MutexLock lock(mutex_);
    making_.reset();
    making_remake_ = false;
    while (!templates_.empty()) drop(templates_.begin(), dropped);
}

template <class Server, class Spare>
std::size_t BasicTemplateTable<Server, Spare>::ready_count() const {
    MutexLock lock(mutex_);
    return templates_.size();
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::server_of(const std::string& key) const -> ServerPtr {
    MutexLock lock(mutex_);
    auto it = templates_.find(key);
    return it == templates_.end() ? nullptr : it->second.server;
}

template <class Server, class Spare>
auto BasicTemplateTable<Server, Spare>::view(const std::string& key) const -> KeyView {
    MutexLock lock(mutex_);
    KeyView out;
    if (const KeyStats* stats = keys_.find(key)) {
        out.known = true;
        out.stale = stats->stale;
        out.refused_until = stats->refused_until;
        out.remade = stats->remade;
        out.stale_since = stats->stale_since;
        out.seen.assign(stats->seen.begin(), stats->seen.end());
    }
    if (auto it = templates_.find(key); it != templates_.end()) {
        out.has_template = true;
        out.template_size = it->second.size;
        out.has_spare = it->second.spare.has_value();
        out.refilling = it->second.refilling;
    }
    out.making = making_ == key;
    return out;
}

template <class Server, class Spare>
std::uint64_t BasicTemplateTable<Server, Spare>::used_bytes() const {
    MutexLock lock(mutex_);
    return used_locked();
}

template <class Server, class Spare>
std::optional<std::string> BasicTemplateTable<Server, Spare>::broken() const {
    MutexLock lock(mutex_);
    std::vector<std::string> stale;
    keys_.for_each([&stale](const std::string& key, const KeyStats& stats) {
        if (stats.stale) stale.push_back(key);
    });
    for (const std::string& key : stale)
        if (!templates_.contains(key)) return "key " + key + " is stale without a template";
    if (used_locked() > options_.template_budget_bytes) {
        return "templates hold " + std::to_string(used_locked()) + " bytes, over the budget of " +
               std::to_string(options_.template_budget_bytes);
    }
    for (const auto& [key, t] : templates_) {
        if (!t.server) return "template of " + key + " has no process";
        if (t.size == 0) return "template of " + key + " counts no memory";
    }
    return std::nullopt;
}

}  // namespace vorn::host
