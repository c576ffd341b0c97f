// TemplateTable: what the keeper knows per key (an interpreter and a
// requirement set) and the templates it keeps: processes that imported the
// modules a key's plans used and then only fork, so that the key's later
// plans start with them imported.
//
// Per key (the 256 seen last; the least recently seen let go of first): when
// its plans came within a template's lifetime, the modules its plans' children
// had imported by their plans' end (asked then, off the plan's path; each
// answer adds to what is remembered, an empty one too), and until when it gets
// no template after one was unsafe or failed.
//
// A template is made where it will be used: for a key seen again within a
// template's lifetime, one at a time, within a budget of memory (the
// templates' proportional set sizes together); a full budget makes room only
// by letting go of a template whose key came less often within a lifetime,
// so keys taking turns never push each other's templates out before they
// are used. A template whose key's plans import more than it did (another
// filter of the same requirements, say) is made again with all of it, a few
// times at most. A template unused for a lifetime, or dead, is let go of; it
// ends once the last child forked from it has ended.
//
// Owns all of the above under `mutex_`, touched by any thread; forks and
// waits happen outside it, by the keeper.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper_counts.hpp"
#include "recent_map.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/host/children/child_keeper.hpp"
#include "vorn/host/children/fork_server.hpp"

namespace vorn::host {

class TemplateTable {
public:
    using Clock = std::chrono::steady_clock;

    // What was let go of, to be ended outside the table's mutex.
    struct Dropped {
        std::vector<PythonProcess> spares;
        std::vector<std::shared_ptr<ForkServer>> servers;
    };
    // A template to make now: the keeper forks it from `python`'s fork server.
    struct Making {
        std::string key;
        std::string python;
        std::vector<std::string> modules;
    };
    struct Take {
        std::shared_ptr<ForkServer> server;       // the key's ready template, if any
        std::optional<PythonProcess> spare;       // and its spare, forked ahead
        bool ask_modules = false;                 // the take's child is asked its imports at its end
        std::optional<Making> make;
        Dropped dropped;
    };

    TemplateTable(const ChildKeeperOptions& options, KeeperCounts& counts) : options_(options), counts_(counts) {}

    // A plan of `key` (`python`, `requirements`) wants a child: its ready
    // template and that template's spare, when it has one; a template to make.
    Take take(const std::string& key, std::string_view python, const RequirementSet& requirements)
        VORN_EXCLUDES(mutex_);
    // What the child of a take was found to have imported beyond what it
    // started with, or why it could not say; a template to make (again).
    std::optional<Making> learned(const std::string& key, const Result<std::vector<std::string>>& modules,
                                  Dropped& dropped) VORN_EXCLUDES(mutex_);
    // A template's first answer came, with its size: it serves `key` unless
    // the key has moved on meanwhile or there is no room for it (false: the
    // caller lets go of it).
    bool ready(const std::string& key, const std::shared_ptr<ForkServer>& server, std::uint64_t pss,
               Dropped& dropped) VORN_EXCLUDES(mutex_);
    // A template that failed (`which` null: before it was ready) is let go of
    // unless another took its place; its key gets none for a while when it
    // was unsafe or never got ready (logged once); one that died is made
    // again (returned) when its key still qualifies.
    std::optional<Making> failed(const std::string& key, const std::shared_ptr<ForkServer>& which,
                                 const std::string& why, Dropped& dropped) VORN_EXCLUDES(mutex_);
    // A spare forked ahead from `server` waits for `key`'s next plan, unless
    // the key has moved on meanwhile: then it comes back, to be ended.
    std::optional<PythonProcess> keep_spare(const std::string& key, const std::shared_ptr<ForkServer>& server,
                                            PythonProcess child) VORN_EXCLUDES(mutex_);
    // A take that found no spare while one is being forked for it: that
    // spare, when it comes within `limit` from `server` (the template forks
    // one child at a time, so a fork of the take's own would wait for it
    // first); nothing when no spare is on the way or the template went, and
    // `late` set when none came within `limit` (the template did not answer).
    std::optional<PythonProcess> await_spare(const std::string& key, const std::shared_ptr<ForkServer>& server,
                                             std::chrono::milliseconds limit, bool& late) VORN_EXCLUDES(mutex_);
    // After a take from `key`'s template: the template to fork its next
    // spare from, once (none when it has one or one is on the way).
    std::shared_ptr<ForkServer> refill(const std::string& key) VORN_EXCLUDES(mutex_);
    // Templates unused past their lifetime or dead, and spares that died;
    // the dead ones to make again.
    std::vector<Making> check(Dropped& dropped) VORN_EXCLUDES(mutex_);
    void clear(Dropped& dropped) VORN_EXCLUDES(mutex_);

    std::size_t ready_count() const VORN_EXCLUDES(mutex_);
    std::optional<pid_t> pid_of(const std::string& key) const VORN_EXCLUDES(mutex_);

private:
    struct KeyStats {
        std::string description;          // "python3 with numpy==2.1, scikit-learn==1.5"
        std::deque<Clock::time_point> seen;  // plans within a lifetime, the last few
        // What its plans imported, in the order first seen; none before an answer.
        std::optional<std::vector<std::string>> modules;
        // Its template lacks modules its plans import since (made again, a
        // few times at most).
        bool stale = false;
        std::size_t remade = 0;
        std::optional<Clock::time_point> refused_until;
        bool told = false;                // its refusal was logged
        std::uint64_t pss = 0;            // its template's last size, 0 unknown
    };
    struct Template {
        std::string python;
        std::shared_ptr<ForkServer> server;
        std::optional<PythonProcess> spare;
        Clock::time_point used;
        bool refilling = false;
        std::uint64_t pss = 0;
    };

    std::optional<Making> admit(const std::string& key, std::string_view python, KeyStats& stats, Dropped& dropped)
        VORN_REQUIRES(mutex_);
    // Room for `need` more bytes, made by letting go of templates whose keys
    // came less often than `often`; false when there is none to make.
    bool make_room(std::uint64_t need, std::size_t often, const std::string& except, Dropped& dropped)
        VORN_REQUIRES(mutex_);
    std::size_t frequency(const std::string& key) VORN_REQUIRES(mutex_);
    void drop(std::map<std::string, Template>::iterator it, Dropped& dropped) VORN_REQUIRES(mutex_);
    void refuse(const std::string& key, const std::string& why) VORN_REQUIRES(mutex_);

    const ChildKeeperOptions& options_;
    KeeperCounts& counts_;
    mutable Mutex mutex_;
    RecentMap<KeyStats> keys_ VORN_GUARDED_BY(mutex_){256};
    // Ready templates by key.
    std::map<std::string, Template> templates_ VORN_GUARDED_BY(mutex_);
    // Told when a spare is kept or a template let go of.
    CondVar spare_kept_;
    // The key whose template is being made: one at a time (each costs its
    // imports' time on a core).
    std::optional<std::string> making_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::host
