// The keeper's pool of bare spares on its own, without a process: fork
// servers and children are stand-ins whose starts, forks and ends the tests
// decide. Its life is a sequence of events (a take wants spares, a spare
// starts or fails to, dies while it waits, outlives its lifetime, a server
// stops answering or ends), tested as sequences and as a seeded random walk
// that checks the pool's bookkeeping after every step.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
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
    bool silent = false;  // answers no fork (stopped)
    bool failed = false;
};
struct FakeChild {
    std::string python;
    int id = 0;
    bool forked = false;
    // Shared with the launch, which ends it while the pool holds it.
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    std::shared_ptr<FakeServer> with_server;  // the server it was forked from
};

// Decides how each start and fork goes; what it started is kept for the
// tests to end or stop.
struct FakeLaunch {
    using Server = FakeServer;
    using Child = FakeChild;

    std::set<std::string> broken;     // interpreters that start nothing
    std::set<std::string> serverless;  // interpreters whose server cannot start
    std::vector<std::shared_ptr<FakeServer>> servers;
    std::vector<FakeChild> children;  // copies: their ends are shared
    int next_id = 1;
    int started = 0;

    Result<std::shared_ptr<FakeServer>> start_server(const std::string& python, const std::atomic<bool>*) {
        if (broken.contains(python) || serverless.contains(python))
            return std::unexpected(VornError::other("failed to spawn python: no such file"));
        servers.push_back(std::make_shared<FakeServer>(FakeServer{python, next_id++}));
        return servers.back();
    }
    Result<FakeChild> fork(FakeServer& server, std::chrono::milliseconds) {
        if (server.failed || server.ended) return std::unexpected(VornError::other("fork server ended"));
        if (server.silent) {
            server.failed = true;
            return std::unexpected(VornError::other("fork server did not answer"));
        }
        FakeChild child{server.python, next_id++, true};
        for (const auto& s : servers)
            if (s.get() == &server) child.with_server = s;
        children.push_back(child);
        return children.back();
    }
    bool usable(const FakeServer& server) { return !server.failed && !server.ended; }
    bool silent(const FakeServer& server) { return server.silent; }
    Result<FakeChild> start(const std::string& python) {
        if (broken.contains(python)) return std::unexpected(VornError::other("failed to spawn python: no such file"));
        ++started;
        children.push_back(FakeChild{python, next_id++, false});
        return children.back();
    }
    std::optional<ExitStatus> ended(FakeChild& child) {
        return *child.ended ? std::optional<ExitStatus>(ExitStatus{0, std::nullopt}) : std::nullopt;
    }
    bool ended_by_worker(const FakeChild& child) { return child.with_server && child.with_server->failed; }
    std::optional<ExitStatus> ended(FakeServer& server) {
        return server.ended ? std::optional<ExitStatus>(ExitStatus{std::nullopt, 9}) : std::nullopt;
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
            ASSERT_TRUE(f.pool->take_spare("py"));
            f.pool->spare_died("py", ExitStatus{std::nullopt, 9});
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

TEST(BarePool, ASilentServerIsDroppedLoggedOnceAndReplaced) {
    Fixture f;
    test::LogCapture log;
    auto first = f.pool->ensure_server("py", nullptr);
    ASSERT_TRUE(first);
    (*first)->silent = true;
    // Two takes fork from it before either has let go of it.
    EXPECT_FALSE(f.pool->fork_from("py", *first));
    EXPECT_FALSE(f.pool->fork_from("py", *first));
    EXPECT_EQ(f.pool->server_of("py"), nullptr);
    std::size_t warnings = 0;
    for (const std::string& m : log.messages()) warnings += m.find("did not answer a fork") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    auto child = f.pool->start_child("py", false, false, nullptr);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->forked) << "forked from a new server";
    EXPECT_EQ(f.launch().servers.size(), 2u);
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
    for (const FakeChild& c : f.launch().children)
        if (c.python == "dies") *c.ended = true;
    f.pool->server_of("dies")->ended = true;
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

// Spares that end because the worker ended the server they were forked
// from (stopped, then killed with what is below it) are no sign of a broken
// interpreter: they hold nothing back and are not warned of.
TEST(BarePool, SparesEndedWithTheirServerHoldNothingBack) {
    Fixture f;
    test::LogCapture log;
    f.take_and_refill("py", true);
    auto server = f.pool->server_of("py");
    ASSERT_TRUE(server);
    server->silent = true;
    EXPECT_FALSE(f.pool->fork_from("py", server));
    for (const FakeChild& c : f.launch().children) *c.ended = true;
    std::vector<FakeChild> ended;
    f.pool->check(ended);
    EXPECT_EQ(ended.size(), kSparesPerInterpreter);
    EXPECT_EQ(f.pool->spares_wanted("py", false), kSparesPerInterpreter);
    for (const std::string& m : log.messages()) EXPECT_EQ(m.find("ended while it waited"), std::string::npos) << m;
}

// A walk over three interpreters: takes asking for spares, the starts they
// asked for run later in any order, spares taken, dying and ageing, servers
// stopping or ending, interpreters breaking and mending. After every step
// the bookkeeping holds, and the starts it counts are exactly those asked
// for and not yet run.
TEST(BarePool, RandomWalkKeepsItsBookkeeping) {
    const std::vector<std::string> pythons = {"p0", "p1", "p2"};
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        Fixture f;
        std::deque<std::string> queued;  // starts asked for, not run yet
        std::ostringstream trail;
        for (int step = 0; step < 3000; ++step) {
            const std::string& python = pythons[pick(pythons.size())];
            const std::size_t event = pick(10);
            trail << step << ":" << event << ":" << python << " ";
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
                        if (!queued.empty()) {
                            const std::size_t at = pick(queued.size());
                            const std::string which = queued[at];
                            queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(at));
                            f.pool->start_spare(which, nullptr, f.ended);
                        }
                        break;
                    case 4:
                        if (auto spare = f.pool->take_spare(python); spare && pick(3) == 0)
                            f.pool->spare_died(python, ExitStatus{std::nullopt, 9});
                        break;
                    case 5:
                        if (auto server = f.pool->server_of(python)) {
                            if (pick(2) == 0) server->silent = true;
                            else server->ended = true;
                        }
                        break;
                    case 6:
                        if (auto server = f.pool->server_of(python)) (void)f.pool->fork_from(python, server);
                        break;
                    case 7:
                        (void)f.pool->start_child(python, pick(4) == 0, false, nullptr);
                        break;
                    case 8:
                        f.now += std::chrono::minutes(pick(12));
                        f.pool->check(f.ended);
                        break;
                    case 9:
                        if (f.launch().broken.contains(python)) f.launch().broken.erase(python);
                        else if (pick(3) == 0) f.launch().broken.insert(python);
                        break;
                }
            } catch (const std::exception& e) {
                FAIL() << "seed " << seed << " step " << step << " threw " << e.what() << "\n" << trail.str();
            }
            if (auto broken = f.pool->broken())
                FAIL() << "seed " << seed << " step " << step << ": " << *broken << "\n" << trail.str();
            ASSERT_EQ(f.pool->starting(), queued.size())
                << "seed " << seed << " step " << step << "\n" << trail.str();
        }
    }
}

}  // namespace
}  // namespace vorn::host
