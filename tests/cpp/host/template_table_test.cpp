// The keeper's table of templates on its own, without a process: its life
// is a sequence of events (a key's plan seen, what it imported learned, a
// template made or failed, died, expired or let go of for the budget, a
// refusal over, a remake paid for with the template thread's time), so it is
// tested as sequences and as a seeded random walk that throws where the
// keeper's work can throw and checks the table's invariants, counts
// included, after every step. Templates and spares are stand-ins; the clock
// is moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/hang_deadline.hpp"
#include "children/template_table_impl.hpp"
#include "log_capture.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

struct FakeTemplate {
    int id = 0;
};
// A spare that counts the live ones (moved-from ones are not): whatever the
// table lets go of reaches the keeper or ends, and no spare is held twice.
struct FakeSpare {
    static inline int live = 0;
    int id = 0;
    bool ended = false;
    bool owns = true;

    FakeSpare(int i = 0, bool e = false) : id(i), ended(e) { ++live; }
    FakeSpare(FakeSpare&& o) noexcept : id(o.id), ended(o.ended), owns(std::exchange(o.owns, false)) {}
    FakeSpare& operator=(FakeSpare&& o) noexcept {
        if (this == &o) return *this;
        if (owns) --live;
        id = o.id;
        ended = o.ended;
        owns = std::exchange(o.owns, false);
        return *this;
    }
    FakeSpare(const FakeSpare&) = delete;
    FakeSpare& operator=(const FakeSpare&) = delete;
    ~FakeSpare() {
        if (owns) --live;
    }
};
using Table = BasicTemplateTable<FakeTemplate, FakeSpare>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBudget = 1000;

// A table with a clock of its own, and what the keeper would hold beside it:
// the template being made, each key's current template and the makings the
// table handed out. The clock can be set to throw at its n-th reading.
struct Keeper {
    Clock::time_point now = Clock::time_point(24h);
    int clock_throws_in = -1;
    ChildKeeperOptions options;
    KeeperCounts counts;
    std::unique_ptr<Table> table;
    std::optional<Table::Making> making;
    std::uint64_t makings = 0;
    std::map<std::string, std::shared_ptr<FakeTemplate>> current;
    std::set<std::string> keys;  // every key the table was told of
    int next_id = 1;

    explicit Keeper(std::uint64_t budget = kBudget) {
        options.template_budget_bytes = budget;
        options.template_lifetime = kTemplateLifetime;
        options.clock = [this] {
            if (clock_throws_in >= 0 && clock_throws_in-- == 0) throw std::runtime_error("the clock failed");
            return now;
        };
        table = std::make_unique<Table>(options, counts);
    }

    // A template the table asked for; a second one while one is being made
    // breaks the table's first promise.
    void asked(std::optional<Table::Making> m) {
        if (!m) return;
        ASSERT_FALSE(making) << "a template for " << m->key << " asked for while " << making->key
                             << "'s is being made";
        const auto view = table->view(m->key);
        const auto refused = view.refused_until;
        // Its refusal (if any) was over: admit clears it only then.
        ASSERT_FALSE(refused && now < *refused) << m->key << " made while refused";
        // A remake (the key's template is still there) goes to a key that
        // has waited as long as any other that could be made.
        if (view.has_template) {
            ASSERT_TRUE(view.stale_since) << m->key << " made again, never marked";
            for (const std::string& other : keys) {
                if (other == m->key) continue;
                const auto waiting = table->view(other);
                if (!waiting.stale || !waiting.has_template || *waiting.stale_since >= *view.stale_since) continue;
                if (waiting.refused_until && now < *waiting.refused_until) continue;
                if (plans_within_lifetime(waiting) < 2) continue;
                FAIL() << m->key << " made again while " << other << " had waited longer";
            }
        }
        ++makings;
        making = std::move(m);
    }
    std::size_t plans_within_lifetime(const Table::KeyView& view) const {
        return static_cast<std::size_t>(std::count_if(view.seen.begin(), view.seen.end(), [&](Clock::time_point at) {
            return now - at < options.template_lifetime;
        }));
    }
    void seen(const std::string& key) {
        keys.insert(key);
        auto t = table->take(key, "python3", RequirementSet::parse(key));
        asked(std::move(t.make));
    }
    void learned(const std::string& key, std::vector<std::string> modules) {
        keys.insert(key);
        Table::Dropped dropped;
        asked(table->learned(key, Result<std::vector<std::string>>(std::move(modules)), dropped));
    }
    // The template being made answers ready with `size`; false when the
    // table let go of it at once (or none was being made for `key`).
    bool ready(const std::string& key, std::optional<std::uint64_t> size) {
        auto server = std::make_shared<FakeTemplate>(FakeTemplate{next_id++});
        if (making && making->key == key) making.reset();
        Table::Dropped dropped;
        if (!table->ready(key, server, size, dropped)) return false;
        current[key] = server;
        return true;
    }
    void make_failed(const std::string& key) {
        if (making && making->key == key) making.reset();
        Table::Dropped dropped;
        asked(table->failed(key, nullptr, "it ended during its imports", false, false, dropped));
    }
    // The key's current template fails: died, refused a fork as unsafe, or
    // retired (it did not answer a fork).
    void ended(const std::string& key, bool unsafe, std::shared_ptr<FakeTemplate> which = nullptr,
               bool retired = false) {
        if (!which) which = current[key];
        Table::Dropped dropped;
        const char* why = unsafe ? "it runs 2 threads" : retired ? "it did not answer a fork" : "it ended";
        asked(table->failed(key, which, why, unsafe, retired, dropped));
    }
    void expire() {
        Table::Dropped dropped;
        table->expire(dropped, [](FakeSpare& s) { return s.ended; });
    }
    void check() {
        auto broken = table->broken();
        ASSERT_FALSE(broken) << *broken;
    }
};

