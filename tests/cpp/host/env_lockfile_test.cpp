// The environment lockfile: its exact pretty text, what Python's json makes of
// it, and which texts read back as a lockfile (anything else rebuilds the
// environment).
#include "vorn/host/envs/env_lockfile.hpp"

#include <gtest/gtest.h>

#include "fake_tools.hpp"
#include "vorn/host/process.hpp"

namespace vorn::host {
namespace {

EnvLockfile sample() {
    return EnvLockfile{{{"numpy", "1.26"}, {"pandas", ">=2"}}, "ab12", EnvType::of(false), "3.11"};
}

TEST(EnvLockfileText, IsPrettyJsonInFieldOrder) {
    EXPECT_EQ(sample().to_text(),
              "{\n"
              "  \"packages\": {\n"
              "    \"numpy\": \"1.26\",\n"
              "    \"pandas\": \">=2\"\n"
              "  },\n"
              "  \"requirements_hash\": \"ab12\",\n"
              "  \"env_type\": \"venv\",\n"
              "  \"python_version\": \"3.11\"\n"
              "}");
    EnvLockfile empty{{}, "e3", EnvType::of(true), "3.11"};
    EXPECT_EQ(empty.to_text(),
              "{\n  \"packages\": {},\n  \"requirements_hash\": \"e3\",\n  \"env_type\": \"conda\",\n"
              "  \"python_version\": \"3.11\"\n}");
}

TEST(EnvLockfileText, PythonJsonReadsAndWritesTheSameText) {
    auto python = test::test_python();
    if (!python) GTEST_SKIP() << "no Python interpreter configured";
    test::TempDir dir;
    EnvLockfile lock = sample();
    lock.packages["na\"me\\ \xc3\xa9"] = "{[1, 2]}";
    test::write_text(dir.path / "lockfile.json", lock.to_text());
    SpawnOptions options;
    options.argv = {*python, "-c",
                    "import json, sys\n"
                    "text = open(sys.argv[1], encoding='utf-8').read()\n"
                    "doc = json.loads(text)\n"
                    "assert list(doc) == ['packages', 'requirements_hash', 'env_type', 'python_version'], list(doc)\n"
                    "assert doc['packages']['na\"me\\\\ \\u00e9'] == '{[1, 2]}'\n"
                    "assert json.dumps(doc, indent=2, ensure_ascii=False) == text\n",
                    (dir.path / "lockfile.json").string()};
    auto out = run_command(std::move(options));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->status.success()) << out->stderr_text;
}

TEST(EnvLockfileText, ReadsObjectOrArrayAndIgnoresUnknownKeys) {
    const EnvLockfile want = sample();
    for (const char* text : {
             R"({"packages":{"numpy":"1.26","pandas":">=2"},"requirements_hash":"ab12","env_type":"venv","python_version":"3.11"})",
             R"({"python_version":"3.11","extra":[1],"env_type":"venv","requirements_hash":"ab12","packages":{"pandas":">=2","numpy":"1.26"}})",
             R"([{"numpy":"1.26","pandas":">=2"},"ab12","venv","3.11"])",
         }) {
        auto read = EnvLockfile::from_text(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, want) << text;
    }
    auto back = EnvLockfile::from_text(sample().to_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, want);
}

TEST(EnvLockfileText, RefusesMissingFieldsAndUnknownEnvTypes) {
    for (const char* text : {
             R"({"packages":{},"requirements_hash":"ab12","env_type":"virtualenv","python_version":"3.11"})",
             R"({"packages":{},"requirements_hash":"ab12","python_version":"3.11"})",
             R"({"packages":{"a":1},"requirements_hash":"ab12","env_type":"venv","python_version":"3.11"})",
             R"([{},"ab12","venv"])",
             "",
             "not json",
         }) {
        EXPECT_FALSE(EnvLockfile::from_text(text)) << text;
    }
}

TEST(PrettyJson, KeepsStringsWholeAndEmptyContainersShut) {
    EXPECT_EQ(pretty_json(R"({"a":"x,{y}:\"z\\","b":[],"c":[1,{}]})"),
              "{\n  \"a\": \"x,{y}:\\\"z\\\\\",\n  \"b\": [],\n  \"c\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace vorn::host
