// The keeper's pool of bare spares on its own, without a process: fork
// servers and children are stand-ins whose starts, forks and ends the tests
// decide. Its life is a sequence of events (a take wants spares, a spare
// starts or fails to, dies while it waits, outlives its lifetime, a server
// stops answering, is retired or ends, a launch throws), tested as
// sequences and as a seeded random walk that checks the pool's bookkeeping
// after every step.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "children/bare_pool_impl.hpp"
#include "log_capture.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

struct FakeServer {
    std::string python;
    int id = 0;
    bool ended = false;
    bool silent = false;   // answers no fork and reports no end (stopped)
    bool retired = false;  // never asked again, not ended
    bool ended_by_worker = false;
};
struct FakeChild {
    std::string python;
    int id = 0;
    bool forked = false;
    // Shared with the launch, which ends it while the pool holds it.
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    std::shared_ptr<FakeServer> with_server;  // the server it was forked from, held as a real child holds it
};

// Decides how each start and fork goes; what it made is remembered for the
// tests to end or stop, without holding it.
struct FakeLaunch {
    using Server = FakeServer;
    using Child = FakeChild;
    struct Made {
        int id;
        std::shared_ptr<bool> ended;
        std::weak_ptr<FakeServer> server;
    };

    std::set<std::string> broken;     // interpreters that start nothing
    std::set<std::string> serverless;  // interpreters whose server cannot start
    std::vector<std::weak_ptr<FakeServer>> servers;
    std::vector<Made> made;
    int next_id = 1;
    int started = 0;
    int forked = 0;
    // Asked at each call that can throw in the keeper's own launch (a start,
    // a fork, a wait): true makes it throw.
    std::function<bool()> fault;

    void may_throw(const char* where) {
        if (fault && fault()) throw std::runtime_error(std::string("launch threw in ") + where);
    }
    Result<std::shared_ptr<FakeServer>> start_server(const std::string& python, const std::atomic<bool>*) {
        may_throw("start_server");
        if (broken.contains(python) || serverless.contains(python))
            return std::unexpected(VornError::other("failed to spawn python: no such file"));
        auto server = std::make_shared<FakeServer>(FakeServer{python, next_id++});
        servers.push_back(server);
        return server;
    }
    Result<FakeChild> fork(FakeServer& server, std::chrono::milliseconds) {
        may_throw("fork");
        if (server.retired || server.ended) return std::unexpected(VornError::other(failure(server)));
        if (server.silent) {
            server.retired = true;
            return std::unexpected(VornError::other(failure(server)));
        }
        FakeChild child{server.python, next_id++, true};
        for (const auto& s : servers)
            if (auto held = s.lock(); held.get() == &server) child.with_server = held;
        ++forked;
        made.push_back(Made{child.id, child.ended, child.with_server});
        return child;
    }
    bool usable(const FakeServer& server) { return !server.retired && !server.ended; }
    bool silent(const FakeServer& server) { return server.silent; }
    std::string failure(const FakeServer& server) {
        if (server.ended) return "fork server (" + server.python + ") ended (killed by signal 9)";
        return "fork server (" + server.python + ") did not answer a fork within 3000 ms (stopped or wedged)";
    }
    std::string describe(const FakeServer& server) {
        return "fork server (" + server.python + ", pid " + std::to_string(server.id) + ")";
    }
    void end_now(FakeServer& server) {
        server.ended_by_worker = server.ended = server.retired = true;
        for (const Made& m : made)
            if (m.server.lock().get() == &server) *m.ended = true;
    }
    Result<FakeChild> start(const std::string& python) {
        may_throw("start");
        if (broken.contains(python)) return std::unexpected(VornError::other("failed to spawn python: no such file"));
        ++started;
        FakeChild child{python, next_id++, false};
        made.push_back(Made{child.id, child.ended, {}});
        return child;
    }
    std::optional<ExitStatus> ended(FakeChild& child) {
        may_throw("a child's end");
        return *child.ended ? std::optional<ExitStatus>(ExitStatus{std::nullopt, std::nullopt}) : std::nullopt;
    }
    bool ended_by_worker(const FakeChild& child) { return child.with_server && child.with_server->ended_by_worker; }
    std::shared_ptr<FakeServer> server_of(const FakeChild& child) { return child.with_server; }
    pid_t pid(const FakeChild& child) { return child.id; }
    std::optional<ExitStatus> ended(FakeServer& server) {
        may_throw("a server's end");
        return server.ended ? std::optional<ExitStatus>(ExitStatus{std::nullopt, 9}) : std::nullopt;
    }
    // Every child forked from `server` ends, as with a server that was killed.
    void kill(FakeServer& server) {
        server.ended = true;
        for (const Made& m : made)
            if (m.server.lock().get() == &server) *m.ended = true;
    }
};

