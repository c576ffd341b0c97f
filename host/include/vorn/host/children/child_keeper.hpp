// ChildKeeper: the worker's Python children from start to end. One thread of
// its own, living as long as the keeper, starts every interpreter, so that
// the kernel kills them all when the worker dies (a child's parent-death
// signal is tied to the thread that started it). Each plan or stream still
// gets a fresh child, which only receives LOAD:
// - A plan whose filters name requirements gets a child forked from its
//   key's template (the interpreter and the requirement set): a process
//   forked from the interpreter's fork server that has imported the modules
//   an earlier plan of the same key used and then only forks (ForkServer).
//   A template is made in the background after the first such plan, and is
//   forked from only while it runs one thread and holds no descriptor its
//   imports opened; a key whose template is unsafe is remembered for a while
//   and its plans import in their own child.
// - Any other plan (or one whose key has no template ready) gets a spare of
//   the bare fork server, which imports nothing: a plan never waits for
//   another plan's imports.
// A forked child must answer a NOOP within a few seconds before its LOAD, or
// a child is started in its place. Children let go of are ended (SHUTDOWN,
// kill of their process group, reap) on the keeper's thread, off the path of
// the request that let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/host/children/python_process.hpp"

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
// Templates: at most this many per interpreter and in all, the least
// recently used ending first; each holds its libraries' memory.
inline constexpr std::size_t kTemplatesPerInterpreter = 2;
inline constexpr std::size_t kMaxTemplates = 4;
// A template unused for as long is let go of; it ends once the last child
// forked from it has ended (its children die with it).
inline constexpr std::chrono::minutes kTemplateLifetime{10};
// A key whose template was unsafe (threads, descriptors) or failed is not
// tried again for as long.
inline constexpr std::chrono::minutes kUnsafeTemplateMemory{10};
// A template's imports may take this long (a large library on a loaded
// machine) before it is given up.
inline constexpr std::chrono::seconds kTemplateImportLimit{120};
// A forked child answers its NOOP within this time, or is replaced.
inline constexpr std::chrono::seconds kForkedAnswerLimit{3};

struct ChildKeeperOptions {
    // Off: every child is started when it is asked for (no spare, no fork
    // server, no template).
    bool spares = true;
    std::chrono::steady_clock::duration spare_lifetime = kSpareLifetime;
    std::chrono::steady_clock::duration template_lifetime = kTemplateLifetime;
    std::chrono::milliseconds forked_answer_limit = kForkedAnswerLimit;
    // How often waiting spares are checked for an early end and for age.
    std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(500);
};

class ChildKeeper {
public:
    explicit ChildKeeper(ChildKeeperOptions options = {});
    // Ends the spares and every child already let go of, then joins the
    // keeper's thread; children still held elsewhere are killed by the
    // kernel as that thread ends.
    ~ChildKeeper();
    ChildKeeper(const ChildKeeper&) = delete;
    ChildKeeper& operator=(const ChildKeeper&) = delete;

    // A child of `python` with `filters` loaded: forked from the template of
    // `python` and `requirements` ("name==version", the plan's) when it has
    // one ready, else a waiting spare, else one forked or started now. After
    // the LOAD of a key without a template, the modules the filters used
    // (those the requirements or the standard library provide) make one in
    // the background. The last handle let go of ends the child on the
    // keeper's thread. A spare, template or fork server that died, and a
    // forked child that does not answer, is no failure: a child is started
    // in its place. A child started here that ends before answering LOAD
    // fails the call with "python child ({python}) ended before its first
    // command ({how}): {transport error}". Other errors: those of
    // PythonProcess::start and PythonProcess::load.
    Result<PythonProcessPtr> take(std::string_view python, const std::vector<ChildFilter>& filters,
                                  const std::vector<std::string>& requirements = {});

    struct Counts {
        std::uint64_t started = 0;       // children started, spares included
        std::uint64_t spares_taken = 0;  // takes served by a waiting spare
        std::uint64_t ended = 0;         // children ended by the keeper
        std::uint64_t forked = 0;        // children forked by a fork server
        std::uint64_t templated = 0;     // takes served by a child of a template
    };
    Counts counts() const;
    // Spares of the bare fork servers waiting now.
    std::size_t spares() const;
    // Templates ready to fork now.
    std::size_t templates() const;
    // The pid of the ready template of `python` and `requirements`, if any.
    std::optional<pid_t> template_pid(std::string_view python, const std::vector<std::string>& requirements) const;
    // Returns once every child let go of so far has been ended.
    void settle() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vorn::host
