// Python pipeline jobs run end to end: environments from fake venv and pip
// scripts whose "python" is the configured interpreter, programs that are
// real Python, and the messages the job sends.
#include "vorn/host/python_job_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "env_fakes.hpp"
#include "log_capture.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;
using test::FakePythonTools;
using test::LogCapture;
using test::PathGuard;
using test::TempDir;
using wire::LogLevel;
using Progress = WorkerToCoordinator::JobProgress;
using JobResult = WorkerToCoordinator::JobResult;

wire::Json json(std::string_view text) { return wire::parse_json(text).value(); }

// Empty when no interpreter is configured. The fixture's constructor runs before SetUp can skip
// the test, so this must give a text even then.
std::string real_python() { return test::test_python().value_or(""); }

// Gives each test its own fake tools, environments and work root. The order of the members
// matters: the PATH guard needs the tools' directory, the environment manager needs the root, and
// the site needs both the manager and the root. That is why the private guard stands between two
// protected sections.
class PythonJobTest : public ::testing::Test {
protected:
    PythonJobTest()
        : tools("exec '" + real_python() + "' \"$@\"\n"),
          path_(tools.dir.path, false),
          envs(root.path / "envs", false),
          site{envs, root.path / "work", [] { return std::string("w1"); }} {}

    void SetUp() override {
        if (!test::test_python()) GTEST_SKIP() << "no Python interpreter configured";
    }

    // The fixed ids decide the paths that the tests look at: job-j1 under the work root and
    // env-p1-py3.12 under the environments. Tests that need other ids or requirements change the
    // returned job.
    static PythonPipelineJob job(std::vector<PipelineFile> files, std::string entry = "main.py") {
        PythonPipelineJob j;
        j.job_id = "j1";
        j.pipeline_id = "p1";
        j.files = std::move(files);
        j.entry_point = std::move(entry);
        return j;
    }

    // Runs the job to its end and decodes what it sent. A text that does not decode fails the test
    // and is left out, so the message counts checked by the callers come out short as well.
    std::vector<WorkerToCoordinator> run(const PythonPipelineJob& j) {
        std::vector<WorkerToCoordinator> out;
        for (const std::string& text : execute_python_job_with_progress(site, j)) {
            auto message = WorkerToCoordinator::deserialize(text);
            EXPECT_TRUE(message) << text;
            if (message) out.push_back(std::move(*message));
        }
        return out;
    }

    // The result is the last message of a job, also when it ended early. If another kind stands
    // there, the test is marked as failed and goes on with a default result instead of reading the
    // wrong type.
    static JobResult result_of(const std::vector<WorkerToCoordinator>& messages) {
        EXPECT_FALSE(messages.empty());
        EXPECT_TRUE(messages.back().is<JobResult>());
        return messages.back().is<JobResult>() ? messages.back().as<JobResult>() : JobResult{};
    }

    FakePythonTools tools;
    TempDir root;
    LogCapture logs;

private:
    PathGuard path_;

protected:
    EnvManager envs;
    JobSite site;
};

