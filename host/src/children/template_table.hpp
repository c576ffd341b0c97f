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
// templates' sizes together); a full budget makes room only by letting go of
// a template whose key came less often within a lifetime, so keys taking
// turns never push each other's templates out before they are used. A
// template whose key's plans import more than it did (another filter of the
// same requirements, say, or a library imported inside `forward`) is made
// again with all of it, as often as the template thread's time allows:
// remakes together are held to a share of that time, each counted at least
// a second, so a key keeps learning while a filter that imports something
// new on every call cannot keep the thread busy. The time goes to the key
// that has waited longest for its remake, not to whichever asks first: a
// key whose plans come often and learn on every plan once took every remake
// while another that learned once was never made again.
// A template unused for a lifetime, or dead, is let go of; it ends once the
// last child forked from it has ended.
//
// The table is only bookkeeping: it never talks to a process. A template is
// a `std::shared_ptr<Server>` it compares by identity, a spare forked ahead a
// `Spare` it only holds; whether one ended, and how big it is, the keeper
// asks and tells. So the table's whole life is a sequence of calls, which
// the tests drive with stand-ins and a clock of their own.
//
// What holds after every call (`broken()` checks the first two):
// - a key is marked stale (made again for more modules) only while it has a
//   template: whatever waits for a template goes when the template goes;
// - the ready templates' sizes together stay within the budget, each
//   counted (an unknown size is never taken for none);
// - at most one template is being made at a time;
// - a refused key is not made before its refusal is over;
// - a remake is handed out only to a key in line that has waited as long as
//   any other (marked stale no later than any other stale key whose plans
//   still come and that is not refused);
// - whatever a call raises (the making it hands out, its count) it hands
//   out, or puts back when it throws.
//
// Owns all of the above under `mutex_`, touched by any thread; forks and
// waits happen outside it, by the keeper, and so does logging (the sink
// takes Python's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "keeper_counts.hpp"
#include "keeper_log.hpp"
#include "recent_map.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/host/children/child_keeper.hpp"
#include "vorn/host/children/fork_server.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/host/requirement_set.hpp"

namespace vorn::host {

// Remakes (a key's template made again for what its plans import beyond it)
// take at most this share of the template thread's time, over a while: each
// is paid for, when it ends, with time saved at this share of the clock's...
inline constexpr double kRemakeShare = 0.25;
// ...up to this much, so that a key that learns a few libraries in a row
// (a worker's first minutes) has them in its template at once...
inline constexpr std::chrono::seconds kRemakeSavings{10};
// ...and each costs at least this, however quick: past the savings, a key
// that imports something new on every call is remade at most once every
// kRemakeLeast / kRemakeShare, which also bounds the churn of processes.
inline constexpr std::chrono::seconds kRemakeLeast{1};

template <class Server, class Spare>
class BasicTemplateTable {
public:
    using Clock = std::chrono::steady_clock;
    using ServerPtr = std::shared_ptr<Server>;

    // What was let go of, to be ended outside the table's mutex.
    struct Dropped {
        std::vector<Spare> spares;
        std::vector<ServerPtr> servers;
    };
    // A template to make now: the keeper forks it from `python`'s fork server.
    struct Making {
        std::string key;
        std::string python;
        std::vector<std::string> modules;
    };
    struct Take {
        ServerPtr server;                 // the key's ready template, if any
        std::optional<Spare> spare;       // and its spare, forked ahead
        bool ask_modules = false;         // the take's child is asked its imports at its end
        std::optional<Making> make;
        Dropped dropped;
    };
    // One key as the table holds it, for the keeper's counts and the tests.
    struct KeyView {
        bool known = false;              // among the keys remembered
        bool stale = false;
        bool has_template = false;
        bool making = false;
        std::uint64_t template_size = 0;  // its ready template's size
        std::optional<Clock::time_point> refused_until;
        std::size_t remade = 0;
        // When it was last marked stale (kept after its remake), and when
        // its last few plans came.
        std::optional<Clock::time_point> stale_since;
        std::vector<Clock::time_point> seen;
        bool has_spare = false;           // its template's spare waits
        bool refilling = false;           // its template's next spare is on the way
    };

