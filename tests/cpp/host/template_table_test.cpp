// The keeper's table of templates on its own, without a process: its life
// is a sequence of events (a key's plan seen, what it imported learned, a
// template made or failed, died, expired or let go of for the budget, a
// refusal over), so it is tested as sequences and as a seeded random walk
// that checks the table's invariants after every step. Templates and spares
// are stand-ins; the clock is moved by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "children/template_table_impl.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

struct FakeTemplate {
    int id = 0;
};
struct FakeSpare {
    int id = 0;
    bool ended = false;
};
using Table = BasicTemplateTable<FakeTemplate, FakeSpare>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBudget = 1000;

// A table with a clock of its own, and what the keeper would hold beside it:
// the template being made and each key's current template.
struct Keeper {
    Clock::time_point now = Clock::time_point(24h);
    ChildKeeperOptions options;
    KeeperCounts counts;
    std::unique_ptr<Table> table;
    std::optional<Table::Making> making;
    std::map<std::string, std::shared_ptr<FakeTemplate>> current;
    int next_id = 1;

    explicit Keeper(std::uint64_t budget = kBudget) {
        options.template_budget_bytes = budget;
        options.template_lifetime = kTemplateLifetime;
        options.clock = [this] { return now; };
        table = std::make_unique<Table>(options, counts);
    }

    // A template the table asked for; a second one while one is being made
    // breaks the table's first promise.
    void asked(std::optional<Table::Making> m) {
        if (!m) return;
        ASSERT_FALSE(making) << "a template for " << m->key << " asked for while " << making->key
                             << "'s is being made";
        const auto refused = table->view(m->key).refused_until;
        // Its refusal (if any) was over: admit clears it only then.
        ASSERT_FALSE(refused && now < *refused) << m->key << " made while refused";
        making = std::move(m);
    }
    void seen(const std::string& key) {
        auto t = table->take(key, "python3", RequirementSet::parse(key));
        asked(std::move(t.make));
    }
    void learned(const std::string& key, std::vector<std::string> modules) {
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
        asked(table->failed(key, nullptr, "it ended during its imports", false, dropped));
    }
    // The key's current template ends: died, or refused a fork as unsafe.
    void ended(const std::string& key, bool unsafe, std::shared_ptr<FakeTemplate> which = nullptr) {
        if (!which) which = current[key];
        Table::Dropped dropped;
        asked(table->failed(key, which, unsafe ? "it runs 2 threads" : "it ended", unsafe, dropped));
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
    enum Kind { Seen, Learned, Ready, ReadyUnknownSize, MakeFailed, Died, Unsafe, Advance, Expire, Abandon } kind;
    std::string key;
    std::vector<std::string> modules = {};
    std::uint64_t size = 100;
    std::chrono::minutes by{0};
};
struct Expect {
    std::string key;
    bool has_template = false;
    bool making = false;
    bool refused = false;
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
Step advance(std::chrono::minutes by) { return {Step::Advance, "", {}, 0, by}; }

// A's template, ready: seen twice, its modules known.
std::vector<Step> with_template(const std::string& k, std::uint64_t size = 100) {
    return {seen(k), learned(k, {"numpy"}), seen(k), ready(k, size)};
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
        case Step::Died: k.ended(s.key, false); break;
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
    }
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
        Sequence{"MadeAgainAFewTimesAtMost",
                 with_template("A") + std::vector<Step>{learned("A", {"m1"}), ready("A"), learned("A", {"m2"}),
                                                        ready("A"), learned("A", {"m3"}), ready("A"),
                                                        learned("A", {"m4"})},
                 {{"A", true, false}}},
        Sequence{"NeverReadyRefusesItsKeyForAWhile",
                 {seen("A"), learned("A", {"numpy"}), seen("A"), {Step::MakeFailed, "A"}, seen("A"), seen("A")},
                 {{"A", false, false, true}}},
        Sequence{"RefusalOverItIsMadeAgain",
                 {seen("A"), learned("A", {"numpy"}), seen("A"), {Step::MakeFailed, "A"}, advance(11min),
                  seen("A"), seen("A")},
                 {{"A", false, true, false}}},
        Sequence{"UnsafeRefusesItsKeyAndIsNotRemade", with_template("A") + std::vector<Step>{{Step::Unsafe, "A"}, seen("A")},
                 {{"A", false, false, true}}},
        Sequence{"DeadIsMadeAgainAtOnce", with_template("A") + std::vector<Step>{died("A")}, {{"A", false, true}}},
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

// ---- a seeded random walk --------------------------------------------------------

// Steps of a walk over four keys, each picked at random; after each, nothing
// threw and every invariant holds. A failure names the seed and the steps.
TEST(TemplateTable, RandomWalkKeepsItsInvariants) {
    const std::vector<std::string> keys = {"K0", "K1", "K2", "K3"};
    const std::vector<std::vector<std::string>> module_sets = {
        {"numpy"}, {"numpy", "scipy"}, {"yaml"}, {"numpy", "yaml", "msgpack"}, {}};
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        Keeper k(kBudget);
        std::ostringstream trail;
        for (int step = 0; step < 3000; ++step) {
            const std::string& key = keys[pick(keys.size())];
            const std::size_t event = pick(13);
            trail << step << ":" << event << ":" << key << " ";
            try {
                switch (event) {
                    case 0:
                    case 1:
                    case 2: k.seen(key); break;
                    case 3: k.learned(key, module_sets[pick(module_sets.size())]); break;
                    case 4:
                    case 5:
                        if (k.making) {
                            const std::size_t roll = pick(10);
                            if (roll == 0) k.ready(k.making->key, std::nullopt);
                            else k.ready(k.making->key, 50 + 100 * pick(8));
                        }
                        break;
                    case 6:
                        if (k.making) k.make_failed(k.making->key);
                        break;
                    case 7:
                        if (k.current.contains(key)) k.ended(key, pick(4) == 0);
                        break;
                    case 8: k.now += std::chrono::minutes(pick(4)); break;
                    case 9:
                        k.now += std::chrono::minutes(pick(13));
                        k.expire();
                        break;
                    case 10: {
                        // A take's spare flow: a refill forked and kept, or
                        // refused once the template moved on.
                        if (auto server = k.table->refill(key))
                            (void)k.table->keep_spare(key, server, FakeSpare{k.next_id++, pick(5) == 0});
                        break;
                    }
                    case 11: {
                        if (k.making && k.making->key == key) k.making.reset();
                        Table::Dropped dropped;
                        k.table->abandon(key, "a job threw", dropped);
                        break;
                    }
                    case 12: {
                        // A template that ends after the table let go of it.
                        if (auto it = k.current.find(key); it != k.current.end() && !k.table->server_of(key))
                            k.ended(key, pick(2) == 0, it->second);
                        break;
                    }
                }
            } catch (const std::exception& e) {
                FAIL() << "seed " << seed << " step " << step << " threw " << e.what() << "\n" << trail.str();
            }
            if (HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed << " step " << step << "\n" << trail.str();
                return;
            }
            if (auto broken = k.table->broken()) {
                FAIL() << "seed " << seed << " step " << step << ": " << *broken << "\n" << trail.str();
            }
            // The table's making is the walk's.
            for (const std::string& each : keys)
                ASSERT_EQ(k.table->view(each).making, k.making && k.making->key == each)
                    << "seed " << seed << " step " << step << "\n" << trail.str();
            ASSERT_LE(k.table->used_bytes(), kBudget);
        }
    }
}

}  // namespace
}  // namespace vorn::host