TEST_F(PythonJobTest, RunsPackageFilesAndReportsEveryPhase) {
    auto messages = run(job(
        {
            {"pkg/__init__.py", ""},
            {"pkg/mod.py", "VALUE = 41\n"},
            // Imports the package only through PYTHONPATH: its own directory is scripts/.
            {"scripts/main.py", "import os\nfrom pkg.mod import VALUE\n"
                                "assert os.getcwd() == os.environ['PYTHONPATH'], os.getcwd()\n"
                                "print('value', VALUE + 1)\nprint('{\"acc\": 0.9, \"n\": 3}')\nprint('done')\n"},
        },
        "scripts/main.py"));
    // Four progress messages, one for each phase, and then the result.
    ASSERT_EQ(messages.size(), 5U);
    const char* phases[] = {"environment", "write_files", "execute", "collect_results"};
    // Steps are counted from 1 while the messages are indexed from 0: messages[2] is "execute",
    // step 3 of 4.
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(messages[i].is<Progress>());
        EXPECT_EQ(messages[i].as<Progress>(),
                  (Progress{"w1", "j1", phases[i], i + 1, 4, wire::Json(wire::JsonObject{})}));
    }
    const JobResult r = result_of(messages);
    EXPECT_TRUE(r.success) << r.output;
    EXPECT_EQ(r.worker_id, "w1");
    EXPECT_EQ(r.job_id, "j1");
    EXPECT_EQ(r.output, "value 42\n{\"acc\": 0.9, \"n\": 3}\ndone\n");
    // The metrics come from the middle line of the output: "done" below it is not JSON and is
    // passed over.
    EXPECT_EQ(r.metrics, json(R"({"acc":0.9,"n":3})"));
    EXPECT_FALSE(fs::exists(root.path / "work" / "job-j1")) << "the job directory is removed";
    struct stat st{};
    ASSERT_EQ(::stat((root.path / "work").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the work root is open to its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_TRUE(logs.has(LogLevel::Info, "Executing job j1 with python: " +
                                             (root.path / "envs" / "env-p1-py3.12" / "bin" / "python").string()));
}

// Needs no fixture, as job_metrics works on a text alone and starts no interpreter.
TEST(JobMetrics, TakesTheLastLineThatIsJson) {
    struct Case {
        const char* out;
        const char* metrics;
    };
    // The last line that parses wins, so {"a": 2} beats the {"a": 1} above it, and "finished"
    // gives way to the loss line before it. Bare numbers, texts and arrays count too, surrounding
    // blanks and a carriage return do no harm, and without a JSON line the result is an empty
    // object.
    const Case cases[] = {
        {"epoch 1\nepoch 2\n{\"loss\": 0.5}\n", R"({"loss":0.5})"},
        {"{\"loss\": 0.5}\nfinished\n", R"({"loss":0.5})"},
        {"{\"a\": 1}\n{\"a\": 2}\n", R"({"a":2})"},
        {"result\n42\n", "42"},
        {"[1, 2]\n\n", "[1,2]"},
        {"  \"text\"  \n", R"("text")"},
        {"{\"a\": 1}\r\n", R"({"a":1})"},
        {"no json here\n{broken\n", "{}"},
        {"", "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(job_metrics(c.out), json(c.metrics)) << c.out;
}

TEST_F(PythonJobTest, FailingProgramsKeepMetricsAndReportBothStreams) {
    auto exited = run(job({{"main.py", "import sys\nprint('{\"step\": 3}')\nsys.stderr.write('boom\\n')\nsys.exit(1)\n"}}));
    // A program that exits with an error still goes through the four phases, unlike a failed
    // set-up, which cuts the messages short.
    ASSERT_EQ(exited.size(), 5U);
    JobResult r = result_of(exited);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.metrics, json(R"({"step":3})"));
    // The blank line is made of two newlines: the one that ends "boom" and the one put before the
    // STDOUT heading. Further down, where standard error is empty, a single newline is left there.
    EXPECT_EQ(r.output, "STDERR:\nboom\n\nSTDOUT:\n{\"step\": 3}\n");
    EXPECT_TRUE(logs.has(LogLevel::Warn, "Job j1 failed: boom\n"));

    // SIGKILL gives Python no chance to empty its buffers, so without the flush the x would be
    // lost and the output would not show that text written before the kill is kept.
    auto killed = run(job({{"main.py", "import os, signal\nprint('x', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n"}}));
    r = result_of(killed);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "STDERR:\n\nSTDOUT:\nx\n");

    // No files: the interpreter's own complaint comes back.
    auto missing = run(job({}, "missing.py"));
    ASSERT_EQ(missing.size(), 5U);
    r = result_of(missing);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.output.find("can't open file"), std::string::npos) << r.output;
    EXPECT_EQ(r.metrics, wire::Json(wire::JsonObject{}));
}

TEST_F(PythonJobTest, LogsOnlyTheFirst200CharactersOfStandardError) {
    auto messages = run(job({{"main.py", "import sys\nsys.stderr.write('\\u00e9' * 300)\nsys.exit(2)\n"}}));
    EXPECT_FALSE(result_of(messages).success);
    std::string first200;
    // The character is two bytes in UTF-8, so the expected text is 400 bytes long. A limit counted
    // in bytes would stop after 100 characters.
    for (int i = 0; i < 200; ++i) first200 += "\xc3\xa9";
    EXPECT_TRUE(logs.has(LogLevel::Warn, "Job j1 failed: " + first200));
}