    // A take hands a spare over under the mutex: its move cannot fail halfway.
    static_assert(std::is_nothrow_move_constructible_v<Spare> && std::is_nothrow_move_assignable_v<Spare>);

    BasicTemplateTable(const ChildKeeperOptions& options, KeeperCounts& counts)
        : options_(options), counts_(counts), remake_credit_(kRemakeSavings) {}

    // A plan of `key` (`python`, `requirements`) wants a child: its ready
    // template and that template's spare, when it has one; a template to make.
    Take take(const std::string& key, std::string_view python, const RequirementSet& requirements)
        VORN_EXCLUDES(mutex_);
    // What the child of a take was found to have imported beyond what it
    // started with, or why it could not say; a template to make (again).
    std::optional<Making> learned(const std::string& key, const Result<std::vector<std::string>>& modules,
                                  Dropped& dropped) VORN_EXCLUDES(mutex_);
    // A template's first answer came, with its size (nothing when it could
    // not be read: such a template is not kept, so the budget never counts
    // an unknown size as none): it serves `key` unless the key has moved on
    // meanwhile or there is no room for it (false: the caller lets go of it).
    bool ready(const std::string& key, const ServerPtr& server, std::optional<std::uint64_t> size,
               Dropped& dropped) VORN_EXCLUDES(mutex_);
    // A template that failed (`which` null: before it was ready) is let go of
    // unless another took its place; its key gets none for a while when it
    // was `unsafe` or never got ready (logged once); one that died, or was
    // `retired` (it runs on, not answering: it forks nothing more and the
    // plans in its children run to their end), is logged so and made again
    // (returned) when its key still qualifies.
    std::optional<Making> failed(const std::string& key, const ServerPtr& which, const std::string& why,
                                 bool unsafe, bool retired, Dropped& dropped) VORN_EXCLUDES(mutex_);
    // A job of the keeper's about `key` failed unexpectedly: what it was
    // making is given up, its template (whose spare may never come) let go
    // of, and the key gets no template for a while, so that nothing waits
    // for an answer that will not come.
    void abandon(const std::string& key, const std::string& why, Dropped& dropped) VORN_EXCLUDES(mutex_);
    // The fork server did not answer `key`'s template fork in time (stopped,
    // wedged, or only slow on a loaded machine): the server is retired, not
    // the key, so the making is given up without a refusal and the key's
    // next plan asks again.
    void not_forked(const std::string& key, const std::string& why) VORN_EXCLUDES(mutex_);
    // A spare forked ahead from `server` waits for `key`'s next plan, unless
    // the key has moved on meanwhile: then it comes back, to be ended.
    std::optional<Spare> keep_spare(const std::string& key, const ServerPtr& server, Spare child)
        VORN_EXCLUDES(mutex_);
    // A take that found no spare while one is being forked for it: that
    // spare, when it comes within `limit` from `server` (the template forks
    // one child at a time, so a fork of the take's own would wait for it
    // first); nothing when no spare is on the way or the template went, and
    // `late` set when none came within `limit` (the template did not answer).
    std::optional<Spare> await_spare(const std::string& key, const ServerPtr& server,
                                     std::chrono::milliseconds limit, bool& late) VORN_EXCLUDES(mutex_);
    // After a take from `key`'s template: the template to fork its next
    // spare from, once (none when it has one or one is on the way).
    ServerPtr refill(const std::string& key) VORN_EXCLUDES(mutex_);
    // The ready templates, for the keeper to ask (outside the mutex) whether
    // each has ended; an ended one is then failed().
    std::vector<std::pair<std::string, ServerPtr>> held() const VORN_EXCLUDES(mutex_);
    // Templates unused past their lifetime, and spares `ended` says ended
    // (asked with the mutex held: it must not wait).
    void expire(Dropped& dropped, const std::function<bool(Spare&)>& ended) VORN_EXCLUDES(mutex_);
    void clear(Dropped& dropped) VORN_EXCLUDES(mutex_);