using Pool = BasicBarePool<FakeLaunch>;

struct Fixture {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(24h);
    ChildKeeperOptions options;
    KeeperCounts counts;
    std::unique_ptr<Pool> pool;
    std::vector<FakeChild> ended;

    Fixture() {
        options.clock = [this] { return now; };
        pool = std::make_unique<Pool>(options, counts);
    }
    FakeLaunch& launch() { return pool->launch(); }
    // Every spare a take asks for, started.
    void take_and_refill(const std::string& python, bool on_demand) {
        const std::size_t n = pool->spares_wanted(python, on_demand);
        for (std::size_t i = 0; i < n; ++i) pool->start_spare(python, nullptr, ended);
    }
};

std::size_t count_with(const std::vector<std::string>& lines, std::string_view part) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos;
    return n;
}

TEST(BarePool, ATakeAsksForTwoSparesAndNoMoreWhileTheyStart) {
    Fixture f;
    EXPECT_EQ(f.pool->spares_wanted("py", true), kSparesPerInterpreter);
    EXPECT_EQ(f.pool->spares_wanted("py", true), 0u) << "two on the way already";
    EXPECT_EQ(f.pool->starting(), kSparesPerInterpreter);
    f.pool->start_spare("py", nullptr, f.ended);
    f.pool->start_spare("py", nullptr, f.ended);
    EXPECT_EQ(f.pool->starting(), 0u);
    EXPECT_EQ(f.pool->spare_count(), 2u);
    auto spare = f.pool->take_spare("py");
    ASSERT_TRUE(spare);
    EXPECT_TRUE(spare->forked) << "spares are forked from the interpreter's server";
    EXPECT_EQ(f.pool->spares_wanted("py", false), 1u);
    EXPECT_FALSE(f.pool->take_spare("other"));
}

// A spare that died, or failed to start, holds its interpreter's spares
// back until a child started on demand shows the interpreter works: a broken
// interpreter is not restarted in a loop.
TEST(BarePool, ASpareThatDiedOrFailedHoldsBackUntilAChildStartsOnDemand) {
    for (bool died : {true, false}) {
        SCOPED_TRACE(died ? "died" : "failed to start");
        Fixture f;
        test::LogCapture log;
        if (died) {
            f.take_and_refill("py", true);
            auto spare = f.pool->take_spare("py");
            ASSERT_TRUE(spare);
            f.pool->spare_died("py", *spare, ExitStatus{std::nullopt, 9}, f.ended);
        } else {
            f.launch().broken.insert("py");
            f.take_and_refill("py", true);
            EXPECT_EQ(f.pool->starting(), 0u) << "a failed start is no longer counted as starting";
            f.launch().broken.clear();
        }
        EXPECT_EQ(f.pool->spares_wanted("py", false), 0u);
        EXPECT_GT(f.pool->spares_wanted("py", true), 0u);
        EXPECT_FALSE(f.pool->broken()) << *f.pool->broken();
    }
}

// A server that does not answer a fork, or did not report a child's end,
// is retired: let go of with its waiting spares (which hold nothing back),
// said once, never ended while a child of its runs, and a new server forks
// the next child.
TEST(BarePool, ASilentServerIsRetiredOnceAndItsChildrenRunOn) {
    for (bool by_fork : {true, false}) {
        SCOPED_TRACE(by_fork ? "silent on a fork" : "an end it did not report");
        Fixture f;
        test::LogCapture log;
        f.take_and_refill("py", true);
        auto first = f.pool->server_of("py");
        ASSERT_TRUE(first);
        auto running = f.pool->fork_from("py", first);  // a plan's child
        ASSERT_TRUE(running);
        first->silent = true;
        if (by_fork) {
            // Two takes fork from it before either has let go of it.
            EXPECT_FALSE(f.pool->fork_from("py", first));
            EXPECT_FALSE(f.pool->fork_from("py", first));
            EXPECT_EQ(f.pool->server_of("py"), nullptr);
        } else {
            first->retired = true;
        }
        std::vector<FakeChild> ended;
        f.pool->check(ended);
        EXPECT_EQ(f.pool->server_of("py"), nullptr);
        EXPECT_EQ(ended.size(), kSparesPerInterpreter) << "its waiting spares are let go of";
        EXPECT_EQ(f.pool->spare_count(), 0u);
        EXPECT_EQ(count_with(log.at(wire::LogLevel::Warn), "it is retired"), 1u)
            << ::testing::PrintToString(log.messages());
        EXPECT_EQ(count_with(log.messages(), "ended while it waited"), 0u);
        EXPECT_FALSE(first->ended) << "a retired server is not ended";
        EXPECT_FALSE(*running->ended) << "its plan's child runs on";
        EXPECT_EQ(f.pool->spares_wanted("py", false), kSparesPerInterpreter) << "nothing is held back";
        auto child = f.pool->start_child("py", false, false, nullptr);
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->forked);
        EXPECT_NE(child->with_server, first) << "forked from a new server";
        EXPECT_FALSE(f.pool->broken()) << *f.pool->broken();
    }
}