TEST_F(PythonJobTest, EnvironmentFailureEndsAfterTheFirstPhase) {
    // The log shows the id escaped: a NUL as \0.
    for (const auto& [pipeline, requirements, cause, logged] : {
             // Spelling out the tuple type here lets the braced entries after it convert to the
             // same type. The id with a NUL is given its length, since a plain literal would end
             // at the NUL.
             std::tuple<std::string, std::string, std::string, std::string>{
                 "p1", "numpy\n-r /etc/other.txt", "invalid requirement: -r /etc/other.txt", "p1"},
             {"../p1", "", "invalid pipeline id: it must not contain '/' or a NUL byte", "../p1"},
             {std::string("p\0", 2), "", "invalid pipeline id: it must not contain '/' or a NUL byte", "p\\0"},
         }) {
        PythonPipelineJob j = job({{"main.py", "print(1)"}});
        j.pipeline_id = pipeline;
        j.requirements = requirements;
        auto messages = run(j);
        // One progress message and the result: the job stops before any file is written.
        ASSERT_EQ(messages.size(), 2U);
        EXPECT_EQ(messages[0].as<Progress>().phase, "environment");
        const JobResult r = result_of(messages);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.output, "Environment setup failed: " + cause);
        EXPECT_EQ(r.metrics, wire::Json(wire::JsonObject{}));
        EXPECT_TRUE(logs.has(LogLevel::Error, "Failed to create env for pipeline " + logged + ": " + cause));
    }
    // This is where "../p1" leads when taken from the environments directory.
    EXPECT_FALSE(fs::exists(root.path / "p1"));
    // The job below uses pipeline p1 again and still reaches the venv step, so the refused
    // requirement above left no environment that would spare it.
    tools.fail("venv");
    auto messages = run(job({{"main.py", "print(1)"}}));
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(result_of(messages).output,
              "Environment setup failed: venv creation failed: Error: ensurepip is not available\n");
}

TEST_F(PythonJobTest, JobIdsThatNameAnotherPlaceEndWithoutAWorkDir) {
    for (const std::string& id : {std::string("../escape"), std::string("a/b"), std::string("j\0x", 3)}) {
        PythonPipelineJob j = job({{"main.py", "print(1)"}});
        j.job_id = id;
        auto messages = run(j);
        // The environment phase comes before the job id is used for a path, so there are two
        // progress messages ahead of the result.
        ASSERT_EQ(messages.size(), 3U) << id;
        EXPECT_EQ(messages[1].as<Progress>().phase, "write_files");
        const JobResult r = result_of(messages);
        EXPECT_FALSE(r.success);
        // The refused id comes back whole, with its slash or NUL, so that the result can still be
        // matched to the job.
        EXPECT_EQ(r.job_id, id);
        EXPECT_EQ(r.output, "Failed to create work dir: invalid job id: it must not contain '/' or a NUL byte");
    }
    EXPECT_FALSE(fs::exists(root.path / "escape"));
    // Taken as a path, the id "a/b" would have made job-a with a directory b in it.
    EXPECT_FALSE(fs::exists(root.path / "work" / "job-a"));
}

TEST_F(PythonJobTest, FilePathsOutsideTheJobDirectoryAreSkipped) {
    // The place that "../up.py" names when seen from the job's own directory, work/job-j1.
    const fs::path outside = root.path / "work" / "up.py";
    auto messages = run(job({
        {"/tmp/vorn-job-test-absolute.py", "x"},
        {"../up.py", "x"},
        {"", "x"},
        {std::string("a\0b.py", 6), "x"},
        {"main.py", "import os\nprint(sorted(os.listdir('.')))\n"},
    }));
    const JobResult r = result_of(messages);
    EXPECT_TRUE(r.success) << r.output;
    // The four refused paths cost the job nothing but those files: main.py comes after them in the
    // list and is still written and run. The refusals appear in the log and not in the result.
    EXPECT_EQ(r.output, "['main.py']\n");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists("/tmp/vorn-job-test-absolute.py"));
    EXPECT_TRUE(logs.has(LogLevel::Error, "Failed to write ../up.py: file path leaves the job directory"));
    EXPECT_TRUE(logs.has(LogLevel::Error, "Failed to write /tmp/vorn-job-test-absolute.py: absolute file path"));
}