// ---- sequences ---------------------------------------------------------------

struct Step {
    enum Kind {
        Seen,
        Learned,
        Ready,
        ReadyUnknownSize,
        MakeFailed,
        NotForked,
        Died,
        Retired,
        Unsafe,
        Advance,
        Expire,
        Abandon
    } kind;
    std::string key;
    std::vector<std::string> modules = {};
    std::uint64_t size = 100;
    Clock::duration by{0};
};
struct Expect {
    std::string key;
    bool has_template = false;
    bool making = false;
    bool refused = false;
    std::optional<bool> stale = std::nullopt;  // checked when given
    std::optional<std::size_t> remade = std::nullopt;
};
struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expect> expect;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

Step seen(std::string k) { return {Step::Seen, std::move(k)}; }
Step learned(std::string k, std::vector<std::string> m) { return {Step::Learned, std::move(k), std::move(m)}; }
Step ready(std::string k, std::uint64_t size = 100) { return {Step::Ready, std::move(k), {}, size}; }
Step died(std::string k) { return {Step::Died, std::move(k)}; }
Step advance(Clock::duration by) { return {Step::Advance, "", {}, 0, by}; }

// A's template, ready: seen twice, its modules known.
std::vector<Step> with_template(const std::string& k, std::uint64_t size = 100) {
    return {seen(k), learned(k, {"numpy"}), seen(k), ready(k, size)};
}
// The clock's time in which the remakes earn `d` of the template thread's.
Clock::duration earning(Clock::duration d) { return std::chrono::duration_cast<Clock::duration>(d / kRemakeShare); }

// Its plans import one new library after another, each learned and the
// template made again with it, at once.
std::vector<Step> learn_one_by_one(const std::string& k, int n) {
    std::vector<Step> steps;
    for (int i = 1; i <= n; ++i) {
        steps.push_back(learned(k, {"lib" + std::to_string(i)}));
        steps.push_back(ready(k));
    }
    return steps;
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void run(Keeper& k, const Step& s) {
    switch (s.kind) {
        case Step::Seen: k.seen(s.key); break;
        case Step::Learned: k.learned(s.key, s.modules); break;
        case Step::Ready: k.ready(s.key, s.size); break;
        case Step::ReadyUnknownSize: k.ready(s.key, std::nullopt); break;
        case Step::MakeFailed: k.make_failed(s.key); break;
        case Step::NotForked:
            if (k.making && k.making->key == s.key) k.making.reset();
            k.table->not_forked(s.key, "fork server did not answer a fork within 500 ms (stopped or wedged)");
            break;
        case Step::Died: k.ended(s.key, false); break;
        case Step::Retired: k.ended(s.key, false, nullptr, true); break;
        case Step::Unsafe: k.ended(s.key, true); break;
        case Step::Advance: k.now += s.by; break;
        case Step::Expire: k.expire(); break;
        case Step::Abandon: {
            if (k.making && k.making->key == s.key) k.making.reset();
            Table::Dropped dropped;
            k.table->abandon(s.key, "a job threw", dropped);
            break;
        }
    }
}

class TemplateTableSequence : public testing::TestWithParam<Sequence> {};

TEST_P(TemplateTableSequence, EndsAsExpectedWithEveryInvariantHeld) {
    const Sequence& seq = GetParam();
    Keeper k;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_NO_THROW(run(k, seq.steps[i]));
        k.check();
        if (HasFatalFailure()) return;
    }
    for (const Expect& e : seq.expect) {
        const auto view = k.table->view(e.key);
        EXPECT_EQ(view.has_template, e.has_template) << e.key;
        EXPECT_EQ(view.making, e.making) << e.key;
        EXPECT_EQ(view.refused_until && k.now < *view.refused_until, e.refused) << e.key;
        EXPECT_FALSE(view.stale && !view.has_template) << e.key;
        if (e.stale) {
            EXPECT_EQ(view.stale, *e.stale) << e.key;
        }
        if (e.remade) {
            EXPECT_EQ(view.remade, *e.remade) << e.key;
        }
    }
    EXPECT_EQ(k.counts.templates_made.load(), k.makings) << "the count is of the makings handed out";
}

