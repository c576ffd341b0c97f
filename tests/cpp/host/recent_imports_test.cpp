// What spares import: the modules of the last few plans of an interpreter,
// newest first, each once, within fixed bounds of plans, names and
// interpreters; names that are no module name are never kept.
#include "vorn/host/recent_imports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn::host {
namespace {

using Names = std::vector<std::string>;

TEST(RecentImportsTest, NewestPlansFirstEachModuleOnce) {
    RecentImports r;
    EXPECT_EQ(r.modules("py"), Names{});
    r.note("py", {"sklearn", "numpy", "numpy"});
    r.note("py", {"pandas", "numpy"});
    r.note("other", {"torch"});
    EXPECT_EQ(r.modules("py"), (Names{"numpy", "pandas", "sklearn"}));
    EXPECT_EQ(r.modules("other"), Names{"torch"});
    // An equal set seen again moves to the front instead of taking a place.
    r.note("py", {"numpy", "sklearn"});
    EXPECT_EQ(r.modules("py"), (Names{"numpy", "sklearn", "pandas"}));
}

TEST(RecentImportsTest, OnlyTheLastFewPlansCount) {
    RecentImports r;
    r.note("py", {"old"});
    for (std::size_t i = 0; i < kImportedPlans; ++i) r.note("py", {"m" + std::to_string(i)});
    const Names kept = r.modules("py");
    EXPECT_EQ(kept.size(), kImportedPlans);
    EXPECT_EQ(std::find(kept.begin(), kept.end(), "old"), kept.end());
    // Plans without modules are one set among the few: they push the
    // oldest out once, not all of them.
    for (std::size_t i = 0; i < kImportedPlans; ++i) r.note("py", {});
    EXPECT_EQ(r.modules("py").size(), kImportedPlans - 1);
}

TEST(RecentImportsTest, AtMostAFixedNumberOfNames) {
    RecentImports r;
    Names many;
    for (std::size_t i = 0; i < 3 * kMaxSpareImports; ++i) many.push_back("m" + std::to_string(i));
    r.note("py", many);
    r.note("py", {"newest"});
    const Names kept = r.modules("py");
    ASSERT_EQ(kept.size(), kMaxSpareImports);
    EXPECT_EQ(kept.front(), "newest");
}

TEST(RecentImportsTest, AtMostAFixedNumberOfInterpreters) {
    RecentImports r;
    for (std::size_t i = 0; i <= kImportInterpreters; ++i) r.note("py" + std::to_string(i), {"numpy"});
    EXPECT_EQ(r.modules("py0"), Names{}) << "the interpreter noted longest ago is forgotten";
    EXPECT_EQ(r.modules("py1"), Names{"numpy"});
}

TEST(RecentImportsTest, KeepsOnlyModuleNames) {
    struct Case {
        std::string name;
        bool kept;
    };
    const Case cases[] = {
        {"numpy", true},         {"_private", true},     {"mod2", true},
        {"sklearn.linear_model._ridge", true},           {"", false},
        {"2mod", false},         {"a..b", false},        {".a", false},
        {"a.", false},           {"a.2b", false},        {"has space", false},
        {"-c", false},           {"mod\n", false},
        {"caf\xc3\xa9", false},  {std::string(kMaxModuleName, 'a'), true},
        {std::string(kMaxModuleName + 1, 'a'), false},
    };
    for (const Case& c : cases) {
        RecentImports r;
        r.note("py", {c.name});
        EXPECT_EQ(r.modules("py").size(), c.kept ? 1u : 0u) << '"' << c.name << '"';
    }
}

}  // namespace
}  // namespace vorn::host