TEST_F(PythonJobTest, LeftoverDirectoryAndItsLinksAreNotReused) {
    const fs::path victim = root.path / "victim.txt";
    test::write_text(victim, "keep");
    // The same path that job j1 will use, as a run that was cut off could have left it.
    const fs::path leftover = root.path / "work" / "job-j1";
    fs::create_directories(leftover);
    // Writing main.py through this link would overwrite the victim file outside the job directory.
    fs::create_symlink(victim, leftover / "main.py");
    test::write_text(leftover / "stale.txt", "old");
    auto messages = run(job({{"main.py", "import os\nprint(sorted(os.listdir('.')))\n"}}));
    const JobResult r = result_of(messages);
    EXPECT_TRUE(r.success) << r.output;
    // With stale.txt gone from the listing, the old directory was cleared and not just written
    // over. The check below shows that clearing it removed the link and left its target alone.
    EXPECT_EQ(r.output, "['main.py']\n");
    EXPECT_EQ(test::read_text(victim), "keep");
}

TEST_F(PythonJobTest, WorkRootThatIsALinkIsRefused) {
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path, root.path / "linked");
    const JobSite linked{envs, root.path / "linked", [] { return std::string("w1"); }};
    // Called directly because run() uses the fixture's own site, whose work root is a real
    // directory.
    const auto texts = execute_python_job_with_progress(linked, job({{"main.py", "print(1)"}}));
    ASSERT_EQ(texts.size(), 3U);
    const auto r = WorkerToCoordinator::deserialize(texts.back());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as<JobResult>().output,
              "Failed to create work dir: " + (root.path / "linked").string() + " is a symbolic link");
    // The refusal comes before anything is created, so nothing has gone through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

TEST_F(PythonJobTest, InterpreterThatCannotStartFailsAfterAllPhases) {
    // This first job builds the environment, so that there is an interpreter file to take the
    // execute permission from.
    ASSERT_TRUE(run(job({{"main.py", "print(1)"}})).back().as<JobResult>().success);
    ::chmod((root.path / "envs" / "env-p1-py3.12" / "bin" / "python").c_str(), 0644);
    auto messages = run(job({{"main.py", "print(1)"}}));
    // A program that never started still passes through "execute" and "collect_results", so the
    // count is the same as for one that ran.
    ASSERT_EQ(messages.size(), 5U);
    const JobResult r = result_of(messages);
    EXPECT_FALSE(r.success);
    // The operating system's reason stands alone here, without the STDERR and STDOUT headings that
    // a program which ran and failed gets.
    EXPECT_EQ(r.output, "Failed to execute: Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(root.path / "work" / "job-j1"));
}

TEST_F(PythonJobTest, EntryPointWithANulByteIsNotCutShort) {
    // Cut at the NUL, the name would be "main.py", which exists and would succeed. The length of
    // 13 covers seven characters, the NUL and "other".
    auto messages = run(job({{"main.py", "print('ran main')"}}, std::string("main.py\0other", 13)));
    ASSERT_EQ(messages.size(), 5U);
    const JobResult r = result_of(messages);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "Failed to execute: nul byte found in provided data");
}

TEST_F(PythonJobTest, MegabytesOnBothPipesDoNotDeadlock) {
    // Sends 4 MiB to each stream in turn, far more than a pipe holds by default. A runner that
    // read one stream to its end before the other would leave the program blocked on the full pipe
    // and wait forever.
    auto messages = run(job({{"main.py",
                              "import sys\n"
                              "for i in range(64):\n"
                              "    sys.stdout.write('o' * 65536)\n"
                              "    sys.stderr.write('e' * 65536)\n"
                              "sys.stdout.write('\\n{\"chunks\": 64}\\n')\n"}}));
    const JobResult r = result_of(messages);
    EXPECT_TRUE(r.success);
    // The 16 is the last write: 14 characters of JSON and a newline on either side. Nothing from
    // standard error is in the output of a successful job. The leading newline gives the JSON a
    // line of its own after the long run of letters, so it can be found as metrics.
    EXPECT_EQ(r.output.size(), 64U * 65536U + 16U);
    EXPECT_EQ(r.metrics, json(R"({"chunks":64})"));
}

