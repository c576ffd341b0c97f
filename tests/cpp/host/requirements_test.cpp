// Requirements texts: the hash that decides reuse, and the name-to-version map
// that an update compares with the lockfile.
#include "vorn/host/envs/requirements.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::host {
namespace {

// Written out rather than computed, so a change to how lines are trimmed, sorted or joined fails
// here even if the texts below still agree with each other.
constexpr const char* kNumpyPandasHash = "02d4948491325c63f9c9f846866c6fab2a6bbecfea6f1bb8acd5fc1672b24443";

TEST(RequirementsHash, IsSha256OfSortedSignificantLines) {
    EXPECT_EQ(requirements_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(requirements_hash("numpy==1.26\npandas>=2"), kNumpyPandasHash);
    // Duplicates are kept, so a repeated pin still counts.
    EXPECT_EQ(requirements_hash("pkg==1.0\npkg==2.0"),
              "7ef2064af1a69ea5140c509d3259219db83d9696c67dfb7c3a5fcab058a8fa52");
}

TEST(RequirementsHash, IgnoresCommentsBlanksOrderAndSurroundingSpace) {
    // Each text reduces to the same two lines. The bytes \xc2\xa0 are a UTF-8 no-break space, so
    // trimming has to reach beyond ASCII blanks, and \r must go too.
    for (const char* text : {
             "pandas>=2\nnumpy==1.26\n",
             "# data\n\nnumpy==1.26\n   \n  pandas>=2  \n",
             "numpy==1.26\r\npandas>=2\r\n",
             "\tnumpy==1.26\xc2\xa0\npandas>=2\n#numpy==2\n",
         }) {
        EXPECT_EQ(requirements_hash(text), kNumpyPandasHash) << text;
    }
}

TEST(RequirementsHash, SeesCaseAndInnerCharacters) {
    // The hash keeps case and inner spaces although parse_requirements drops both around a name,
    // so texts with equal maps can still differ in hash. The last text hashes three lines, not
    // two.
    for (const char* text : {"NumPy==1.26\npandas>=2", "numpy == 1.26\npandas>=2", "numpy==1.26\npandas>=2\npandas>=2"}) {
        EXPECT_NE(requirements_hash(text), kNumpyPandasHash) << text;
    }
}

TEST(ParseRequirements, MapsNamesToRecordedVersions) {
    struct Case {
        const char* text;
        RequirementMap want;
    };
    // A "==" pin records the bare version, other operators stay in front of theirs, and a name
    // alone records "latest". For a repeated name the later line wins.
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
    for (const Case& c : cases) EXPECT_EQ(parse_requirements(c.text), c.want) << c.text;
}

TEST(InstallArgument, AsksPipForTheRecordedVersion) {
    // Reverses the recorded forms: a bare version gets "==" back, one starting with an operator is
    // appended unchanged, and "latest" adds nothing.
    EXPECT_EQ(install_argument("numpy", "1.26"), "numpy==1.26");
    EXPECT_EQ(install_argument("pkg", ">= 1.0"), "pkg>= 1.0");
    EXPECT_EQ(install_argument("pkg", "<=2"), "pkg<=2");
    EXPECT_EQ(install_argument("scipy", "latest"), "scipy");
}

}  // namespace
}  // namespace vorn::host
