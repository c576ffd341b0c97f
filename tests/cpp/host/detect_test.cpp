// Capability detection against fake "nvidia-smi", "python3", "python",
// "which" and "conda" scripts on PATH; limits and the summary line.
#include "vorn/host/detect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "vorn/host/capabilities_summary.hpp"
#include "vorn/host/resource_limits.hpp"

namespace vorn::host {
namespace {

using test::PathGuard;
using test::TempDir;
using test::write_script;

constexpr std::uint64_t kMiB = 1024ULL * 1024ULL;
constexpr std::uint64_t kGiB = 1024ULL * kMiB;

TEST(ParseGpuList, ReadsNameAndMebibytesPerLine) {
    struct Case {
        const char* output;
        std::vector<GpuInfo> want;
    };
    // A line without a comma is dropped, but a line with one yields a GPU even when its memory
    // can't be read: "[N/A]", "8.5", "-1" and a number too big for 64 bits all become 0. The name
    // ends at the first comma, so "Name, with comma, 100" leaves "with comma, 100" as the memory,
    // which is no number. Each invalid byte in a name becomes U+FFFD, the bytes ef bf bd. 24576
    // MiB is 25769803776 bytes.
    const Case cases[] = {
        {"NVIDIA A100-SXM4-40GB, 40960\n", {{"NVIDIA A100-SXM4-40GB", 40960 * kMiB}}},
        {"RTX 4090, 24576\r\nTesla T4, 15360", {{"RTX 4090", 25769803776ULL}, {"Tesla T4", 15360 * kMiB}}},
        {"Tesla T4, [N/A]\n", {{"Tesla T4", 0}}},
        {"  GPU  ,  +8  \n", {{"GPU", 8 * kMiB}}},
        {"no comma here\n\nA, 1\n", {{"A", kMiB}}},
        {"Quadro, 8.5\nBig, 99999999999999999999\nNeg, -1\n", {{"Quadro", 0}, {"Big", 0}, {"Neg", 0}}},
        {"Name, with comma, 100\n", {{"Name", 0}}},
        {",\n", {{"", 0}}},
        {"G\xff\xfe, 2\n", {{"G\xef\xbf\xbd\xef\xbf\xbd", 2 * kMiB}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_gpu_list(c.output), c.want) << c.output;
}

TEST(CondaEnvEntries, NamesTheLastComponentOfEachPath) {
    struct Case {
        const char* output;
        std::vector<std::string> want;
    };
    // A trailing slash or "/." is ignored, so "/x/y/." gives "y". "/" and "/x/.." have no usable
    // last component and are skipped, as is the non-string 7, without losing the entries after
    // them. Output that isn't JSON, or an "envs" that isn't an array, gives an empty list.
    const Case cases[] = {
        {R"({"envs":["/opt/conda","/opt/conda/envs/ml/","/",7,"relative","/x/..","/x/y/."]})",
         {"conda:conda", "conda:ml", "conda:relative", "conda:y"}},
        {R"({"envs_dirs":["/opt/conda/envs"]})", {}},
        {R"({"envs":"/opt/conda"})", {}},
        {"Traceback: conda is broken", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(conda_env_entries(c.output), c.want) << c.output;
}

class DetectWithFakes : public ::testing::Test {
protected:
    // The lines become the printf format inside single quotes in the script, so callers write
    // newlines as "\\n" and must avoid single quotes and percent signs.
    void add_nvidia_smi(const std::string& lines, int status = 0) {
        // Answers only the exact query, so a changed argument shows as "no GPU".
        write_script(dir.path, "nvidia-smi",
                     "[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] "
                     "&& [ $# -eq 2 ] || exit 9\nprintf '" + lines + "'\nexit " + std::to_string(status) + "\n");
    }
    void add_interpreter(const std::string& name, const std::string& body) { write_script(dir.path, name, body); }
    void add_which(const std::string& body) { write_script(dir.path, "which", body); }
    void add_conda(const std::string& body) { write_script(dir.path, "conda", body); }

    TempDir dir;
};

TEST_F(DetectWithFakes, FindsGpusInterpretersAndCondaEnvs) {
    add_nvidia_smi("NVIDIA A100, 40960\\nTesla T4, [N/A]\\n");
    add_interpreter("python3", "[ \"$1\" = --version ] || exit 9\necho 'Python 3.12.1'\n");
    add_interpreter("python", "[ \"$1\" = --version ] || exit 9\necho '  Python 3.11.2  '\n");
    // Echoing the argument back puts the name that was looked up into the result, so each version
    // is seen paired with its own interpreter.
    add_which("echo \"/fake/bin/$1\"\n");
    add_conda("[ \"$*\" = 'env list --json' ] || exit 9\n"
              "echo '{\"envs\": [\"/opt/conda\", \"/opt/conda/envs/torch\"]}'\n");
    PathGuard path(dir.path, true);

    const Capabilities caps = detect_capabilities();
    EXPECT_EQ(caps.cpu_cores, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    // The real memory size differs between machines, so only a non-zero value can be expected.
    EXPECT_GT(caps.ram_bytes, 0U);
    EXPECT_EQ(caps.gpus, (std::vector<GpuInfo>{{"NVIDIA A100", 40960 * kMiB}, {"Tesla T4", 0}}));
    // The order is part of the result: python3, then python, then the conda environments. The
    // spaces around the second version are trimmed.
    EXPECT_EQ(caps.python_envs,
              (std::vector<std::string>{"Python 3.12.1 (/fake/bin/python3)", "Python 3.11.2 (/fake/bin/python)",
                                        "conda:conda", "conda:torch"}));
    EXPECT_EQ(caps.tags, (std::vector<std::string>{"gpu", "cpu"}));
}

TEST_F(DetectWithFakes, MachineWithoutAnyToolHasOnlyTheCpuTag) {
    PathGuard path(dir.path, true);
    const Capabilities caps = detect_capabilities();
    EXPECT_TRUE(caps.gpus.empty());
    EXPECT_TRUE(caps.python_envs.empty());
    EXPECT_EQ(caps.tags, std::vector<std::string>{"cpu"});
    // The search starts after the CPU and RAM figures, which depend on the machine running the
    // test.
    EXPECT_NE(capabilities_summary(caps).find(", GPUs: none, Python: [], tags: [\"cpu\"]"), std::string::npos)
        << capabilities_summary(caps);
}

TEST_F(DetectWithFakes, FailingToolsOnlyLoseTheirOwnPart) {
    add_nvidia_smi("NVIDIA A100, 40960\\n", 1);  // prints, but fails
    add_interpreter("python3", "echo 'Python 3.12.1'\n");
    add_interpreter("python", "echo 'Python 2.7.18' >&2\n");  // old interpreters print elsewhere
    add_which("exit 1\n");
    add_conda("echo 'not json'\n");
    PathGuard path(dir.path, true);
    EXPECT_TRUE(detect_gpus().empty());
    // A lookup that runs but fails leaves empty parentheses. An interpreter that exits with 0 but
    // prints nothing on stdout still gets an entry, with an empty version, hence " ()".
    EXPECT_EQ(detect_python_envs(), (std::vector<std::string>{"Python 3.12.1 ()", " ()"}));
}

TEST_F(DetectWithFakes, VersionAloneWithoutWhichAndNothingFromAFailedInterpreter) {
    add_interpreter("python3", "exit 1\n");
    add_interpreter("python", "printf 'Python 3.10.0\\n'\n");
    // The JSON is valid here, so only the exit status 2 can cause it to be ignored.
    add_conda("echo '{\"envs\": [\"/opt/conda/envs/a\"]}'; exit 2\n");
    PathGuard path(dir.path, true);
    // With no "which" on PATH the parentheses are left out altogether, unlike the empty pair a
    // failing one gives.
    EXPECT_EQ(detect_python_envs(), std::vector<std::string>{"Python 3.10.0"});
}

Capabilities eight_cores() {
    Capabilities c;
    c.cpu_cores = 8;
    c.ram_bytes = 32 * kGiB;
    c.gpus = {{"A", kGiB}, {"B", 2 * kGiB}};
    c.python_envs = {"Python 3.12.1 (/usr/bin/python3)"};
    c.tags = {"gpu", "cpu"};
    return c;
}

TEST(WithLimits, LowersToTheLimitsAndKeepsTagsAndPython) {
    struct Case {
        ResourceLimits limits;
        std::uint64_t cores;
        std::uint64_t ram;
        std::size_t gpus;
    };
    // A limit can lower a value but not raise it: 16 CPUs on 8 cores stays 8. An unset limit
    // changes nothing, while 0 is a real limit and gives 0.
    const Case cases[] = {
        {{}, 8, 32 * kGiB, 2},
        {{.cpus = 2}, 2, 32 * kGiB, 2},
        {{.cpus = 16}, 8, 32 * kGiB, 2},
        {{.memory = 4 * kGiB}, 8, 4 * kGiB, 2},
        {{.memory = 64 * kGiB}, 8, 32 * kGiB, 2},
        {{.gpus = 1}, 8, 32 * kGiB, 1},
        {{.gpus = 0}, 8, 32 * kGiB, 0},
        {{.gpus = 5}, 8, 32 * kGiB, 2},
        {{.cpus = 0, .memory = 0, .gpus = 2, .max_concurrent = 1}, 0, 0, 2},
    };
    for (const Case& c : cases) {
        const Capabilities got = with_limits(eight_cores(), c.limits);
        EXPECT_EQ(got.cpu_cores, c.cores);
        EXPECT_EQ(got.ram_bytes, c.ram);
        // A wrong size must stop the test here, because front() below is undefined on an empty
        // vector.
        ASSERT_EQ(got.gpus.size(), c.gpus);
        if (c.gpus > 0) {
            // Cutting the list to one GPU must keep the first, not the larger "B".
            EXPECT_EQ(got.gpus.front().name, "A");
        }
        // The "gpu" tag stays even when the limit leaves no GPU.
        EXPECT_EQ(got.tags, eight_cores().tags);
        EXPECT_EQ(got.python_envs, eight_cores().python_envs);
    }
}

TEST(CapabilitiesSummary, RendersOneLine) {
    Capabilities c = eight_cores();
    c.ram_bytes = 16 * kGiB + kGiB / 2;
    c.gpus = {{"RTX 4090", 25769803776ULL}, {"T4", 0}};
    // The explicit length 4 keeps the NUL in the string; built from the literal alone it would end
    // at "nul". The middle entry holds both a backslash followed by n and a real newline, which
    // must stay distinguishable once escaped.
    c.python_envs = {"Python 3.12.1 (/usr/bin/python3)", "q\"b\\n\n\t\r", std::string("nul\0", 4)};
    EXPECT_EQ(capabilities_summary(c),
              "8 CPUs, 16.5 GB RAM, GPUs: RTX 4090 (24.0 GB), T4 (0.0 GB), "
              "Python: [\"Python 3.12.1 (/usr/bin/python3)\", \"q\\\"b\\\\n\\n\\t\\r\", \"nul\\0\"], "
              "tags: [\"gpu\", \"cpu\"]");
    EXPECT_EQ(capabilities_summary(Capabilities{}), "0 CPUs, 0.0 GB RAM, GPUs: none, Python: [], tags: []");
}

TEST(CapabilitiesSummary, RoundsGibibytesToOneDigitTiesToEven) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // 0.25 and 0.75 are exact in binary, so they are true ties and go to the even digit: 0.2 and
    // 0.8, where rounding half up would give 0.3 for the first. kGiB / 20 truncates before the
    // multiplication, which puts that value just below 0.95 and so at 0.9. One byte short of a GiB
    // rounds up to 1.0.
    for (const Case& c : {Case{kGiB / 4, "0.2"}, Case{3 * kGiB / 4, "0.8"}, Case{kGiB / 20 * 19, "0.9"},
                          Case{kGiB - 1, "1.0"}, Case{1536 * kMiB, "1.5"}}) {
        Capabilities caps;
        caps.ram_bytes = c.bytes;
        EXPECT_EQ(capabilities_summary(caps), std::string("0 CPUs, ") + c.text + " GB RAM, GPUs: none, Python: [], tags: []");
    }
}

}  // namespace
}  // namespace vorn::host
