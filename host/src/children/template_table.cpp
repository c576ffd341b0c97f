#include "template_table.hpp"

#include <algorithm>

#include "keeper_log.hpp"

namespace vorn::host {

namespace {

// Plans of a key remembered within a lifetime: enough to rank keys that
// take turns, small enough to keep 256 keys cheap.
constexpr std::size_t kSightings = 16;
// A key's template is made again for modules its plans import beyond it at
// most this many times: a filter that imports something new each time
// (generated modules, say) does not keep the template thread busy.
constexpr std::size_t kRemakes = 3;

// "python3 with numpy==2.1, scikit-learn==1.5" for the log.
std::string describe(std::string_view python, const RequirementSet& requirements) {
    std::string text(python);
    text += " with ";
    for (const std::string& line : requirements.lines()) {
        if (&line != &requirements.lines().front()) text += ", ";
        text += line;
    }
    return text;
}

std::string python_of(const std::string& key) { return key.substr(0, key.find('\n')); }

}  // namespace

TemplateTable::Take TemplateTable::take(const std::string& key, std::string_view python,
                                        const RequirementSet& requirements) {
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

std::optional<TemplateTable::Making> TemplateTable::learned(const std::string& key,
                                                            const Result<std::vector<std::string>>& modules,
                                                            Dropped& dropped) {
    MutexLock lock(mutex_);
    KeyStats* stats = keys_.find(key);
    if (stats == nullptr || !modules) return std::nullopt;
    if (!stats->modules) stats->modules.emplace();
    std::vector<std::string>& known = *stats->modules;
    const std::size_t before = known.size();
    for (const std::string& name : *modules)
        if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
    // A ready template that lacks what the key's plans import now.
    if (known.size() > before && templates_.contains(key)) stats->stale = true;
    return admit(key, python_of(key), *stats, dropped);
}

std::size_t TemplateTable::frequency(const std::string& key) {
    KeyStats* stats = keys_.find(key);
    if (stats == nullptr) return 0;
    const auto now = options_.now();
    std::size_t n = 0;
    for (const auto& at : stats->seen) n += now - at < options_.template_lifetime;
    return n;
}

std::optional<TemplateTable::Making> TemplateTable::admit(const std::string& key, std::string_view python,
                                                          KeyStats& stats, Dropped& dropped) {
    if (!options_.spares || !stats.modules || stats.modules->empty() || making_) return std::nullopt;
    const bool remake = stats.stale && stats.remade < kRemakes;
    if (templates_.contains(key) && !remake) return std::nullopt;
    if (stats.refused_until) {
        if (options_.now() < *stats.refused_until) return std::nullopt;
        stats.refused_until.reset();
    }
    // Made where it will be used: for a key whose plans came again within a
    // lifetime.
    if (stats.seen.size() < 2) return std::nullopt;
    // Its size is known once one was made; before, only a budget with room
    // left takes it. A template made again takes its old one's place.
    const std::uint64_t old_size = remake ? templates_.at(key).pss : 0;
    const std::uint64_t need = std::max<std::uint64_t>(stats.pss, 1);
    if (!make_room(need > old_size ? need - old_size : 0, stats.seen.size(), key, dropped)) return std::nullopt;
    if (remake) {
        stats.stale = false;
        ++stats.remade;
    }
    making_ = key;
    counts_.templates_made.fetch_add(1);
    return Making{key, std::string(python), *stats.modules};
}

bool TemplateTable::make_room(std::uint64_t need, std::size_t often, const std::string& except, Dropped& dropped) {
    auto used = [&]() VORN_REQUIRES(mutex_) {
        std::uint64_t total = 0;
        for (const auto& [k, t] : templates_) total += t.pss;
        return total;
    };
    while (used() + need > options_.template_budget_bytes) {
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

bool TemplateTable::ready(const std::string& key, const std::shared_ptr<ForkServer>& server, std::uint64_t pss,
                          Dropped& dropped) {
    MutexLock lock(mutex_);
    if (making_ != key) return false;
    making_.reset();
    KeyStats* stats = keys_.find(key);
    if (stats) stats->pss = pss;
    // The template it replaces (made again) goes now; the key's room is the
    // new one's.
    if (auto old = templates_.find(key); old != templates_.end()) drop(old, dropped);
    if (!make_room(pss, stats ? frequency(key) : 0, key, dropped)) return false;
    templates_.insert_or_assign(key, Template{python_of(key), server, std::nullopt, options_.now(), false, pss});
    return true;
}

void TemplateTable::drop(std::map<std::string, Template>::iterator it, Dropped& dropped) {
    if (it->second.spare) dropped.spares.push_back(std::move(*it->second.spare));
    if (it->second.server) dropped.servers.push_back(std::move(it->second.server));
    templates_.erase(it);
    spare_kept_.notify_all();
}

void TemplateTable::refuse(const std::string& key, const std::string& why) {
    KeyStats& stats = keys_.touch(key);
    stats.refused_until = options_.now() + kUnsafeTemplateMemory;
    if (std::exchange(stats.told, true)) return;
    keeper_log(wire::LogLevel::Info, "no template for " + stats.description + ": " + why +
                                         "; its plans import their libraries in their own child");
}

std::optional<TemplateTable::Making> TemplateTable::failed(const std::string& key,
                                                          const std::shared_ptr<ForkServer>& which,
                                                          const std::string& why, Dropped& dropped) {
    // Asked before the mutex: the template's own lock may be held a while.
    const bool unsafe = which && which->unsafe();
    MutexLock lock(mutex_);
    if (!which && making_ == key) making_.reset();
    auto it = templates_.find(key);
    const bool held = which && it != templates_.end() && it->second.server == which;
    if (held) drop(it, dropped);
    // One that died is replaced after the key's next plan; one that refused
    // or never got ready is not tried again for a while.
    if (!which || unsafe) {
        refuse(key, why);
        return std::nullopt;
    }
    if (!held) return std::nullopt;  // let go of, and told, where it failed first
    KeyStats* stats = keys_.find(key);
    keeper_log(wire::LogLevel::Warn, "template for " + (stats ? stats->description : python_of(key)) + " lost: " + why);
    return stats ? admit(key, python_of(key), *stats, dropped) : std::nullopt;
}

std::optional<PythonProcess> TemplateTable::keep_spare(const std::string& key,
                                                       const std::shared_ptr<ForkServer>& server, PythonProcess child) {
    MutexLock lock(mutex_);
    auto it = templates_.find(key);
    if (it == templates_.end() || it->second.server != server) return child;
    it->second.refilling = false;
    if (it->second.spare) return child;
    it->second.spare = std::move(child);
    spare_kept_.notify_all();
    return std::nullopt;
}

std::optional<PythonProcess> TemplateTable::await_spare(const std::string& key,
                                                        const std::shared_ptr<ForkServer>& server,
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

std::shared_ptr<ForkServer> TemplateTable::refill(const std::string& key) {
    MutexLock lock(mutex_);
    auto it = templates_.find(key);
    if (it == templates_.end() || it->second.spare || it->second.refilling) return nullptr;
    it->second.refilling = true;
    return it->second.server;
}

std::vector<TemplateTable::Making> TemplateTable::check(Dropped& dropped) {
    // Whether each ended is asked outside the mutex: a fork may hold a
    // template's own lock for the answer limit.
    std::vector<std::pair<std::string, std::shared_ptr<ForkServer>>> ready;
    {
        MutexLock lock(mutex_);
        for (const auto& [key, t] : templates_) ready.emplace_back(key, t.server);
    }
    std::vector<std::pair<std::string, std::shared_ptr<ForkServer>>> dead;
    for (auto& [key, server] : ready)
        if (server->reap_if_ended()) dead.emplace_back(key, server);
    std::vector<Making> remade;
    for (const auto& [key, server] : dead)
        if (auto again = failed(key, server, "it ended", dropped)) remade.push_back(std::move(*again));
    MutexLock lock(mutex_);
    const auto now = options_.now();
    for (auto it = templates_.begin(); it != templates_.end();) {
        Template& t = it->second;
        if (t.spare && t.spare->reap_if_ended()) {
            dropped.spares.push_back(std::move(*t.spare));
            t.spare.reset();
        }
        if (now - t.used >= options_.template_lifetime) {
            drop(it++, dropped);
        } else {
            ++it;
        }
    }
    return remade;
}

void TemplateTable::clear(Dropped& dropped) {
    MutexLock lock(mutex_);
    making_.reset();
    while (!templates_.empty()) drop(templates_.begin(), dropped);
}

std::size_t TemplateTable::ready_count() const {
    MutexLock lock(mutex_);
    return templates_.size();
}

std::optional<pid_t> TemplateTable::pid_of(const std::string& key) const {
    MutexLock lock(mutex_);
    auto it = templates_.find(key);
    if (it == templates_.end()) return std::nullopt;
    return it->second.server->pid();
}

}  // namespace vorn::host
