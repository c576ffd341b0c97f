// What a template counts for in the keeper's budget: its proportional size
// where the kernel tells it, else its resident size; never nothing while the
// process can be read. Before, an unreadable proportional size counted as 0
// and the budget was never enforced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "children/template_size.hpp"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;

struct SizeCase {
    const char* name;
    std::optional<std::string> smaps_rollup;
    std::optional<std::string> statm;
    std::optional<std::uint64_t> bytes;
};

const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));

class TemplateSize : public testing::TestWithParam<SizeCase> {};

TEST_P(TemplateSize, CountsWhatCanBeRead) {
    const SizeCase& c = GetParam();
    const fs::path proc = fs::path(testing::TempDir()) / ("proc-" + std::string(c.name) + "-" + std::to_string(::getpid()));
    fs::remove_all(proc);
    fs::create_directories(proc / "42");
    if (c.smaps_rollup) std::ofstream(proc / "42" / "smaps_rollup") << *c.smaps_rollup;
    if (c.statm) std::ofstream(proc / "42" / "statm") << *c.statm;
    EXPECT_EQ(template_size(42, proc), c.bytes);
    fs::remove_all(proc);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TemplateSize,
    testing::Values(
        SizeCase{"Proportional", "Rss:  900 kB\nPss:  300 kB\nShared_Clean: 1 kB\n", "5000 250 10 1 0 100 0\n",
                 300u * 1024},
        SizeCase{"NoRollupGivesResident", std::nullopt, "5000 250 10 1 0 100 0\n", 250 * kPage},
        SizeCase{"RollupWithoutPssGivesResident", "Rss: 900 kB\n", "5000 250 10 1 0 100 0\n", 250 * kPage},
        SizeCase{"ZeroPssGivesResident", "Pss: 0 kB\n", "5000 250 10 1 0 100 0\n", 250 * kPage},
        SizeCase{"NeitherGivesNothing", std::nullopt, std::nullopt, std::nullopt},
        SizeCase{"BrokenStatmGivesNothing", std::nullopt, "5000\n", std::nullopt}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(TemplateSizeOfARealProcess, IsSomeBytes) {
    auto bytes = template_size(::getpid());
    ASSERT_TRUE(bytes);
    EXPECT_GT(*bytes, 0u);
}

}  // namespace
}  // namespace vorn::host