// A retired server lives while a child of its does; when the pool is
// cleared (the worker ends) one still alive is ended with what is below it.
// One whose children have all gone is gone already.
TEST(BarePool, ARetiredServerStillAliveIsEndedWithThePool) {
    Fixture f;
    f.take_and_refill("a", true);
    f.take_and_refill("b", true);
    auto held = f.pool->server_of("a");
    auto idle = f.pool->server_of("b");
    auto running = f.pool->fork_from("a", held);
    ASSERT_TRUE(running);
    held->silent = held->retired = true;
    idle->silent = idle->retired = true;
    std::vector<FakeChild> ended;
    f.pool->check(ended);
    ended.clear();  // the keeper ends them
    std::weak_ptr<FakeServer> gone = idle;
    idle.reset();
    EXPECT_TRUE(gone.expired()) << "its last child ended: so did it";
    EXPECT_FALSE(held->ended);
    f.pool->clear(ended);
    EXPECT_TRUE(held->ended);
    EXPECT_TRUE(held->ended_by_worker);
    EXPECT_TRUE(*running->ended);
}

// A fork server that ended (killed) takes its waiting spares along: one
// line names it, its end and its spares, instead of a line per spare,
// whether a check finds them or a take finds one of them dead, and also
// when a check sees the server's end before theirs (their parent-death
// signal is still on its way on a loaded machine): they were once let go
// of without a word then.
TEST(BarePool, AServerThatEndedWithItsSparesIsOneLine) {
    struct Case {
        const char* name;
        bool by_take;
        bool spares_ended;  // whether their own end is seen yet
    };
    for (const Case& c : {Case{"a check found them", false, true},
                          Case{"a check found the server's end before theirs", false, false},
                          Case{"a take found a spare dead", true, true}}) {
        SCOPED_TRACE(c.name);
        const bool by_take = c.by_take;
        Fixture f;
        test::LogCapture log;
        f.take_and_refill("py", true);
        auto server = f.pool->server_of("py");
        ASSERT_TRUE(server);
        if (c.spares_ended) {
            f.launch().kill(*server);
        } else {
            server->ended = true;
        }
        std::vector<FakeChild> ended;
        if (by_take) {
            auto spare = f.pool->take_spare("py");
            ASSERT_TRUE(spare);
            f.pool->spare_died("py", *spare, ExitStatus{}, ended);
            EXPECT_EQ(ended.size(), kSparesPerInterpreter - 1) << "the other spare went with its server";
            EXPECT_EQ(f.pool->server_of("py"), nullptr);
        } else {
            f.pool->check(ended);
            EXPECT_EQ(ended.size(), kSparesPerInterpreter);
        }
        EXPECT_EQ(f.pool->spare_count(), 0u);
        EXPECT_EQ(log.at(wire::LogLevel::Warn),
                  std::vector<std::string>{"fork server (py, pid 1) ended (killed by signal 9), and with it its 2 "
                                           "waiting spares (pids 2, 3); the next plan starts its own"});
        EXPECT_EQ(f.pool->spares_wanted("py", false), 0u) << "spares that died hold their interpreter back";
        EXPECT_FALSE(f.pool->broken()) << *f.pool->broken();
    }
}

