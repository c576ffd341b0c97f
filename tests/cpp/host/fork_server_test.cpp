// Children forked by a fork server: clean copies of an interpreter that has
// loaded nothing, driven like started children, their ends reported by the
// server, their signals never reaching another process; a server that fails
// at start fails its first fork with how it ended, and a server lives as
// long as a child of its does.
#include "common/hang_deadline.hpp"
#include "vorn/host/children/fork_server.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "common/watched_process.hpp"
#include "log_capture.hpp"
#include "python_fixture.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using testing::PythonChildTest;
using testing::alive;
using testing::reaped;
using testing::TempDir;

// A member of a child's JSON result as a number (0 when it is missing).
double member(const wire::Json& doc, std::string_view key) {
    const wire::Json* v = doc.get(key);
    return v && v->is_number() ? v->to_f64() : 0;
}

Value tensor(std::vector<double> values) {
    auto n = values.size();
    return Value::tensor(std::move(values), {n});
}

// The status once the child has ended (polled: the server reports it).
std::optional<ExitStatus> ended(PythonProcess& child, std::chrono::milliseconds within = test_support::kHangDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = child.reap_if_ended()) return status;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

class ForkServerTest : public PythonChildTest {
protected:
    std::shared_ptr<ForkServer> server() {
        auto s = ForkServer::start("python3");
        EXPECT_TRUE(s) << s.error().message();
        return s ? *s : nullptr;
    }
};

TEST_F(ForkServerTest, ChildrenAreCleanCopiesThatAnswerAsStartedOnes) {
    auto s = server();
    ASSERT_TRUE(s);
    std::vector<wire::Json> seen;
    for (int i = 0; i < 2; ++i) {
        auto child = s->fork();
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(child->load({filter("m", "Mean"), filter("who", "Whoami")})) << "child " << i;
        auto state = child->fit("m", tensor({1, 2, 6}), nullptr);
        ASSERT_TRUE(state) << state.error().message();
        EXPECT_EQ(*child->forward("m", tensor({4}), *state), tensor({1}));
        auto who = child->forward("who", tensor({1}), Value::empty());
        ASSERT_TRUE(who) << who.error().message();
        ASSERT_TRUE(who->is_json());
        seen.push_back(who->as_json());
        EXPECT_EQ(member(seen.back(), "pid"), child->pid());
    }
    EXPECT_TRUE(s->served());
    for (const auto& who : seen) {
        EXPECT_EQ(member(who, "parent"), s->pid()) << "forked by the server";
        EXPECT_EQ(member(who, "calls"), 1) << "nothing of an earlier child is in a later one";
    }
    EXPECT_NE(member(seen[0], "pid"), member(seen[1], "pid"));
    EXPECT_NE(member(seen[0], "random"), member(seen[1], "random")) << "each child draws its own random numbers";
}

// However a child ends, the server reports it; once it is reported, a
// signal handle sends nothing (the pidfd names that child alone).
TEST_F(ForkServerTest, EndsAreReportedAndSignalsStopAtTheEnd) {
    auto s = server();
    ASSERT_TRUE(s);
    struct Case {
        const char* how;
        std::function<void(PythonProcess&)> end;
        ExitStatus expected;
    };
    const Case cases[] = {
        {"killed", [](PythonProcess& c) { EXPECT_TRUE(c.signal_handle().send(SIGKILL)); }, ExitStatus{{}, SIGKILL}},
        {"exits in a filter",
         [](PythonProcess& c) {
             auto out = c.forward("x", tensor({1}), Value::empty());
             ASSERT_FALSE(out);
             EXPECT_EQ(out.error().text(), "python process closed stdout (crashed?) (exit status 5)");
         },
         ExitStatus{5, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto child = s->fork();
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(child->load({filter("x", "ExitFive")}));
        ChildSignal handle = child->signal_handle();
        c.end(*child);
        auto status = ended(*child);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, c.expected.code);
        EXPECT_EQ(status->signal, c.expected.signal);
        EXPECT_FALSE(handle.send(0)) << "the child has been reaped";
    }
}

// The server reaps its children, and their parent-death signal ties them to
// it: a server killed outright takes its children along.
TEST_F(ForkServerTest, ChildrenEndWithTheirServer) {
    auto s = server();
    ASSERT_TRUE(s);
    auto child = s->fork();
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->load({filter("slow", "Sleeper")}));
    TempDir dir;
    const auto inside = dir.path / "inside";
    std::atomic<std::chrono::steady_clock::time_point> killed{};
    std::thread killer([pid = s->pid(), inside, &killed] {
        EXPECT_TRUE(testing::wait_for_file(inside));
        killed = std::chrono::steady_clock::now();
        ::kill(pid, SIGKILL);
    });
    auto out = child->forward("slow", testing::inside_marker(inside), Value::empty());
    killer.join();
    // Counted from the kill: only a child that outlived its server waits on.
    EXPECT_LT(std::chrono::steady_clock::now() - killed.load(), 30s);
    ASSERT_FALSE(out);
    EXPECT_TRUE(ended(*child));
    auto next = s->fork();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "fork server (python3) ended (killed by signal 9)");
    EXPECT_FALSE(s->usable());
}

