// ChildKeeper: the worker's Python children from start to end. One thread of
// its own, living as long as the keeper, starts every child, so that the
// kernel kills them all when the worker dies (a child's parent-death signal
// is tied to the thread that started it). It keeps ready spare children per
// recently used interpreter (started, the child script's imports done or
// under way, no filter loaded) and hands one to the next plan or stream,
// which only sends LOAD: each plan still gets a fresh child. A spare is
// forked from the interpreter's fork server (see ForkServer), started with
// the first spare of that interpreter, and then imports, itself, the
// modules the recent plans' filters used (RecentImports): a plan with the
// same libraries pays neither the start nor the imports. The fork server
// never imports them (a fork after numpy's threads start can hang). Children
// let go of are ended (SHUTDOWN, kill, reap) on the keeper's thread, off
// the path of the request that let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/host/python_process.hpp"

namespace vorn::host {

// Spares per interpreter: a plan or stream takes one, and another is started
// at once; but a spare that imports the recent plans' libraries (numpy and
// scikit-learn take a second or more) is not ready for a client calling
// again right away, so a second one waits behind it.
inline constexpr std::size_t kSparesPerInterpreter = 2;
// Spares waiting at once, all interpreters together (the default one and
// each plan environment in recent use); past this the longest-waiting spare
// is ended, so a worker serving many environments holds a few idle
// children, not two per environment it ever saw.
inline constexpr std::size_t kMaxSpares = 4;
// A spare not taken within this time is ended: its interpreter is no longer
// in recent use, and an idle child costs tens of megabytes. A fork server
// that has not forked for as long is let go of too.
inline constexpr std::chrono::minutes kSpareLifetime{10};

struct ChildKeeperOptions {
    // Off: every child is started when it is asked for (no spare, no fork server).
    bool spares = true;
    std::chrono::steady_clock::duration spare_lifetime = kSpareLifetime;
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

    // A child of `python` with `filters` loaded: a waiting spare when there
    // is one, else one started now; once it has loaded, the modules its
    // filters use are noted for the spares (a waiting spare that does not
    // import them all is replaced), and new spares are started in the
    // background at once. The last handle let go of ends the child on
    // the keeper's thread. A spare (or its fork server) that died while it
    // waited, or failed to start, is no failure: this call starts a child in
    // its place, and no spare of `python` is started again until such a
    // child has started here. A child started here that ends before
    // answering LOAD fails the call with "python child ({python}) ended
    // before its first command ({how}): {transport error}". Other errors:
    // those of PythonProcess::start and PythonProcess::load.
    Result<PythonProcessPtr> take(std::string_view python, const std::vector<ChildFilter>& filters);

    struct Counts {
        std::uint64_t started = 0;       // children started, spares included
        std::uint64_t spares_taken = 0;  // takes served by a waiting spare
        std::uint64_t ended = 0;         // children ended by the keeper
        std::uint64_t forked = 0;        // children forked by a fork server
    };
    Counts counts() const;
    // Spares waiting now.
    std::size_t spares() const;
    // Returns once every child let go of so far has been ended.
    void settle() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vorn::host