// A start spares_wanted counted is uncounted whatever becomes of it: it
// started a spare, failed, threw, or was not run as the worker ends.
TEST(BarePool, ACountedStartIsUncountedWhateverItDoes) {
    struct Case {
        const char* name;
        bool throws;
        bool stop;
        std::size_t spares;
    };
    const Case cases[] = {
        {"started", false, false, 1},
        {"threw", true, false, 0},
        {"the worker ends", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.launch().fault = [&] { return c.throws; };
        const std::atomic<bool> stop{c.stop};
        ASSERT_EQ(f.pool->spares_wanted("py", true), kSparesPerInterpreter);
        try {
            f.pool->start_spare("py", &stop, f.ended);
            EXPECT_FALSE(c.throws);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.throws);
        }
        EXPECT_EQ(f.pool->starting(), kSparesPerInterpreter - 1);
        EXPECT_EQ(f.pool->spare_count(), c.spares);
        EXPECT_FALSE(f.pool->broken()) << *f.pool->broken();
        f.launch().fault = nullptr;
        f.pool->start_spare("py", nullptr, f.ended);
        EXPECT_EQ(f.pool->starting(), 0u);
        EXPECT_EQ(f.pool->spares_wanted("py", false), kSparesPerInterpreter - c.spares - 1)
            << "the interpreter has its number of spares ready or on the way again";
    }
}

TEST(BarePool, ChildrenStartAfreshWhenAskedOrWhenNoServerCanStart) {
    Fixture f;
    auto spawned = f.pool->start_child("py", true, false, nullptr);
    ASSERT_TRUE(spawned);
    EXPECT_FALSE(spawned->forked);
    f.launch().serverless.insert("bare");
    auto on_demand = f.pool->start_child("bare", false, false, nullptr);
    ASSERT_TRUE(on_demand) << "a plan's child starts without a server";
    EXPECT_FALSE(on_demand->forked);
    EXPECT_FALSE(f.pool->start_child("bare", false, true, nullptr)) << "a spare shows the server's failure";
}

TEST(BarePool, SparesPastTheBoundLetGoOfTheLongestWaiting) {
    Fixture f;
    for (const char* python : {"a", "b", "c"}) {
        f.take_and_refill(python, true);
        f.now += 1s;
    }
    EXPECT_EQ(f.pool->spare_count(), kMaxSpares);
    ASSERT_EQ(f.ended.size(), 3 * kSparesPerInterpreter - kMaxSpares);
    for (const FakeChild& c : f.ended) EXPECT_EQ(c.python, "a");
    EXPECT_EQ(f.pool->server_of("a"), nullptr) << "the least used interpreter's server goes with its last spare";
    EXPECT_NE(f.pool->server_of("c"), nullptr);
}

TEST(BarePool, CheckEndsDeadAndAgedSparesAndLetsGoOfEndedAndIdleServers) {
    Fixture f;
    f.take_and_refill("dies", true);
    f.now += 1s;
    f.take_and_refill("ages", true);
    f.launch().kill(*f.pool->server_of("dies"));
    f.now += kSpareLifetime;
    std::vector<FakeChild> ended;
    f.pool->check(ended);
    EXPECT_EQ(f.pool->spare_count(), 0u);
    EXPECT_EQ(ended.size(), 2 * kSparesPerInterpreter);
    EXPECT_EQ(f.pool->server_of("dies"), nullptr) << "an ended server is let go of";
    EXPECT_EQ(f.pool->server_of("ages"), nullptr) << "a server idle past the lifetime is let go of";
    EXPECT_EQ(f.pool->spares_wanted("dies", false), 0u) << "spares that died hold their interpreter back";
    EXPECT_EQ(f.pool->spares_wanted("ages", false), kSparesPerInterpreter) << "aged spares hold nothing back";
}