// A child waiting for its next command ends with its server even when the
// parent-death signal does nothing: here its filter ignores SIGTERM; a
// signal that lands just before the child's read blocks is lost the same way.
TEST_F(ForkServerTest, AnIdleChildEndsWithItsServerWithoutTheSignal) {
    auto s = server();
    ASSERT_TRUE(s);
    auto child = s->fork();
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->load({filter("deaf", "DeafToTerm")}));
    ASSERT_EQ(*child->forward("deaf", tensor({1}), Value::empty()), tensor({1}));
    // Watched as a process: the server's report ends with the server.
    const test_support::Watched process(child->pid());
    ASSERT_TRUE(process.watching());
    ASSERT_EQ(::kill(s->pid(), SIGKILL), 0);
    EXPECT_TRUE(process.ended_within(test_support::kHangDeadline)) << "the child outlived its server";
}

// The last child let go of takes the server along, not before.
TEST_F(ForkServerTest, ServerLivesWhileAChildOfItsDoes) {
    auto s = server();
    ASSERT_TRUE(s);
    const pid_t server_pid = s->pid();
    auto child = s->fork();
    ASSERT_TRUE(child) << child.error().message();
    s.reset();
    ASSERT_TRUE(child->load({filter("id", "Identity")}));
    EXPECT_EQ(*child->forward("id", tensor({7}), Value::empty()), tensor({7}));
    EXPECT_TRUE(alive(server_pid));
    const pid_t child_pid = child->pid();
    child = std::unexpected(VornError::other("let go of"));
    EXPECT_TRUE(reaped(server_pid));
    EXPECT_TRUE(reaped(child_pid));
}

TEST_F(ForkServerTest, ServerThatEndsAtStartFailsItsForks) {
    TempDir dir;
    const auto fake = dir.path / "python3";
    std::ofstream(fake) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto s = ForkServer::start(fake.string());
    ASSERT_TRUE(s) << s.error().message();
    const std::string expected = "fork server (" + fake.string() + ") ended (exit status 3)";
    for (int i = 0; i < 2; ++i) {
        auto child = (*s)->fork();
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().text(), expected);
    }
    EXPECT_FALSE((*s)->served());
    EXPECT_FALSE((*s)->usable());
    EXPECT_TRUE(reaped((*s)->pid()));

    auto missing = ForkServer::start((dir.path / "no-such-python").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "failed to spawn python: No such file or directory (os error 2)");
}

// An interpreter that runs a thread of its own from start-up (a site hook)
// is never forked: the fork is refused with the reason, the server stays.
TEST_F(ForkServerTest, ServerWithAThreadRefusesToFork) {
    TempDir dir;
    std::ofstream(dir.path / "sitecustomize.py")
        << "import threading, time\nthreading.Thread(target=time.sleep, args=(3600,), daemon=True).start()\n";
    const char* old = std::getenv("PYTHONPATH");
    const std::string saved = old ? old : "";
    ::setenv("PYTHONPATH", dir.path.c_str(), 1);
    auto s = ForkServer::start("python3");
    if (old) ::setenv("PYTHONPATH", saved.c_str(), 1); else ::unsetenv("PYTHONPATH");
    ASSERT_TRUE(s) << s.error().message();
    auto child = (*s)->fork();
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "fork server (python3): the server runs 2 threads: it is not forked");
    EXPECT_TRUE((*s)->usable());
}

