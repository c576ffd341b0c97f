// ChildKeeper: the worker's Python children from start to end. Each plan or
// stream gets a fresh child, which only receives LOAD:
// - A plan whose key (interpreter and requirement set) has a template gets a
//   child forked from it, with the libraries the key's plans used imported
//   (TemplateTable says when one is made, and how many are kept).
// - Any other plan gets a spare of the interpreter's bare fork server, which
//   imports nothing (BarePool): a plan never waits for another's imports.
// A forked child answers a NOOP within the answer limit before its LOAD, or
// a child is started in its place. A child let go of is ended off the path
// of whoever let go: at the end of its key's first plan it is asked which
// modules it imported, then it is shut down (within the answer limit), and
// it and everything below it killed and reaped.
//
// Four threads of its own (JobThread), each with its queue: the start
// thread starts every interpreter, so that the kernel ends them all when the
// worker ends (a child's parent-death signal is tied to the thread that
// started it), and checks lifetimes; the end thread ends children; the
// template thread waits for templates' imports; the refill thread forks a
// template's next spare, never behind an interpreter's start. A job that
// throws is logged with what it was doing, its key left refused for a
// while, and the keeper goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/host/requirement_set.hpp"

namespace vorn::host {

// Spares of a bare fork server per interpreter: a plan or stream takes one,
// and another is forked at once; the second serves a client calling again
// before the first is replaced.
inline constexpr std::size_t kSparesPerInterpreter = 2;
// Bare spares waiting at once, all interpreters together; past this the
// longest-waiting spare is ended.
inline constexpr std::size_t kMaxSpares = 4;
// A spare not taken within this time is ended: its interpreter is no longer
// in recent use, and an idle child costs tens of megabytes. A fork server
// that has not forked for as long is let go of too.
inline constexpr std::chrono::minutes kSpareLifetime{10};
// A template unused for as long is let go of; it ends once the last child
// forked from it has ended (its children die with it). A key is made a
// template once its plans come again within as long.
inline constexpr std::chrono::minutes kTemplateLifetime{10};
// The templates' memory (their proportional set sizes together) is kept
// within this share of the machine's: 1/8.
inline constexpr std::uint64_t kTemplateBudgetShare = 8;
// A key whose template was unsafe (threads, descriptors) or failed is not
// tried again for as long.
inline constexpr std::chrono::minutes kUnsafeTemplateMemory{10};
// A template's imports may take this long (a large library on a loaded
// machine) before it is given up.
inline constexpr std::chrono::seconds kTemplateImportLimit{120};

struct ChildKeeperOptions {
    // Off: every child is started when it is asked for (no spare, no fork
    // server, no template).
    bool spares = true;
    std::chrono::steady_clock::duration spare_lifetime = kSpareLifetime;
    std::chrono::steady_clock::duration template_lifetime = kTemplateLifetime;
    // How long a child, fork server or template that is given no work may
    // take to answer (NOOP, SHUTDOWN, MODULES, a fork) before it is taken
    // for stopped or wedged, and ended or replaced.
    std::chrono::milliseconds answer_limit = kChildAnswerLimit;
    // The templates' memory together; 0: an eighth of the machine's.
    std::uint64_t template_budget_bytes = 0;
    // The clock lifetimes are measured with (tests move one by hand).
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::chrono::steady_clock::time_point now() const {
        return clock ? clock() : std::chrono::steady_clock::now();
    }
    // How often waiting spares are checked for an early end and for age.
    std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(500);
};

class ChildKeeper {
public:
    explicit ChildKeeper(ChildKeeperOptions options = {});
    // Ends the spares, the templates and every child already let go of, then
    // joins the keeper's threads; children still held elsewhere are ended by
    // their last user.
    ~ChildKeeper();
    ChildKeeper(const ChildKeeper&) = delete;
    ChildKeeper& operator=(const ChildKeeper&) = delete;

    // A child of `python` with `filters` loaded: forked from the template of
    // `python` and `requirements` (the plan's) when it has one ready, else a
    // waiting spare, else one forked or started now. The last handle let go
    // of ends the child on the end thread. A spare, template or fork server
    // that died, and a forked child or server that does not answer, is no
    // failure: a child is started in its place. A child started here that
    // ends before answering LOAD fails the call with "python child
    // ({python}) ended before its first command ({how}): {transport error}".
    // Other errors: those of PythonProcess::start and PythonProcess::load.
    Result<PythonProcessPtr> take(std::string_view python, const std::vector<ChildFilter>& filters,
                                  const RequirementSet& requirements = {});

    struct Counts {
        std::uint64_t started = 0;       // children started, spares included
        std::uint64_t spares_taken = 0;  // takes served by a waiting spare
        std::uint64_t ended = 0;         // children ended by the keeper
        std::uint64_t forked = 0;        // children forked by a fork server
        std::uint64_t templated = 0;     // takes served by a child of a template
        std::uint64_t templates_made = 0;  // templates asked for
    };
    Counts counts() const;
    // Spares of the bare fork servers waiting now.
    std::size_t spares() const;
    // Templates ready to fork now.
    std::size_t templates() const;
    // The pid of the ready template of `python` and `requirements`, if any.
    std::optional<pid_t> template_pid(std::string_view python, const RequirementSet& requirements) const;
    // Returns once every child let go of so far has been ended and the
    // spares asked for so far have started.
    void settle() const;

    struct Parts;

private:
    std::shared_ptr<Parts> parts_;
};

}  // namespace vorn::host