// A walk over three interpreters: takes asking for spares, the starts they
// asked for run later in any order (some as the worker ends), spares taken,
// dying and ageing, servers stopping, retired or killed, interpreters
// breaking and mending; and at any step a start, a fork or a wait of the
// launch may throw. After every step the bookkeeping holds: the starts it
// counts are exactly those asked for and not yet run, every child made is
// counted as started and is waiting, taken or ended, and a check that
// returned leaves no retired server and none of its spares held.
TEST(BarePool, RandomWalkKeepsItsBookkeepingWhateverALaunchThrows) {
    const std::vector<std::string> pythons = {"p0", "p1", "p2"};
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        Fixture f;
        bool throwing = false;
        f.launch().fault = [&] { return throwing && pick(2) == 0; };
        std::deque<std::string> queued;  // starts asked for, not run yet
        std::set<int> gone;              // children taken or ended
        std::size_t thrown = 0;
        std::ostringstream trail;
        const std::atomic<bool> ending{true};
        auto took = [&](const std::optional<FakeChild>& child) {
            if (child) gone.insert(child->id);
        };
        auto run_start = [&](bool stop) {
            if (queued.empty()) return;
            const std::size_t at = pick(queued.size());
            const std::string which = queued[at];
            queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(at));
            f.pool->start_spare(which, stop ? &ending : nullptr, f.ended);
        };
        auto where = [&](int step) {
            std::ostringstream out;
            out << "seed " << seed << " step " << step << "\n" << trail.str();
            return out.str();
        };
        for (int step = 0; step < 3000; ++step) {
            const std::string& python = pythons[pick(pythons.size())];
            const std::size_t event = pick(11);
            throwing = pick(4) == 0;
            trail << step << ":" << event << (throwing ? "!" : "") << ":" << python << " ";
            bool checked = false;
            try {
                switch (event) {
                    case 0:
                    case 1: {
                        const std::size_t n = f.pool->spares_wanted(python, pick(3) == 0);
                        for (std::size_t i = 0; i < n; ++i) queued.push_back(python);
                        break;
                    }
                    case 2:
                    case 3:
                        run_start(false);
                        break;
                    case 4: {
                        auto spare = f.pool->take_spare(python);
                        took(spare);
                        if (spare && pick(3) == 0) f.pool->spare_died(python, *spare, ExitStatus{std::nullopt, 9}, f.ended);
                        break;
                    }
                    case 5:
                        if (auto server = f.pool->server_of(python)) {
                            switch (pick(3)) {
                                case 0: server->silent = true; break;
                                case 1: server->silent = server->retired = true; break;  // an end unreported
                                default: f.launch().kill(*server); break;
                            }
                        }
                        break;
                    case 6:
                        if (auto server = f.pool->server_of(python)) took(f.pool->fork_from(python, server));
                        break;
                    case 7: {
                        auto child = f.pool->start_child(python, pick(4) == 0, false, nullptr);
                        if (child) gone.insert(child->id);
                        break;
                    }
                    case 8:
                        f.now += std::chrono::minutes(pick(12));
                        f.pool->check(f.ended);
                        checked = true;
                        break;
                    case 9:
                        if (f.launch().broken.contains(python)) f.launch().broken.erase(python);
                        else if (pick(3) == 0) f.launch().broken.insert(python);
                        break;
                    case 10:
                        run_start(true);  // the keeper ends: the start only uncounts
                        break;
                }
            } catch (const std::runtime_error& e) {
                if (!std::string_view(e.what()).starts_with("launch threw")) FAIL() << e.what() << " " << where(step);
                ++thrown;
                checked = false;
            } catch (const std::exception& e) {
                FAIL() << "threw " << e.what() << " " << where(step);
            }
            throwing = false;
            // The keeper ends what the pool let go of.
            for (const FakeChild& c : f.ended) gone.insert(c.id);
            f.ended.clear();

            if (auto broken = f.pool->broken()) FAIL() << *broken << " " << where(step);
            ASSERT_EQ(f.pool->starting(), queued.size()) << where(step);
            ASSERT_EQ(f.counts.started.load(), f.launch().made.size()) << where(step);
            ASSERT_EQ(f.counts.forked.load(), static_cast<std::uint64_t>(f.launch().forked)) << where(step);
            std::size_t waiting = 0;
            for (const auto& made : f.launch().made) {
                if (gone.contains(made.id)) continue;
                ++waiting;
                if (!checked) continue;
                auto server = made.server.lock();
                ASSERT_FALSE(server && server->retired) << "a spare of a retired server waits " << where(step);
            }
            ASSERT_EQ(waiting, f.pool->spare_count()) << "a child was lost " << where(step);
            if (checked) {
                for (const std::string& p : pythons) {
                    auto server = f.pool->server_of(p);
                    ASSERT_FALSE(server && server->retired) << "a retired server is held " << where(step);
                }
            }
        }
        EXPECT_GT(thrown, 0u) << "seed " << seed;
        // Nothing stays counted once the starts asked for have run.
        while (!queued.empty()) run_start(false);
        EXPECT_EQ(f.pool->starting(), 0u) << "seed " << seed;
        f.pool->clear(f.ended);
        EXPECT_EQ(gone.size() + f.ended.size(), f.launch().made.size()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace vorn::host