// A reaper (the fork server, or a template) that is stopped answers nothing
// and reports no end: every wait on it has a bound. Whatever waits for it (a
// child killed for its silence, a child let go of, a template that ended
// before or after its imports, a template silent on a fork) returns, and
// the stopped fork server is retired, never killed for it: it is never
// asked again (the keeper serves from a new one), a plan running in another
// child of its runs to its result, and the server ends, with everything
// below it, once the last holder lets go of it.
TEST_F(ForkServerTest, AStoppedReaperHoldsNoWaitAndIsRetiredNotKilled) {
    TempDir dir;
    // A template that imports this is still importing when it is killed.
    std::ofstream(dir.path / "vorn_slow_import.py") << "import time\ntime.sleep(60)\n";
    const char* old = std::getenv("PYTHONPATH");
    const std::string saved = old ? old : "";
    ::setenv("PYTHONPATH", dir.path.c_str(), 1);
    struct Setup {
        std::shared_ptr<ForkServer> server;
        std::vector<pid_t> below;  // what the case made below the server
    };
    struct Case {
        const char* name;
        // Stops the server (and what else the case needs), then waits on it
        // as the keeper would: the error that wait gave, "" for none.
        std::function<std::string(Setup&)> act;
        std::string expected;
    };
    auto forked = [](Setup& s, const char* name = "Identity") {
        auto child = s.server->fork();
        EXPECT_TRUE(child) << child.error().message();
        if (child) {
            EXPECT_TRUE(child->load({filter("f", name)}));
            s.below.push_back(child->pid());
        }
        return child;
    };
    auto ready_template = [](Setup& s, std::vector<std::string> modules, bool wait) {
        auto t = s.server->fork_template(modules);
        EXPECT_TRUE(t) << t.error().message();
        if (!t) return std::shared_ptr<ForkServer>();
        s.below.push_back((*t)->pid());
        if (wait) {
            EXPECT_TRUE((*t)->ready(test_support::kHangDeadline));
        }
        return *t;
    };
    const Case cases[] = {
        {"a silent child is killed",
         [&](Setup& s) {
             auto child = forked(s);
             if (!child) return std::string("no child");
             ::kill(s.server->pid(), SIGSTOP);
             ::kill(child->pid(), SIGSTOP);
             EXPECT_EQ(child->ping(300ms), Heard::Silence);
             return std::string();
         },
         ""},
        {"a child is let go of",
         [&](Setup& s) {
             auto child = forked(s);
             if (!child) return std::string("no child");
             ::kill(s.server->pid(), SIGSTOP);
             child->end(300ms);
             return std::string();
         },
         ""},
        {"a template ended",
         [&](Setup& s) {
             auto t = ready_template(s, {}, true);
             if (!t) return std::string("no template");
             ::kill(s.server->pid(), SIGSTOP);
             ::kill(t->pid(), SIGKILL);
             auto child = t->fork(300ms);
             return child ? std::string() : child.error().text();
         },
         "template (python3) ended (how is not known)"},
        {"a template ended during its imports",
         [&](Setup& s) {
             auto t = ready_template(s, {"vorn_slow_import"}, false);
             if (!t) return std::string("no template");
             ::kill(s.server->pid(), SIGSTOP);
             ::kill(t->pid(), SIGKILL);
             auto ready = t->ready(test_support::kHangDeadline);
             return ready ? std::string() : ready.error().text();
         },
         "template (python3) ended during its imports (how is not known)"},
        {"a template is silent on a fork",
         [&](Setup& s) {
             auto t = ready_template(s, {}, true);
             if (!t) return std::string("no template");
             ::kill(s.server->pid(), SIGSTOP);
             ::kill(t->pid(), SIGSTOP);
             auto child = t->fork(300ms);
             return child ? std::string() : child.error().text();
         },
         "template (python3) did not answer a fork within 300 ms (stopped or wedged)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setup setup{server(), {}};
        ASSERT_TRUE(setup.server);
        ASSERT_TRUE(setup.server->ready(test_support::kHangDeadline));
        const test_support::Watched server_end(setup.server->pid());
        // Another client's plan, inside its filter as the server stops.
        auto running = forked(setup, "Gate");
        ASSERT_TRUE(running);
        TempDir marks;
        const auto inside = marks.path / "inside";
        std::optional<Result<Value>> result;
        std::thread plan([&] { result = running->forward("f", testing::inside_marker(inside), Value::empty()); });
        EXPECT_TRUE(testing::wait_for_file(inside));

        EXPECT_EQ(c.act(setup), c.expected);
        EXPECT_FALSE(setup.server->usable());
        EXPECT_TRUE(setup.server->silent());
        EXPECT_FALSE(setup.server->ended_by_worker());
        EXPECT_FALSE(server_end.ended()) << "the stopped server was killed";
        auto again = setup.server->fork();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(),
                  "fork server (python3) did not report a child's end within 3 s (stopped or wedged)");

        std::ofstream(inside.string() + ".go").close();
        plan.join();
        ASSERT_TRUE(result && *result) << (result ? result->error().message() : "no result");
        EXPECT_EQ(member((*result)->as_json(), "pid"), running->pid()) << "the plan ran to its result";
        running = std::unexpected(VornError::other("let go of"));
        setup.server.reset();
        EXPECT_TRUE(server_end.ended_within(test_support::kHangDeadline)) << "the retired server outlived its last holder";
        for (pid_t pid : setup.below) EXPECT_FALSE(alive(pid)) << "a process below it was left: " << pid;
    }
    if (old) ::setenv("PYTHONPATH", saved.c_str(), 1); else ::unsetenv("PYTHONPATH");
}

