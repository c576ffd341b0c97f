// Requirement sets: one normal form and one key for environments, templates
// and streams; the key is the hash environments have always been stored
// under, and the name-to-version map an update compares with the lockfile.
#include "vorn/host/requirement_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::host {
namespace {

constexpr const char* kNumpyPandasHash = "02d4948491325c63f9c9f846866c6fab2a6bbecfea6f1bb8acd5fc1672b24443";

TEST(RequirementSetKey, IsSha256OfSortedSignificantLines) {
    EXPECT_EQ(RequirementSet::parse("").key(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(RequirementSet::parse("numpy==1.26\npandas>=2").key(), kNumpyPandasHash);
    // A line repeated in a file is kept, so a repeated pin still counts.
    EXPECT_EQ(RequirementSet::parse("pkg==1.0\npkg==2.0").key(),
              "7ef2064af1a69ea5140c509d3259219db83d9696c67dfb7c3a5fcab058a8fa52");
}

TEST(RequirementSetKey, IgnoresCommentsBlanksOrderSurroundingSpaceAndTheOwnPackage) {
    for (const char* text : {
             "pandas>=2\nnumpy==1.26\n",
             "# data\n\nnumpy==1.26\n   \n  pandas>=2  \n",
             "numpy==1.26\r\npandas>=2\r\n",
             "\tnumpy==1.26\xc2\xa0\npandas>=2\n#numpy==2\n",
             "vorn==0.2.5\nnumpy==1.26\nVorn\npandas>=2\nvorn [extra] >= 0.1\n",
         }) {
        EXPECT_EQ(RequirementSet::parse(text).key(), kNumpyPandasHash) << text;
    }
}

TEST(RequirementSetKey, SeesCaseAndInnerCharacters) {
    for (const char* text : {"NumPy==1.26\npandas>=2", "numpy == 1.26\npandas>=2", "numpy==1.26\npandas>=2\npandas>=2",
                             "vornx==1\nnumpy==1.26\npandas>=2"}) {
        EXPECT_NE(RequirementSet::parse(text).key(), kNumpyPandasHash) << text;
    }
}

// A run's filters each send their list: an entry several filters share counts
// once, and the set (key included) is the one the same lines in a file give.
TEST(RequirementSetOfEntries, IsTheSetTheSameLinesMakeInAFile) {
    const RequirementSet sent = RequirementSet::of_entries({"pandas>=2", "numpy==1.26", "pandas>=2", "vorn==0.2.5"});
    EXPECT_EQ(sent, RequirementSet::parse("numpy==1.26\npandas>=2"));
    EXPECT_EQ(sent.key(), kNumpyPandasHash);
    EXPECT_EQ(sent.text(), "numpy==1.26\npandas>=2");
    EXPECT_TRUE(RequirementSet::of_entries({}).empty());
    EXPECT_TRUE(RequirementSet::of_entries({"vorn", "  ", "# only a comment"}).empty());
}

TEST(RequirementSetPackages, MapsNamesToRecordedVersions) {
    struct Case {
        const char* text;
        RequirementMap want;
    };
    const Case cases[] = {
        {"", {}},
        {"# only a comment\n\n", {}},
        {"NumPy == 1.26 ", {{"numpy", "1.26"}}},
        {"Pkg >= 1.0", {{"pkg", ">= 1.0"}}},
        {"pkg<=2", {{"pkg", "<=2"}}},
        {"Requests", {{"requests", "latest"}}},
        {"pkg==1.0\npkg==2.0", {{"pkg", "2.0"}}},
        {"a>=1,==2", {{"a>=1,", "2"}}},  // "==" is looked for first
        {"torch==2.1\nnumpy>=1\nscipy", {{"torch", "2.1"}, {"numpy", ">=1"}, {"scipy", "latest"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(RequirementSet::parse(c.text).packages(), c.want) << c.text;
}

TEST(InstallArgument, AsksPipForTheRecordedVersion) {
    EXPECT_EQ(install_argument("numpy", "1.26"), "numpy==1.26");
    EXPECT_EQ(install_argument("pkg", ">= 1.0"), "pkg>= 1.0");
    EXPECT_EQ(install_argument("pkg", "<=2"), "pkg<=2");
    EXPECT_EQ(install_argument("scipy", "latest"), "scipy");
}

}  // namespace
}  // namespace vorn::host
