// ChildStarter: the keeper's start thread and its work. Every interpreter is
// started here (a spare, a take's child, a fork server), so that the kernel
// ends them all when the worker ends; its tick checks lifetimes.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "job_thread.hpp"
#include "keeper_state.hpp"
#include "keyed_guard.hpp"
#include "vorn/host/children/python_process.hpp"

namespace vorn::host {

class ChildEnder;
class TemplateMaker;

// Where a child of a take came from: what its failure says about the rest.
enum class Source { BareSpare, BareFork, Started };

class ChildStarter {
public:
    // What a take's child is handed over with, and where it came from.
    using Hand = std::move_only_function<void(Result<PythonProcess>, Source)>;

    // Nothing is started once the keeper is ending.
    ChildStarter(KeeperState& state, ChildEnder& ender, TemplateMaker& maker)
        : state_(state), ender_(ender), maker_(maker) {}

    // A job for the start thread, for work that may start an interpreter;
    // false (and `job` dropped) once the keeper ends.
    bool post(JobThread::Job job) { return starts_.post(std::move(job)); }
    // On the start thread, for a take that waits: a child of `python` given
    // to `hand`, a waiting spare when `spare_ok`, else one forked or started
    // (afresh with `spawn`). False (and nothing started) once the keeper ends.
    bool start_for_take(const std::string& python, bool spare_ok, bool spawn, Hand hand);
    // After a take's LOAD: the spares of `python` the pool wants, started.
    void renew_spares(const std::string& python, Source source);

    // Returns once every job posted so far has run.
    void settle() const { starts_.settle(); }
    // The start thread's last jobs run on the caller's thread; with the
    // keeper ending they give up at once.
    void close() { starts_.finish(); }

private:
    // The tick: spares and templates that ended or outlived their time.
    void check();

    KeeperState& state_;
    ChildEnder& ender_;
    TemplateMaker& maker_;
    const KeyedGuard keyed_{state_.templates, ender_};
    // Declared last, stopped first: its jobs and tick use the members above.
    JobThread starts_{"start", state_.options.check_interval, [this] { check(); }};
};

}  // namespace vorn::host