// A template that does not answer a fork is retired, not ended: the plan in
// its child runs to its result, and no crash is logged. A child whose
// template something else killed did crash, and says so.
TEST_F(ForkServerTest, AChildOfARetiredTemplateRunsOnAndOneWhoseTemplateWasKilledCrashed) {
    for (bool retired : {true, false}) {
        SCOPED_TRACE(retired ? "the worker retired the template" : "something else killed it");
        auto s = server();
        ASSERT_TRUE(s);
        auto made = s->fork_template({});
        ASSERT_TRUE(made) << made.error().message();
        const std::shared_ptr<ForkServer> t = *made;
        ASSERT_TRUE(t->ready(test_support::kHangDeadline));
        auto child = t->fork();
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(child->load({filter("g", "Gate")}));
        TempDir dir;
        const auto inside = dir.path / "inside";
        std::thread ender([&] {
            EXPECT_TRUE(testing::wait_for_file(inside));
            if (retired) {
                ::kill(t->pid(), SIGSTOP);
                EXPECT_FALSE(t->fork(300ms));
                EXPECT_FALSE(t->usable());
                std::ofstream(inside.string() + ".go").close();
            } else {
                ::kill(t->pid(), SIGKILL);
            }
        });
        test::LogCapture log;
        auto out = child->forward("g", testing::inside_marker(inside), Value::empty());
        ender.join();
        EXPECT_FALSE(t->ended_by_worker());
        if (retired) {
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_EQ(member(out->as_json(), "parent"), t->pid());
            EXPECT_TRUE(log.at(wire::LogLevel::Error).empty()) << ::testing::PrintToString(log.messages());
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().text(), "python process closed stdout (crashed?) (how is not known)");
            EXPECT_TRUE(log.has(wire::LogLevel::Error,
                                "Python process closed stdout (crashed?) action=FORWARD ended=how is not known"))
                << ::testing::PrintToString(log.messages());
        }
    }
}

}  // namespace
}  // namespace vorn::host