    std::size_t ready_count() const VORN_EXCLUDES(mutex_);
    ServerPtr server_of(const std::string& key) const VORN_EXCLUDES(mutex_);
    KeyView view(const std::string& key) const VORN_EXCLUDES(mutex_);
    // The ready templates' sizes together.
    std::uint64_t used_bytes() const VORN_EXCLUDES(mutex_);
    // The first of the invariants above that does not hold, if any.
    std::optional<std::string> broken() const VORN_EXCLUDES(mutex_);

private:
    struct KeyStats {
        std::string description;          // "python3 with numpy==2.1, scikit-learn==1.5"
        std::deque<Clock::time_point> seen;  // plans within a lifetime, the last few
        // What its plans imported, in the order first seen; none before an answer.
        std::optional<std::vector<std::string>> modules;
        // Its template lacks modules its plans import since (made again
        // when the remakes' share of time allows). Only while it has a
        // template.
        bool stale = false;
        // When it was last marked stale: remakes go to the key that has
        // waited longest.
        std::optional<Clock::time_point> stale_since;
        std::size_t remade = 0;
        std::optional<Clock::time_point> refused_until;
        bool told = false;                // its refusal was logged
        std::uint64_t size = 0;           // its template's last size, 0 before one was ready
    };
    struct Template {
        std::string python;
        ServerPtr server;
        std::optional<Spare> spare;
        Clock::time_point used;
        bool refilling = false;
        std::uint64_t size = 0;
    };
    using Templates = std::map<std::string, Template>;

    std::optional<Making> admit(const std::string& key, std::string_view python, KeyStats& stats, Dropped& dropped)
        VORN_REQUIRES(mutex_);
    // Room for `need` more bytes, made by letting go of templates whose keys
    // came less often than `often`; false when there is none to make.
    bool make_room(std::uint64_t need, std::size_t often, const std::string& except, Dropped& dropped)
        VORN_REQUIRES(mutex_);
    std::uint64_t used_locked() const VORN_REQUIRES(mutex_);
    std::size_t frequency(const std::string& key) VORN_REQUIRES(mutex_);
    void drop(typename Templates::iterator it, Dropped& dropped) VORN_REQUIRES(mutex_);
    void refuse(const std::string& key, const std::string& why, LogAfterUnlock& log) VORN_REQUIRES(mutex_);
    // The making under way is over (ready, failed or given up); a remake's
    // time is paid for.
    void end_making() VORN_REQUIRES(mutex_);
    // The remakes' time saved up to `now`.
    void earn_remake_time(Clock::time_point now) VORN_REQUIRES(mutex_);
    // Whether the remakes' saved time allows one more now.
    bool may_remake(Clock::time_point now) VORN_REQUIRES(mutex_);
    // Marks `stats` (whose key has a template) stale as of `now`, unless it
    // is already: its wait runs from its first mark.
    static void mark_stale(KeyStats& stats, Clock::time_point now);
    // Whether no other key waits for its remake longer than `key`, among
    // those that could be made now (plans still coming, not refused).
    bool first_in_line(const std::string& key, const KeyStats& stats, Clock::time_point now) VORN_REQUIRES(mutex_);
    std::string description_of(const std::string& key) VORN_REQUIRES(mutex_);

    const ChildKeeperOptions& options_;
    KeeperCounts& counts_;
    mutable Mutex mutex_;
    RecentMap<KeyStats> keys_ VORN_GUARDED_BY(mutex_){256};
    // Ready templates by key.
    Templates templates_ VORN_GUARDED_BY(mutex_);
    // Told when a spare is kept or a template let go of.
    CondVar spare_kept_;
    // The key whose template is being made: one at a time (each costs its
    // imports' time on a core).
    std::optional<std::string> making_ VORN_GUARDED_BY(mutex_);
    Clock::time_point making_since_ VORN_GUARDED_BY(mutex_);
    bool making_remake_ VORN_GUARDED_BY(mutex_) = false;
    // How many of its key's modules it imports (they are kept in the order
    // first seen, so those are the first).
    std::size_t making_modules_ VORN_GUARDED_BY(mutex_) = 0;
    // The template thread's time saved for remakes (below zero: owed), as
    // of `credit_at_`; earned at a share of the clock's time.
    Clock::duration remake_credit_ VORN_GUARDED_BY(mutex_);
    std::optional<Clock::time_point> credit_at_ VORN_GUARDED_BY(mutex_);
};

using TemplateTable = BasicTemplateTable<ForkServer, PythonProcess>;
extern template class BasicTemplateTable<ForkServer, PythonProcess>;

}  // namespace vorn::host