const std::vector<std::string> kMore = {"numpy", "scipy"};

INSTANTIATE_TEST_SUITE_P(
    Events, TemplateTableSequence,
    testing::Values(
        Sequence{"SeenTwiceWithItsModulesGetsATemplate", with_template("A"), {{"A", true}}},
        Sequence{"SeenOnceGetsNone", {seen("A"), learned("A", {"numpy"})}, {{"A", false}}},
        Sequence{"NothingImportedGetsNone", {seen("A"), learned("A", {}), seen("A")}, {{"A", false}}},
        // A's plans import more while B's template is made, so A's remake
        // waits; then A's template dies. The mark must go with it.
        Sequence{"StaleMarkGoesWithItsTemplateThatDied",
                 with_template("A") + std::vector<Step>{seen("B"), learned("B", {"yaml"}), seen("B"),
                                                        learned("A", kMore), died("A"), ready("B"), seen("A")},
                 {{"A", false, true}, {"B", true}}},
        Sequence{"StaleMarkGoesWithItsTemplateThatExpired",
                 with_template("A") + std::vector<Step>{seen("B"), learned("B", {"yaml"}), seen("B"),
                                                        learned("A", kMore), advance(11min), {Step::Expire},
                                                        ready("B"), seen("A"), seen("A")},
                 {{"A", false, true}, {"B", true}}},
        // B comes more often than A and needs A's room: A is let go of for
        // the budget while its remake waits for B's template.
        Sequence{"StaleMarkGoesWithItsTemplateLetGoForTheBudget",
                 with_template("A", 600) + std::vector<Step>{seen("B"), seen("B"), learned("B", {"yaml"}),
                                                             seen("B"), learned("A", kMore), ready("B", 600),
                                                             learned("A", kMore), seen("A")},
                 {{"A", false}, {"B", true}}},
        Sequence{"MoreModulesMakeItAgain",
                 with_template("A") + std::vector<Step>{learned("A", kMore), ready("A")}, {{"A", true}}},
        // A key keeps learning: six libraries in a row, each its remake.
        Sequence{"KeepsLearningWhatItsPlansImport", with_template("A") + learn_one_by_one("A", 6),
                 {{"A", true, false, false, false, 6}}},
        // Its plans import more while its template is being made (first
        // or again): the template that comes lacks it, and is made again.
        Sequence{"WhatItsPlansImportWhileItIsMadeMakesItAgain",
                 std::vector<Step>{seen("A"), learned("A", {"numpy"}), seen("A"), learned("A", {"yaml"}), ready("A"),
                                   learned("A", {"m1"}), learned("A", {"m2"}), ready("A"), seen("A")},
                 {{"A", true, true, false, false, 2}}},
        // A remake that took longer than the savings leaves the remakes in
        // debt: the next waits, marked, until the time is earned back at
        // the share, and comes with the key's next plan then.
        Sequence{"ARemakePastTheSavingsHoldsTheNextUntilItsTimeIsEarned",
                 with_template("A") + std::vector<Step>{learned("A", {"m1"}), advance(kRemakeSavings + 8s),
                                                        ready("A"), learned("A", {"m2"}), seen("A"),
                                                        advance(earning(7s)), seen("A")},
                 {{"A", true, false, false, true, 1}}},
        Sequence{"TheHeldRemakeComesOnceItsTimeIsEarned",
                 with_template("A") + std::vector<Step>{learned("A", {"m1"}), advance(kRemakeSavings + 8s),
                                                        ready("A"), learned("A", {"m2"}),
                                                        advance(earning(9s)), seen("A")},
                 {{"A", true, true, false, false, 2}}},
        // The remakes' time is in debt after A's long remake; B learns a
        // library, then A does. Once the time is earned back A's plan comes
        // first, yet the turn is B's, which has waited longer: it is made
        // at B's next plan, and A's waits.
        Sequence{"TheRemakeTimeGoesToTheKeyThatWaitedLongest",
                 with_template("A") + with_template("B") +
                     std::vector<Step>{learned("A", {"m1"}), advance(kRemakeSavings + 8s), ready("A"),
                                       learned("B", {"b1"}), advance(1s), learned("A", {"m2"}),
                                       advance(earning(9s)), seen("A"), seen("A"), seen("B")},
                 {{"A", true, false, false, true, 1}, {"B", true, true, false, false, 1}}},
        // The key that waited longest gives way only to a key it could not
        // precede: one whose plans no longer come is no longer in line.
        Sequence{"AWaitingKeyWhosePlansStoppedHoldsNoOtherBack",
                 with_template("A") + with_template("B") +
                     std::vector<Step>{learned("A", {"m1"}), advance(kRemakeSavings + 8s), ready("A"),
                                       learned("B", {"b1"}), advance(1s), learned("A", {"m2"}),
                                       advance(kTemplateLifetime), seen("A"), seen("A")},
                 {{"A", true, true, false, false, 2}, {"B", true, false, false, true, 0}}},
        Sequence{"NeverReadyRefusesItsKeyForAWhile",
                 {seen("A"), learned("A", {"numpy"}), seen("A"), {Step::MakeFailed, "A"}, seen("A"), seen("A")},
                 {{"A", false, false, true}}},
        // A fork server slow to answer (a loaded machine) is no fault of
        // the key's: its next plan has the template made.
        Sequence{"NotForkedInTimeIsMadeAgainWithTheNextPlan",
                 {seen("A"), learned("A", {"numpy"}), seen("A"), {Step::NotForked, "A"}, seen("A")},
                 {{"A", false, true, false}}},
        Sequence{"RefusalOverItIsMadeAgain",
                 {seen("A"), learned("A", {"numpy"}), seen("A"), {Step::MakeFailed, "A"}, advance(11min),
                  seen("A"), seen("A")},
                 {{"A", false, true, false}}},
        Sequence{"UnsafeRefusesItsKeyAndIsNotRemade", with_template("A") + std::vector<Step>{{Step::Unsafe, "A"}, seen("A")},
                 {{"A", false, false, true}}},
        Sequence{"DeadIsMadeAgainAtOnce", with_template("A") + std::vector<Step>{died("A")}, {{"A", false, true}}},
        Sequence{"RetiredIsMadeAgainAtOnce", with_template("A") + std::vector<Step>{{Step::Retired, "A"}},
                 {{"A", false, true}}},
        Sequence{"UnusedForALifetimeIsLetGoOf", with_template("A") + std::vector<Step>{advance(10min), {Step::Expire}},
                 {{"A", false}}},
        Sequence{"UnknownSizeIsNotKept",
                 {seen("A"), learned("A", {"numpy"}), seen("A"), {Step::ReadyUnknownSize, "A"}},
                 {{"A", false, false, true}}},
        Sequence{"FullBudgetKeepsTheKeyThatCameMoreOften",
                 with_template("A", 600) + std::vector<Step>{seen("A"), seen("B"), learned("B", {"yaml"}), seen("B"),
                                                             ready("B", 600)},
                 {{"A", true}, {"B", false}}},
        Sequence{"AbandonedKeyGivesUpItsMakingAndTemplate",
                 with_template("A") + std::vector<Step>{learned("A", kMore), {Step::Abandon, "A"}, seen("B"),
                                                        learned("B", {"yaml"}), seen("B")},
                 {{"A", false, false, true}, {"B", false, true}}}),
    [](const testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

// What the operator reads of a template that failed: one that ended is
// lost; one that did not answer runs on, retired, and is said to be so
// (it was once logged as lost while the plans in its children ran on).
TEST(TemplateTable, ARetiredTemplateIsLoggedAsRetiredAndADeadOneAsLost) {
    test::LogCapture log;
    Keeper k;
    for (const Step& s : with_template("numpy") + std::vector<Step>{{Step::Retired, "numpy"}}) run(k, s);
    for (const Step& s : std::vector<Step>{ready("numpy"), died("numpy")}) run(k, s);
    EXPECT_EQ(log.at(wire::LogLevel::Warn),
              (std::vector<std::string>{"template for python3 with numpy retired: it did not answer a fork; it forks "
                                        "nothing more and the plans in its children run to their end",
                                        "template for python3 with numpy lost: it ended"}));
}

// A template that ends after another took its place is no news: the key's
// ready template stays and nothing is made.
TEST(TemplateTable, LateEndOfAReplacedTemplateIsNoNews) {
    Keeper k;
    for (const Step& s : with_template("A") + std::vector<Step>{learned("A", kMore)}) run(k, s);
    auto first = k.current["A"];
    ASSERT_TRUE(k.ready("A", 100));
    k.ended("A", false, first);
    EXPECT_TRUE(k.table->view("A").has_template);
    EXPECT_FALSE(k.making);
    EXPECT_EQ(k.table->server_of("A"), k.current["A"]);
}

TEST(TemplateTable, SparesAreKeptForTheirTemplateAndTakenOnce) {
    Keeper k;
    for (const Step& s : with_template("A")) run(k, s);
    auto server = k.current["A"];
    ASSERT_EQ(k.table->refill("A"), server);
    EXPECT_EQ(k.table->refill("A"), nullptr) << "one refill on the way at a time";
    bool late = false;
    EXPECT_FALSE(k.table->await_spare("A", server, 0ms, late));
    EXPECT_TRUE(late) << "a refill on the way that does not come is late";
    EXPECT_FALSE(k.table->keep_spare("A", server, FakeSpare{7}));
    auto t = k.table->take("A", "python3", {});
    ASSERT_TRUE(t.spare);
    EXPECT_EQ(t.spare->id, 7);
    EXPECT_FALSE(k.table->take("A", "python3", {}).spare);
    // A spare of another template, or of a key with none, comes back.
    EXPECT_TRUE(k.table->keep_spare("A", std::make_shared<FakeTemplate>(), FakeSpare{8}));
    EXPECT_TRUE(k.table->keep_spare("B", server, FakeSpare{9}));
}

TEST(TemplateTable, ExpireEndsSparesThatDiedAndTemplatesPastTheirLifetime) {
    Keeper k;
    for (const Step& s : with_template("A")) run(k, s);
    ASSERT_FALSE(k.table->keep_spare("A", k.current["A"], FakeSpare{1, true}));
    Table::Dropped dropped;
    k.table->expire(dropped, [](FakeSpare& s) { return s.ended; });
    ASSERT_EQ(dropped.spares.size(), 1u);
    EXPECT_TRUE(dropped.servers.empty());
    k.now += kTemplateLifetime;
    k.table->expire(dropped, [](FakeSpare& s) { return s.ended; });
    EXPECT_EQ(dropped.servers.size(), 1u);
    EXPECT_EQ(k.table->ready_count(), 0u);
}

// A take waits for its template's next spare while one is on its way, and
// only for it: kept from another thread, it comes; its template let go of
// (a job about the key threw), the wait ends at once, without being late.
TEST(TemplateTable, ATakeWaitsForItsTemplatesNextSpareAndNoLonger) {
    for (const bool arrives : {true, false}) {
        SCOPED_TRACE(arrives ? "the spare arrives" : "the template is let go of");
        Keeper k;
        for (const Step& s : with_template("A")) run(k, s);
        const auto server = k.current["A"];
        ASSERT_EQ(k.table->refill("A"), server);
        std::thread refill([&] {
            std::this_thread::sleep_for(50ms);
            if (arrives) {
                EXPECT_FALSE(k.table->keep_spare("A", server, FakeSpare{5}));
            } else {
                Table::Dropped dropped;
                k.table->abandon("A", "a job threw", dropped);
            }
        });
        // Not woken, the wait would run to its limit and say it is late.
        bool late = false;
        auto spare = k.table->await_spare("A", server, test_support::kHangDeadline, late);
        refill.join();
        EXPECT_FALSE(late);
        ASSERT_EQ(spare.has_value(), arrives);
        if (arrives) {
            EXPECT_EQ(spare->id, 5);
        }
    }
}

// A filter that imports something new on every call: a plan every 200 ms
// for an hour, each remake of its key's template taking `cost` of the
// template thread. Remakes go on to the end (the key keeps learning), and
// what they are charged (each at least kRemakeLeast) stays within the
// savings and their share of the hour: a quick remake cannot come more often
// than its least cost allows, a slow one keeps the thread busy no longer.
TEST(TemplateTable, ARemakeOnEveryPlanKeepsToItsShareOfTheTemplateThread) {
    using std::chrono::duration_cast;
    for (const Clock::duration cost : {Clock::duration(100ms), Clock::duration(2s)}) {
        SCOPED_TRACE("a remake takes " + std::to_string(duration_cast<std::chrono::milliseconds>(cost).count()) +
                     " ms");
        Keeper k;
        for (const Step& s : with_template("A")) run(k, s);
        const Clock::time_point start = k.now;
        const Clock::duration charge = std::max<Clock::duration>(cost, kRemakeLeast);
        Clock::duration charged{0};
        std::optional<Clock::time_point> since;
        Clock::time_point last = start;
        int module = 0;
        while (k.now - start < 1h) {
            k.now += 200ms;
            if (since && k.now - *since >= cost) {
                ASSERT_TRUE(k.ready("A", 100));
                charged += std::max<Clock::duration>(k.now - *since, kRemakeLeast);
                since.reset();
            }
            const bool was_making = k.making.has_value();
            k.seen("A");
            k.learned("A", {"generated_" + std::to_string(module++)});
            if (!was_making && k.making) since = last = k.now;
            k.check();
            if (HasFatalFailure()) return;
        }
        const auto share = duration_cast<Clock::duration>((k.now - start) * kRemakeShare);
        EXPECT_LE(charged, kRemakeSavings + share + charge);
        EXPECT_GE(charged, share) << "the remakes used their share";
        EXPECT_LE(k.now - last, earning(charge) + cost + 1s) << "still learning at the end";
    }
}

// The soak's case, on the test clock: key A's plans come every 200 ms and
// each learns a library (a remake on every plan), key B's every 5 s, and B's
// learn one library once, a minute in. Whichever key asked first took the
// remakes' time, so A was made again some 300 times in 20 minutes and B
// never. B's turn comes as soon as the time is earned and its next plan
// asks; A keeps learning at the remakes' share all the same.
TEST(TemplateTable, AKeyThatLearnsOnEveryPlanLeavesAnotherItsTurn) {
    constexpr auto kRemakeCost = 300ms;
    constexpr auto kBPlans = 5s;
    Keeper k;
    for (const Step& s : with_template("A") + with_template("B")) run(k, s);
    const Clock::time_point start = k.now;
    std::optional<Clock::time_point> since;
    std::optional<Clock::time_point> b_marked;
    std::optional<Clock::time_point> b_remade;
    int module = 0;
    for (Clock::duration t{0}; t < 20min; t += 100ms) {
        k.now = start + t;
        if (since && k.now - *since >= kRemakeCost) {
            const std::string key = k.making->key;
            ASSERT_TRUE(k.ready(key, 100));
            if (key == "B") b_remade = k.now;
            since.reset();
        }
        if (t % 200ms == Clock::duration(0)) {
            k.seen("A");
            k.learned("A", {"generated_" + std::to_string(module++)});
        }
        if (t % kBPlans == Clock::duration(0)) {
            k.seen("B");
            if (t == 1min) {
                k.learned("B", {"yaml"});
                b_marked = k.now;
            }
        }
        if (!since && k.making) since = k.now;
        k.check();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(b_marked);
    ASSERT_TRUE(b_remade) << "B was never made again";
    EXPECT_EQ(k.table->view("B").remade, 1u);
    // A remake of A's under way, the time to earn for one, and B's next plan.
    EXPECT_LE(*b_remade - *b_marked, kRemakeCost + earning(kRemakeLeast) + kBPlans + kRemakeCost);
    EXPECT_GT(k.table->view("A").remade, 200u) << "A kept learning";
}

// ---- a seeded random walk --------------------------------------------------------

// The keeper around the table, step by step, with the keeper's own work
// failing at random (a take's fork or load, a template's making, a spare's
// fork, posting a job) and the clock failing inside the table's calls. A
// failure inside a job about a key is met as the keeper's guard meets it:
// the key's making and template are given up (abandon), and a failure of
// that too is swallowed.
struct Walk : Keeper {
    explicit Walk(std::uint32_t seed) : rng(seed) {}

    std::mt19937 rng;
    std::ostringstream trail;
    // A spare's fork on its way from a key's template (refill() said so).
    std::map<std::string, std::shared_ptr<FakeTemplate>> in_flight;
    // Each spare kept, the template it was forked from; each given to a take.
    std::map<int, std::shared_ptr<FakeTemplate>> spare_from;
    std::set<int> handed;

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    bool chance(std::size_t n) { return pick(n) == 0; }
    // The keeper's own work, failing now and then.
    void work(const char* what) {
        if (chance(6)) throw std::runtime_error(what);
    }

    template <class F>
    void keyed(const std::string& key, F&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            trail << "(threw: " << e.what() << ") ";
            if (making && making->key == key) making.reset();
            Table::Dropped dropped;
            try {
                table->abandon(key, "a job threw", dropped);
            } catch (const std::runtime_error&) {
                trail << "(abandon threw) ";
            }
            // Given up even when the refusal failed: nothing waits for them.
            const auto view = table->view(key);
            EXPECT_FALSE(view.has_template) << key;
            EXPECT_FALSE(view.making) << key;
        }
    }

    // A child from `server` handed to a take: kept from that template, once.
    void hand(const FakeSpare& child, const std::shared_ptr<FakeTemplate>& server) {
        EXPECT_EQ(spare_from[child.id], server) << "spare " << child.id << " from another template";
        EXPECT_TRUE(handed.insert(child.id).second) << "spare " << child.id << " handed out twice";
    }

    // A plan of `key`, as the keeper's take and from_template go.
    void take(const std::string& key) {
        keyed(key, [&] {
            auto t = table->take(key, "python3", RequirementSet::parse(key));
            asked(std::move(t.make));
            if (!t.server) return;
            std::optional<FakeSpare> child = std::move(t.spare);
            if (child) {
                hand(*child, t.server);
            } else {
                // The refill on its way may come (or fail) while the take waits.
                if (auto it = in_flight.find(key); it != in_flight.end() && chance(2)) spare_forked(key, true);
                bool late = false;
                const bool on_its_way = table->view(key).refilling;
                child = table->await_spare(key, t.server, 0ms, late);
                EXPECT_EQ(late, on_its_way && !child) << "late exactly when a spare on its way did not come";
                if (late) return;  // the plan goes on with a bare child
                if (child) {
                    hand(*child, t.server);
                } else {
                    work("a take's fork threw");
                    if (chance(8)) {
                        Table::Dropped dropped;
                        const bool unsafe = chance(3);
                        asked(table->failed(key, t.server, "its fork failed", unsafe, !unsafe && chance(2), dropped));
                        return;
                    }
                    child.emplace(next_id++);
                }
            }
            if (auto server = table->refill(key)) {
                EXPECT_EQ(server, t.server);
                work("posting a refill threw");
                in_flight[key] = server;
            }
            work("a take's load threw");
        });
    }

    // The fork of a spare from `key`'s template ends: kept, failed or threw.
    // `refilled`: the one refill() asked for; else the first after ready.
    void spare_forked(const std::string& key, bool refilled, std::shared_ptr<FakeTemplate> server = nullptr) {
        if (refilled) {
            server = in_flight.at(key);
            in_flight.erase(key);
        }
        keyed(key, [&] {
            work("a spare's fork threw");
            if (chance(6)) {
                Table::Dropped dropped;
                const bool unsafe = chance(3);
                asked(table->failed(key, server, "its fork failed", unsafe, !unsafe && chance(2), dropped));
                return;
            }
            FakeSpare spare(next_id++, chance(5));
            const int id = spare.id;
            if (!table->keep_spare(key, server, std::move(spare))) spare_from[id] = server;
        });
    }

    // The template being made answers (or fails, or the keeper's making threw).
    void making_ends() {
        if (!making) return;
        const std::string key = making->key;
        keyed(key, [&] {
            work("a template's making threw");
            const std::size_t roll = pick(10);
            if (roll == 0) return make_failed(key);
            if (!ready(key, roll == 1 ? std::nullopt : std::optional<std::uint64_t>(50 + 100 * pick(8)))) return;
            spare_forked(key, false, current[key]);
        });
    }

    void step(const std::vector<std::string>& keys, const std::vector<std::vector<std::string>>& module_sets) {
        const std::string& key = keys[pick(keys.size())];
        Keeper::keys.insert(key);
        const std::size_t event = pick(12);
        trail << event << ":" << key << " ";
        // The clock fails at one of the step's readings, now and then.
        clock_throws_in = chance(4) ? static_cast<int>(pick(4)) : -1;
        switch (event) {
            case 0:
            case 1:
            case 2: take(key); break;
            case 3:
                keyed(key, [&] {
                    auto modules = chance(3) ? std::vector<std::string>{"new_" + std::to_string(next_id++)}
                                             : module_sets[pick(module_sets.size())];
                    Table::Dropped dropped;
                    asked(table->learned(key, Result<std::vector<std::string>>(std::move(modules)), dropped));
                });
                break;
            case 4:
            case 5: making_ends(); break;
            case 6:
                if (in_flight.contains(key)) spare_forked(key, true);
                break;
            case 7:
                // The key's template found ended by the check.
                if (current.contains(key)) keyed(key, [&] { ended(key, chance(4)); });
                break;
            case 8: now += std::chrono::seconds(pick(240)); break;
            case 9: {
                // The check's tick: its guard logs and goes on, no key given up.
                now += std::chrono::minutes(pick(13));
                Table::Dropped dropped;
                try {
                    table->expire(dropped, [&](FakeSpare& s) {
                        if (chance(20)) throw std::runtime_error("asking a spare threw");
                        return s.ended;
                    });
                } catch (const std::runtime_error&) {
                    trail << "(expire threw) ";
                }
                break;
            }
            case 10: keyed(key, [] { throw std::runtime_error("a job threw"); }); break;
            case 11:
                // A template that ends after the table let go of it.
                if (auto it = current.find(key); it != current.end() && table->server_of(key) != it->second)
                    keyed(key, [&] { ended(key, chance(2), it->second); });
                break;
        }
        clock_throws_in = -1;
    }

    // Every invariant, the counts included.
    void check_all(const std::vector<std::string>& keys, int live_before) {
        auto broken = table->broken();
        ASSERT_FALSE(broken) << *broken;
        ASSERT_LE(table->used_bytes(), kBudget);
        ASSERT_EQ(counts.templates_made.load(), makings) << "a making counted that no one was handed";
        int held = 0;
        for (const std::string& each : keys) {
            const auto view = table->view(each);
            ASSERT_EQ(view.making, making && making->key == each) << each;
            held += view.has_spare;
            // A take waits only for a spare whose fork is on its way.
            if (view.refilling) {
                auto it = in_flight.find(each);
                ASSERT_TRUE(it != in_flight.end() && it->second == table->server_of(each))
                    << each << " waits for a spare no fork brings";
            }
        }
        ASSERT_EQ(FakeSpare::live - live_before, held) << "spares held or let go of twice, or lost";
    }
};

// A failure names the seed and the steps.
TEST(TemplateTable, RandomWalkWithFailuresKeepsItsInvariantsAndCounts) {
    const std::vector<std::string> keys = {"K0", "K1", "K2", "K3"};
    const std::vector<std::vector<std::string>> module_sets = {
        {"numpy"}, {"numpy", "scipy"}, {"yaml"}, {"numpy", "yaml", "msgpack"}, {}};
    // The table's lines go to a sink that fails: no call of the table's
    // may throw for it.
    test::ThrowingLog log;
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        const int live_before = FakeSpare::live;
        {
            Walk w(seed);
            for (int step = 0; step < 3000; ++step) {
                w.trail << step << "=";
                try {
                    w.step(keys, module_sets);
                } catch (const std::exception& e) {
                    FAIL() << "seed " << seed << " step " << step << " threw " << e.what() << "\n" << w.trail.str();
                }
                if (!HasFailure()) w.check_all(keys, live_before);
                if (HasFailure()) {
                    ADD_FAILURE() << "seed " << seed << " step " << step << "\n" << w.trail.str();
                    return;
                }
            }
        }
        ASSERT_EQ(FakeSpare::live, live_before) << "seed " << seed << ": spares outlived the table";
    }
    EXPECT_GT(log.thrown(), 0) << "the walk logged through the failing sink";
}

}  // namespace
}  // namespace vorn::host