TEST_F(PythonJobTest, JobsWithTheSameIdRunOneAfterAnother) {
    // Warm the environment so both jobs reach their programs.
    ASSERT_TRUE(run(job({{"main.py", "print(1)"}})).back().as<JobResult>().success);
    const fs::path trace = root.path / "trace.txt";
    // The program learns the trace path from a file in its job, because the trace has to lie
    // outside the job directory to survive both runs.
    const std::string program = "import time\n"
                                "trace = open('trace_path.txt').read()\n"
                                "with open(trace, 'a') as f: f.write('start\\n')\n"
                                "open('mine.txt', 'x').close()\n"  // fails if another job's file is here
                                "time.sleep(0.3)\n"
                                "with open(trace, 'a') as f: f.write('end\\n')\n";
    // Sized before the threads start, so each thread writes to its own element without a lock.
    std::vector<JobResult> results(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            std::vector<WorkerToCoordinator> messages;
            const PythonPipelineJob j = job({{"main.py", program}, {"trace_path.txt", trace.string()}});
            for (const std::string& text : execute_python_job_with_progress(site, j)) {
                messages.push_back(WorkerToCoordinator::deserialize(text).value());
            }
            results[i] = messages.back().as<JobResult>();
        });
    }
    for (auto& t : threads) t.join();
    for (const JobResult& r : results) {
        EXPECT_TRUE(r.success) << r.output;
        // The program sleeps for 0.3 seconds, which sets the lower bound.
        EXPECT_GE(r.duration_ms, 300U);
    }
    // Runs that overlapped would show two starts in a row.
    EXPECT_EQ(test::read_text(trace), "start\nend\nstart\nend\n");
}

TEST_F(PythonJobTest, ManyJobsOfOnePipelineAtOnceEachGetTheirOwnRun) {
    std::size_t fds_before = 0;
    // The iterator holds a descriptor of its own while it counts. The count at the end includes
    // one in the same way, so the two can be compared.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++fds_before;
    tools.slow_venv();
    constexpr std::size_t kJobs = 8;
    std::vector<JobResult> results(kJobs);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kJobs; ++i) {
        threads.emplace_back([&, i] {
            PythonPipelineJob j = job({{"main.py", "import json, os\nprint(open('id.txt').read())\n"
                                                   "print(json.dumps({'job': os.path.basename(os.getcwd())}))\n"},
                                       {"id.txt", "job " + std::to_string(i)}});
            // The job ids differ, so the jobs have separate directories, while the pipeline id
            // stays p1 and they all need the same environment.
            j.job_id = "load-" + std::to_string(i);
            for (const std::string& text : execute_python_job_with_progress(site, j)) {
                auto m = WorkerToCoordinator::deserialize(text).value();
                if (m.is<JobResult>()) results[i] = m.as<JobResult>();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(results[i].success) << results[i].output;
        EXPECT_EQ(results[i].job_id, "load-" + std::to_string(i));
        EXPECT_TRUE(results[i].output.starts_with("job " + std::to_string(i) + "\n")) << results[i].output;
        // The program prints the name of its working directory, which is "job-" followed by the
        // job id: for i = 3 the metrics are {"job":"job-load-3"}.
        EXPECT_EQ(results[i].metrics, json(R"({"job":"job-load-)" + std::to_string(i) + "\"}"));
    }
    const auto calls = tools.take_calls();
    const auto venv = [](const std::string& c) { return c.starts_with("python3 -m venv"); };
    // Eight jobs asked for the environment at about the same time and a single venv was created,
    // so the others used that one.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), venv), 1);
    EXPECT_TRUE(fs::is_empty(root.path / "work"));
    std::size_t fds_after = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++fds_after;
    // Checked after the threads are joined, when descriptors of pipes, files or locks still open
    // would show as a higher count.
    EXPECT_EQ(fds_after, fds_before);
}

}  // namespace
}  // namespace vorn::host
