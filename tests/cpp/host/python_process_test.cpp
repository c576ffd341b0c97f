#include "vorn/host/children/python_process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "python_fixture.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using testing::PythonChildTest;
using testing::reaped;
using testing::TempDir;
using wire::Json;
using wire::JsonArray;
using wire::JsonObject;

Json parse(std::string_view text) {
    auto doc = wire::parse_json(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : Json();
}

Value tensor(std::vector<double> values) {
    auto n = values.size();
    return Value::tensor(std::move(values), {n});
}

class PythonProcessTest : public PythonChildTest {};

TEST_F(PythonProcessTest, FitsAndRunsForwardWithTheFittedState) {
    auto child = start({filter("centre", "Mean"), filter("twice", "Doubler", false)});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->node_ids(), (std::vector<std::string>{"centre", "twice"}));

    auto state = child->fit("centre", tensor({1, 2, 6}), nullptr);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, Value::json(parse(R"({"mean":3.0})")));

    auto out = child->forward("centre", tensor({4, 5}), *state);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, tensor({1, 2}));

    auto doubled = child->forward("twice", tensor({1, 2}), Value::empty());
    ASSERT_TRUE(doubled);
    EXPECT_EQ(*doubled, tensor({2, 4}));
}

TEST_F(PythonProcessTest, ValuesReachTheFilterInTheirPythonForms) {
    auto child = start({filter("echo", "Echo")});
    ASSERT_TRUE(child) << child.error().message();
    struct Case {
        Value input;
        Value state;
        const char* expected;  // {"x": what the filter got, "state": its state}
    };
    const Case cases[] = {
        // As the local bridge hands them: a stateless filter's state is None,
        // a two-dimensional tensor a list of rows, any other tensor flat.
        {tensor({1.5, -2}), Value::empty(), R"({"state":null,"x":[1.5,-2.0]})"},
        {Value::tensor({1, 2, 3, 4, 5, 6}, {3, 2}), Value::empty(),
         R"({"state":null,"x":[[1.0,2.0],[3.0,4.0],[5.0,6.0]]})"},
        {Value::tensor({1, 2, 3, 4}, {1, 2, 2}), Value::empty(), R"({"state":null,"x":[1.0,2.0,3.0,4.0]})"},
        {Value::json(parse(R"({"a":[1,"b",null]})")), Value::json(parse(R"({"k":1})")),
         R"({"state":{"k":1},"x":{"a":[1,"b",null]}})"},
        {Value::bytes({0, 7, 255}), Value::json(parse("[]")), R"({"state":[],"x":[0,7,255]})"},
        {Value::empty(), Value::json(parse(R"("text")")), R"({"state":"text","x":null})"},
        // A user's dict that looks like a value form stays JSON data.
        {Value::json(parse(R"({"type":"Tensor","data":{"values":[1]}})")), Value::empty(),
         R"({"state":null,"x":{"data":{"values":[1]},"type":"Tensor"}})"},
    };
    for (const Case& c : cases) {
        auto out = child->forward("echo", c.input, c.state);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, Value::json(parse(c.expected))) << c.expected;
    }
    // NaN in a tensor arrives as NaN (the echo writes it back as the bare
    // token, which the reader of a dict's text refuses, as locally).
    auto nan = child->forward("echo", tensor({std::nan("")}), Value::empty());
    ASSERT_FALSE(nan);
    EXPECT_TRUE(nan.error().text().starts_with("Python error: RuntimeError: ")) << nan.error().text();
    // Absent labels reach fit as None; given labels in their Python form.
    Value labels = tensor({1, 0});
    EXPECT_EQ(*child->fit("echo", tensor({3}), nullptr), Value::json(parse(R"({"x":[3.0],"y":null})")));
    EXPECT_EQ(*child->fit("echo", tensor({3}), &labels), Value::json(parse(R"({"x":[3.0],"y":[1.0,0.0]})")));
}

// The child reads a tensor's values as many as its shape holds: a tensor
// with more is refused as one with fewer is, before anything is sent (more
// were dropped, fewer read from the labels' bytes after them), and the child
// goes on.
TEST_F(PythonProcessTest, ATensorThatDoesNotFillItsShapeIsRefusedBeforeItIsSent) {
    auto child = start({filter("echo", "Echo")});
    ASSERT_TRUE(child) << child.error().message();
    const Value fills = tensor({7, 8});
    struct Case {
        const char* name;
        Value x;
        Value second;  // labels for fit, else the state for forward
        bool fit;
        const char* refusal;
    };
    const Case cases[] = {
        {"more values than a shape without dimensions", Value::tensor({1, 2, 3}, {}), Value::empty(), false,
         "tensor of shape [] holds 3 values"},
        {"more values than its rows", Value::tensor({1, 2, 3, 4, 5}, {2, 2}), Value::empty(), false,
         "tensor of shape [2, 2] holds 5 values"},
        {"fewer values, labels after them", Value::tensor({1}, {3}), fills, true, "tensor of shape [3] holds 1 values"},
        {"labels with more values", fills, Value::tensor({1, 2}, {1}), true, "tensor of shape [1] holds 2 values"},
        {"a state with more values", fills, Value::tensor({1, 2, 3}, {1, 1}), false,
         "tensor of shape [1, 1] holds 3 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = c.fit ? child->fit("echo", c.x, &c.second) : child->forward("echo", c.x, c.second);
        ASSERT_FALSE(out) << value_to_json_text(*out);
        EXPECT_EQ(out.error().message(), c.refusal);
    }
    EXPECT_EQ(*child->forward("echo", fills, Value::empty()), Value::json(parse(R"({"state":null,"x":[7.0,8.0]})")));
}

// Tensors travel to the child and back as their floats' bytes: every value
// comes back with its bits, those that are not finite and -0.0 included.
TEST_F(PythonProcessTest, TensorsRoundTripThroughTheChildBitForBit) {
    auto child = start({filter("same", "Identity")});
    ASSERT_TRUE(child) << child.error().message();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> many(100'003);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) / 7.0 - 1e4;
    const Value cases[] = {
        Value::tensor({1.5, std::nan(""), inf, -inf, -0.0, 5e-324, 1.7976931348623157e308, 0.1 + 0.2}, {8}),
        Value::tensor({1, -inf, 3, std::nan(""), 5, -0.0}, {2, 3}),
        Value::tensor(std::move(many), {100'003}),
        Value::tensor({}, {0, 0}),
    };
    for (const Value& x : cases) {
        auto out = child->forward("same", x, Value::empty());
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(out->is_tensor());
        const Tensor& got = out->as_tensor();
        const Tensor& want = x.as_tensor();
        EXPECT_EQ(got.shape, want.shape);
        ASSERT_EQ(got.values.size(), want.values.size());
        for (std::size_t i = 0; i < want.values.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.values[i]), std::bit_cast<std::uint64_t>(want.values[i])) << i;
        }
    }
}

TEST_F(PythonProcessTest, PickledStateReachesForwardAsTheObject) {
    auto child = start({filter("t", "ObjectState")});
    ASSERT_TRUE(child) << child.error().message();
    auto state = child->fit("t", tensor({1, 2, 3}), nullptr);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->is_json());
    ASSERT_NE(state->as_json().get("__pickle_b64__"), nullptr);
    auto out = child->forward("t", tensor({0}), *state);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, tensor({3}));
}

TEST_F(PythonProcessTest, FilterExceptionIsAnErrorAndTheChildStaysUsable) {
    auto child = start({filter("bad", "Raiser"), filter("id", "Identity"), filter("empty", "EmptyRaiser")});
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->forward("bad", tensor({1}), Value::empty());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), VornError::Kind::Other);
    // The first line reads as the local one after its prefix: the type, then the message.
    EXPECT_TRUE(
        out.error().text().starts_with("Python error: ValueError: bad input\nTraceback (most recent call last):\n"))
        << out.error().text();
    EXPECT_TRUE(out.error().text().ends_with("in forward\nValueError: bad input\n")) << out.error().text();
    // The filter's frames are shown, the child script's own are not.
    EXPECT_EQ(out.error().text().find("_answer_command"), std::string::npos) << out.error().text();
    EXPECT_EQ(out.error().text().find("cmd_forward"), std::string::npos) << out.error().text();

    auto missing = child->forward("never-loaded", tensor({1}), Value::empty());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Python error: KeyError: 'never-loaded'\nKeyError: 'never-loaded'\n");

    // An exception without a message is named by its type.
    auto empty = child->fit("empty", tensor({1}), nullptr);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().starts_with("Python error: MemoryError: \nTraceback")) << empty.error().text();

    auto fine = child->forward("id", tensor({5}), Value::empty());
    ASSERT_TRUE(fine) << fine.error().message();
    EXPECT_EQ(*fine, tensor({5}));
}

TEST_F(PythonProcessTest, FilterThatPrintsDoesNotShiftTheReplies) {
    auto child = start({filter("p", "Printer"), filter("twice", "Doubler")});
    ASSERT_TRUE(child) << child.error().message();
    auto state = child->fit("p", tensor({1}), nullptr);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, Value::json(parse(R"({"printed":true})")));
    for (int i = 0; i < 3; ++i) {
        auto out = child->forward("p", tensor({7}), *state);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, tensor({7}));
        auto doubled = child->forward("twice", tensor({7}), Value::empty());
        ASSERT_TRUE(doubled) << doubled.error().message();
        EXPECT_EQ(*doubled, tensor({14}));
    }
}

TEST_F(PythonProcessTest, NotANumberInATensorIsAValueAndANumberIsRefused) {
    auto child = start({filter("nan", "NotANumber"), filter("n", "Number"), filter("id", "Identity")});
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->forward("nan", tensor({1}), Value::empty());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->is_tensor());
    EXPECT_TRUE(std::isnan(out->as_tensor().values[0]));
    EXPECT_EQ(out->as_tensor().values[1], 1.0);
    // A number is no value locally either: refused with the local text.
    const std::string refusal = "Python error: RuntimeError: " + std::string(kRefusalText) + "\n";
    for (auto result : {child->forward("n", tensor({1}), Value::empty()), child->fit("n", tensor({1}), nullptr)}) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with(refusal)) << result.error().text();
    }
    EXPECT_EQ(*child->forward("id", tensor({2}), Value::empty()), tensor({2}));
}

TEST_F(PythonProcessTest, SendReturnsRefusalsAsReplies) {
    auto child = start({});
    ASSERT_TRUE(child) << child.error().message();
    struct Case {
        const char* command;
        const char* reply;
    };
    for (const Case& c : {Case{R"({"cmd":"DANCE"})", R"({"error":"unknown command: DANCE","ok":false})"},
                          Case{R"({"node_id":"a"})", R"({"error":"unknown command: ","ok":false})"},
                          Case{R"({"cmd":"SHUTDOWN"})", R"({"ok":true})"}}) {
        auto reply = child->send(parse(c.command));
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(*reply, parse(c.reply)) << c.command;
    }
    // After SHUTDOWN the child has gone: the next command cannot be answered.
    auto after = child->send(parse(R"({"cmd":"FIT"})"));
    ASSERT_FALSE(after);
}

TEST_F(PythonProcessTest, CompositeFitReturnsPickledStatesOfFiltersWithStateDict) {
    auto child = start({filter("a", "WithStateDict"), filter("b", "Doubler", false)});
    ASSERT_TRUE(child) << child.error().message();
    Value labels = tensor({0, 0});
    auto fit = child->composite_fit({"a", "b"}, tensor({1, 2}), &labels);
    ASSERT_TRUE(fit) << fit.error().message();
    EXPECT_EQ(fit->output, tensor({4, 6}));
    ASSERT_EQ(fit->states.size(), 1u);
    ASSERT_TRUE(fit->states.at("a").is_bytes());
    // Without torch the state is the filter object itself, pickled: it loads back.
    auto loaded = child->set_state("b", fit->states.at("a"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*child->forward("b", tensor({1}), Value::empty()), tensor({2}));
}

TEST_F(PythonProcessTest, CompositeFitReturnsWhatFitReturnedForFiltersWithoutStateDict) {
    auto child = start({filter("m", "Mean"), filter("a", "WithStateDict"), filter("b", "Doubler", false)});
    ASSERT_TRUE(child) << child.error().message();
    auto fit = child->composite_fit({"m", "a", "b"}, tensor({1, 3}), nullptr);
    ASSERT_TRUE(fit) << fit.error().message();
    EXPECT_EQ(fit->output, tensor({0, 4}));
    // The mean is all a later forward of "m" has; "a" keeps its weights on
    // itself; "b" is never fitted and has none.
    ASSERT_EQ(fit->states.size(), 2u);
    EXPECT_EQ(fit->states.at("m"), Value::json(parse(R"({"mean":2.0})")));
    EXPECT_TRUE(fit->states.at("a").is_bytes());
    EXPECT_EQ(*child->forward("m", tensor({4}), fit->states.at("m")), tensor({2}));
}

TEST_F(PythonProcessTest, BatchedFitRefitsPerBatchAndReturnsLastStates) {
    auto child = start({filter("sizes", "BatchSizes"), filter("twice", "Doubler", false)});
    ASSERT_TRUE(child) << child.error().message();
    std::vector<double> values(100);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    Value labels = tensor(values);
    auto fit = child->batched_fit({"sizes", "twice"}, tensor(values), &labels, 32);
    ASSERT_TRUE(fit) << fit.error().message();
    // The last batch holds elements 96..99, doubled.
    EXPECT_EQ(fit->output, tensor({192, 194, 196, 198}));
    EXPECT_EQ(fit->states.at("sizes"), Value::json(parse(R"({"labels":[96.0,97.0,98.0,99.0],"n":4})")));
    // A node that is not fitted has no state.
    EXPECT_EQ(fit->states.count("twice"), 0u);
}

TEST_F(PythonProcessTest, SetStateReplacesAFilterWithoutLoadStateDict) {
    auto child = start({filter("f", "Identity")});
    ASSERT_TRUE(child) << child.error().message();
    auto refused = child->set_state("f", Value::json(parse("{}")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "set_state expects Value::Bytes");

    ASSERT_TRUE(child->set_state("f", Value::bytes(pickled("Doubler"))));
    EXPECT_EQ(*child->forward("f", tensor({3}), Value::empty()), tensor({6}));

    auto broken = child->set_state("f", Value::bytes({1, 2, 3}));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("set_state: ")) << broken.error().text();
    auto unknown = child->set_state("nobody", Value::bytes(pickled("Doubler")));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "set_state: KeyError: 'nobody'");
}

TEST_F(PythonProcessTest, LargeTensorTravelsBothWays) {
    auto child = start({filter("id", "Identity")});
    ASSERT_TRUE(child) << child.error().message();
    std::vector<double> values(1'000'000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.25 - 1e5;
    auto out = child->forward("id", tensor(values), Value::empty());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, tensor(values));
}

TEST_F(PythonProcessTest, LoadFailureReapsTheChild) {
    const auto before = testing::child_pids();
    auto child = start({filter("good", "Identity"), ChildFilter{"broken", {'n', 'o', 'p', 'e'}, true}});
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().text().starts_with("LOAD failed: ")) << child.error().text();
    // The interpreter is named, path and version.
    EXPECT_NE(child.error().text().find("(interpreter: /"), std::string::npos) << child.error().text();
    EXPECT_NE(child.error().text().find(" (Python 3."), std::string::npos) << child.error().text();
    EXPECT_EQ(testing::child_pids(), before);
}

TEST_F(PythonProcessTest, UnknownInterpreterFailsToSpawn) {
    auto child = PythonProcess::spawn("vorn-no-such-python", {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), VornError::Kind::Other);
    EXPECT_EQ(child.error().text(), "failed to spawn python: No such file or directory (os error 2)");
}

TEST_F(PythonProcessTest, ChildKilledMidCallFailsThisAndEveryLaterCall) {
    pid_t pid;
    {
        auto child = start({filter("slow", "Sleeper"), filter("id", "Identity")});
        ASSERT_TRUE(child) << child.error().message();
        pid = child->pid();
        testing::TempDir dir;
        const auto inside = dir.path / "inside";
        std::atomic<std::chrono::steady_clock::time_point> killed{};
        std::thread killer([pid, inside, &killed] {
            EXPECT_TRUE(testing::wait_for_file(inside));
            killed = std::chrono::steady_clock::now();
            ::kill(pid, SIGKILL);
        });
        auto out = child->forward("slow", testing::inside_marker(inside), Value::empty());
        killer.join();
        // Counted from the kill: only a call that outlived its child waits on.
        EXPECT_LT(std::chrono::steady_clock::now() - killed.load(), 30s);
        ASSERT_FALSE(out);
        // The text says how the child ended.
        EXPECT_EQ(out.error().text(), "python process closed stdout (crashed?) (killed by signal 9)");
        auto later = child->forward("id", tensor({1}), Value::empty());
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().text(),
                  "python process unusable: python process closed stdout (crashed?) (killed by signal 9)");
        EXPECT_EQ(child->failure(), "python process closed stdout (crashed?) (killed by signal 9)");
    }
    EXPECT_TRUE(reaped(pid));
}

TEST_F(PythonProcessTest, WriteToADeadChildFailsAndDropStillReaps) {
    // Whether the process ignores SIGPIPE or not, the write fails with EPIPE.
    for (auto disposition : {SIG_IGN, SIG_DFL}) {
        auto previous = std::signal(SIGPIPE, disposition);
        pid_t pid;
        {
            auto child = start({filter("id", "Identity")});
            ASSERT_TRUE(child) << child.error().message();
            pid = child->pid();
            ::kill(pid, SIGKILL);
            // Wait until the child is a zombie: its pipe ends are closed then.
            bool zombie = false;
            for (int i = 0; i < 3000 && !zombie; ++i) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string all((std::istreambuf_iterator<char>(stat)), {});
                zombie = all.find(") Z ") != std::string::npos;
                if (!zombie) std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(zombie) << "the killed child never ended";
            std::vector<double> big(200'000, 1.0);  // more than a pipe holds
            auto out = child->forward("id", tensor(big), Value::empty());
            ASSERT_FALSE(out);
            // Said as any other death, with its signal, never as the pipe's errno.
            EXPECT_EQ(out.error().text(), "python process closed stdout (crashed?) (killed by signal 9)");
            EXPECT_TRUE(child->failure());
        }
        std::signal(SIGPIPE, previous);
        EXPECT_TRUE(reaped(pid));
    }
}

TEST_F(PythonProcessTest, DropShutsDownAndReaps) {
    pid_t pid;
    {
        auto child = start({filter("id", "Identity")});
        ASSERT_TRUE(child) << child.error().message();
        pid = child->pid();
        PythonProcess moved = std::move(*child);
        EXPECT_EQ(*moved.forward("id", tensor({1}), Value::empty()), tensor({1}));
    }
    EXPECT_TRUE(reaped(pid));
}

// A FORWARD announced ahead goes to the child before any command asked after
// it; its reply is kept for the forward that asks for it, and every other
// command still gets its own reply.
TEST_F(PythonProcessTest, AnnouncedForwardRunsOnceAndEachCommandGetsItsOwnReply) {
    auto child = start({filter("j", "Journal")});
    ASSERT_TRUE(child) << child.error().message();
    child->forward_ahead("j", tensor({1}), Value::empty());
    EXPECT_EQ(*child->forward("j", tensor({2}), Value::empty()), tensor({1, 2}));
    EXPECT_EQ(*child->forward("j", tensor({1}), Value::empty()), tensor({1}));
    EXPECT_EQ(*child->forward("j", tensor({3}), Value::empty()), tensor({1, 2, 3}));
    // An announcement taken at once is simply the command.
    child->forward_ahead("j", tensor({4}), Value::empty());
    EXPECT_EQ(*child->forward("j", tensor({4}), Value::empty()), tensor({1, 2, 3, 4}));
    // The same command announced twice runs twice: a line whose reply was
    // taken (and whose bytes were let go once written) is never matched again.
    child->forward_ahead("j", tensor({5}), Value::empty());
    child->forward_ahead("j", tensor({5}), Value::empty());
    EXPECT_EQ(*child->forward("j", tensor({5}), Value::empty()), tensor({1, 2, 3, 4, 5}));
    EXPECT_EQ(*child->forward("j", tensor({5}), Value::empty()), tensor({1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(*child->forward("j", tensor({6}), Value::empty()), tensor({1, 2, 3, 4, 5, 5, 6}));
}

// Announced from another thread while forwards run one after another (as a
// stream's next chunk is): each forward gets the reply of its own input.
TEST_F(PythonProcessTest, AnnouncementsFromAnotherThreadNeverShiftTheReplies) {
    auto child = start({filter("j", "Journal")});
    ASSERT_TRUE(child) << child.error().message();
    constexpr int kCalls = 60;
    std::atomic<int> asked{0};
    std::thread announcer([&] {
        for (int k = 1; k <= kCalls; ++k) {
            while (asked.load() + 1 < k) std::this_thread::yield();
            child->forward_ahead("j", tensor({static_cast<double>(k)}), Value::empty());
        }
    });
    for (int k = 1; k <= kCalls; ++k) {
        auto out = child->forward("j", tensor({static_cast<double>(k)}), Value::empty());
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_FALSE(out->as_tensor().values.empty());
        EXPECT_EQ(out->as_tensor().values.back(), k);
        asked.store(k);
    }
    announcer.join();
}

// An announcement not yet written when the child is let go of is never run.
TEST_F(PythonProcessTest, AnAnnouncementNotWrittenBeforeShutdownIsNotRun) {
    TempDir dir;
    const std::string touch = (dir.path / "ran").string();
    const Value state = Value::json(JsonObject{{"touch", Json(touch)}});
    {
        auto child = start({filter("j", "Journal")});
        ASSERT_TRUE(child) << child.error().message();
        child->forward_ahead("j", tensor({1}), state);
        ASSERT_TRUE(child->forward("j", tensor({1}), state));
        child->forward_ahead("j", tensor({2}), state);
    }
    EXPECT_TRUE(std::filesystem::exists(touch + "-1"));
    EXPECT_FALSE(std::filesystem::exists(touch + "-2"));
}

// A state held in the child (HOLD_STATE) is named by its number: a FORWARD
// gets the state held under it, and a number the child does not hold for the
// node (an older one, another node's) is an error, never another state. The
// child stays usable after such an error, and a FORWARD that carries its
// state still gets that one.
TEST_F(PythonProcessTest, AHeldStateIsTheOneItsNumberNames) {
    auto child = start({filter("e", "Echo"), filter("f", "Echo")});
    ASSERT_TRUE(child) << child.error().message();
    const Value first = Value::json(parse(R"({"k":1})"));
    auto one = child->hold_state("e", first);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*child->forward_held("e", tensor({1}), *one), Value::json(parse(R"({"state":{"k":1},"x":[1.0]})")));
    // Announced ahead, as a stream's next chunk: run once, with the held state.
    child->forward_ahead_held("e", tensor({2}), *one);
    EXPECT_EQ(*child->forward_held("e", tensor({2}), *one), Value::json(parse(R"({"state":{"k":1},"x":[2.0]})")));

    // A tensor state travels as bytes after the line, as a FORWARD's does.
    auto two = child->hold_state("e", tensor({5, 6}));
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_NE(*two, *one);
    EXPECT_EQ(*child->forward_held("e", tensor({3}), *two), Value::json(parse(R"({"state":[5.0,6.0],"x":[3.0]})")));

    struct Refused {
        const char* node;
        std::uint64_t held;
    };
    for (const Refused& r : {Refused{"e", *one}, Refused{"f", *two}, Refused{"e", *two + 1}}) {
        auto out = child->forward_held(r.node, tensor({4}), r.held);
        ASSERT_FALSE(out) << r.node << " " << r.held;
        EXPECT_NE(out.error().message().find("LookupError: no state " + std::to_string(r.held) + " is held for node '" +
                                             r.node + "'"),
                  std::string::npos)
            << out.error().message();
    }
    EXPECT_EQ(*child->forward("e", tensor({4}), Value::json(parse("[9]"))),
              Value::json(parse(R"({"state":[9],"x":[4.0]})")));
    EXPECT_EQ(*child->forward_held("e", tensor({5}), *two), Value::json(parse(R"({"state":[5.0,6.0],"x":[5.0]})")));

    // A node the child has no filter for holds nothing.
    auto unknown = child->hold_state("nobody", first);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message().rfind("hold state: KeyError: 'nobody'", 0), 0u) << unknown.error().message();
    EXPECT_FALSE(child->failure());
}

// A stand-in interpreter that answers every command with the next line of a
// file, for replies the real script never gives.
class FakeChildTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string fake(const std::vector<std::string>& replies) {
        auto replies_path = dir.path / "replies";
        std::ofstream out(replies_path);
        for (const auto& r : replies) out << r << "\n";
        out.close();
        auto script = dir.path / "python3";
        std::ofstream(script) << "#!/bin/sh\nexec 3< '" << replies_path.string()
                              << "'\nwhile IFS= read -r cmd; do IFS= read -r reply <&3 || exit 0; "
                                 "printf '%s\\n' \"$reply\"; done\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script.string();
    }
};

TEST_F(FakeChildTest, RepliesWithoutErrorTextGetTheFallbackTexts) {
    const std::string python = fake({R"({"ok": false})"});
    auto refused = PythonProcess::spawn(python, {});
    ASSERT_FALSE(refused);
    // The stand-in answers no version question.
    EXPECT_EQ(refused.error().text(),
              "LOAD failed: unknown error (interpreter: " + python + " (its version could not be asked))");

    auto child = PythonProcess::spawn(fake({R"({"ok": true})", R"({"ok": false})", R"({"ok": true})",
                                            R"({"ok": true, "result": null})", R"({"ok": 1})"}),
                                      {});
    ASSERT_TRUE(child) << child.error().message();
    auto set = child->set_state("a", Value::bytes({1}));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), "set_state: ?");
    EXPECT_EQ(*child->forward("a", Value::empty(), Value::empty()), Value::empty());
    EXPECT_EQ(*child->forward("a", Value::empty(), Value::empty()), Value::empty());
    // "ok" must be a boolean.
    auto odd = child->forward("a", Value::empty(), Value::empty());
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().text().starts_with("parse python response: ")) << odd.error().text();
}

TEST_F(FakeChildTest, BadCompositeStateIsADecodeError) {
    auto child = PythonProcess::spawn(
        fake({R"({"ok": true})", R"({"ok": true, "states": {"a": "!!"}})",
              R"({"ok": true, "result": {"type": "Tensor", "shape": [1], "values": [1]}, "states": {"a": "AQI="}})"}),
        {});
    ASSERT_TRUE(child) << child.error().message();
    auto bad = child->composite_fit({"a"}, Value::empty(), nullptr);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("decode state: ")) << bad.error().text();
    auto good = child->composite_fit({"a"}, Value::empty(), nullptr);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->states, (std::map<std::string, Value>{{"a", Value::bytes({1, 2})}}));
    EXPECT_EQ(good->output, tensor({1}));
}

TEST_F(FakeChildTest, ChildThatEndsAtOnceFailsTheLoad) {
    auto script = dir.path / "python3";
    std::ofstream(script) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto before = testing::child_pids();
    auto child = PythonProcess::spawn(script.string(), {});
    ASSERT_FALSE(child);
    EXPECT_EQ(testing::child_pids(), before);
    EXPECT_TRUE(child.error().text().starts_with("python process closed stdout (crashed?) (exit status 1) (interpreter: "))
        << child.error().text();
}

// A child that ends in the middle of a call fails it with how it ended. One
// that closes its replies but goes on running is given a moment to end,
// then killed: the text says so instead of naming our kill as its end. One
// killed while it writes the bytes after its reply's line is a death like
// any other, not a reply short of the bytes it left out.
TEST_F(FakeChildTest, ChildThatEndsMidCallFailsItWithHowItEnded) {
    struct Case {
        const char* name;
        std::string after_command;  // what the child does once the command is read
        std::string text;
    };
    const Case cases[] = {
        {"closes its replies and runs on", "exec 1>&-; exec sleep 60\n",
         "python process closed stdout (crashed?) (still running 2 s later, killed)"},
        {"killed while writing its reply's bytes",
         "printf '{\"attached\":16,\"ok\":true,\"result\":{\"type\":\"F64\",\"shape\":[2],\"at\":0}}\\n12345678'\n"
         "kill -9 $$\n",
         "python process closed stdout (crashed?) (killed by signal 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = dir.path / "python3";
        std::ofstream(script) << "#!/bin/sh\nread -r load; printf '{\"ok\": true}\\n'\nread -r cmd\n" << c.after_command;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const auto before = testing::child_pids();
        {
            auto child = PythonProcess::spawn(script.string(), {});
            ASSERT_TRUE(child) << child.error().message();
            auto out = child->forward("a", Value::empty(), Value::empty());
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().text(), c.text);
        }
        EXPECT_EQ(testing::child_pids(), before);
    }
}

TEST(ReplyValue, ResultFormsBecomeTheValuesTheLocalConversionMakes) {
    const double nan = std::nan("");
    struct Case {
        const char* line;
        Value expected;
    };
    const Case cases[] = {
        {R"({"ok": true})", Value::empty()},
        {R"({"ok": true, "result": null})", Value::empty()},
        {R"({"ok": true, "result": {"type": "Tensor", "shape": [3], "values": [1, 2.5, -3]}})",
         Value::tensor({1, 2.5, -3}, {3})},
        {R"({"ok": true, "result": {"type": "Tensor", "shape": [2, 1], "values": [1, null]}})",
         Value::tensor({1, nan}, {2, 1})},
        {R"({"ok": true, "result": {"type": "Tensor", "shape": [0, 0], "values": []}})", Value::tensor({}, {0, 0})},
        {R"({"ok": true, "result": {"type": "Tensor", "shape": [2, 0], "values": []}})", Value::tensor({}, {2, 0})},
        {R"({"ok": true, "result": {"type": "Json", "text": "{\"b\": [1, true], \"a\": null}"}})",
         Value::json(parse(R"({"a":null,"b":[1,true]})"))},
        {R"({"ok": true, "result": {"type": "Str", "text": " [1, 2] "}})", Value::json(parse("[1,2]"))},
        {R"({"ok": true, "result": {"type": "Pickle", "b64": "gAR9lC4="}})",
         Value::json(parse(R"({"__pickle_b64__":"gAR9lC4="})"))},
    };
    for (const Case& c : cases) {
        auto v = PythonProcess::reply_value_of(c.line);
        ASSERT_TRUE(v) << c.line << ": " << v.error().message();
        // NaN is no value equal to itself: compare the bits of tensors.
        if (c.expected.is_tensor() && v->is_tensor()) {
            EXPECT_EQ(v->as_tensor().shape, c.expected.as_tensor().shape) << c.line;
            ASSERT_EQ(v->as_tensor().values.size(), c.expected.as_tensor().values.size()) << c.line;
            for (std::size_t i = 0; i < v->as_tensor().values.size(); ++i) {
                const double got = v->as_tensor().values[i], want = c.expected.as_tensor().values[i];
                EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << c.line;
            }
        } else {
            EXPECT_EQ(*v, c.expected) << c.line;
        }
    }
}

TEST(ReplyValue, RefusalsAndErrorsAreTexts) {
    const std::string refusal = "Python error: RuntimeError: " + std::string(kRefusalText) + "\n";
    struct Case {
        const char* line;
        std::string text;  // the whole text, or its start when it ends with "…"
    };
    const Case cases[] = {
        {R"({"ok": false, "error": "boom"})", "Python error: boom\n"},
        {R"({"ok": false, "error": "boom", "traceback": "T"})", "Python error: boom\nT"},
        {R"({"ok": false})", "Python error: unknown error\n"},
        // A str that is no JSON document is refused as locally.
        {R"({"ok": true, "result": {"type": "Str", "text": "abc"}})", refusal},
        // A dict's text with NaN: the reader's own message, as locally.
        {R"({"ok": true, "result": {"type": "Json", "text": "{\"x\": NaN}"}})", "Python error: RuntimeError: …"},
        {R"({"ok": true, "result": {"type": "Tensor", "shape": [2, 2], "values": [1]}})", "parse python response: …"},
        {R"({"ok": true, "result": {"type": "F64", "shape": [2], "b64": "AAAAAAAA8D8="}})",
         "parse python response: tensor of 1 values does not fill its shape"},
        {R"({"ok": true, "result": {"type": "F64", "shape": [1], "b64": "AAAAAAAA"}})",
         "parse python response: tensor of 6 bytes holds no whole number of 8-byte floats"},
        {R"({"ok": true, "result": {"type": "F64", "shape": [1], "b64": "AAAA*AAA8D8="}})",
         "parse python response: tensor bytes: Invalid symbol 42, offset 4."},
        {R"({"ok": true, "result": [1, 2]})", "parse python response: …"},
        {R"({"ok": true, "result": {"type": "Other"}})", "parse python response: …"},
        {R"({"error": 5, "ok": false})", "parse python response: …"},
    };
    for (const Case& c : cases) {
        auto v = PythonProcess::reply_value_of(c.line);
        ASSERT_FALSE(v) << c.line;
        if (c.text.ends_with("…")) {
            EXPECT_TRUE(v.error().text().starts_with(c.text.substr(0, c.text.size() - 3))) << v.error().text();
        } else {
            EXPECT_EQ(v.error().text(), c.text) << c.line;
        }
    }
    auto nan_dict = PythonProcess::reply_value_of(R"({"ok": true, "result": {"type": "Json", "text": "{\"x\": NaN}"}})");
    EXPECT_EQ(nan_dict.error().text(),
              "Python error: RuntimeError: " + wire::parse_json(R"({"x": NaN})").error().message() + "\n");
}

// A reply line that begins with the count of the bytes after it, then those bytes.
std::string attached_reply(std::string_view rest_of_line, const std::vector<double>& values) {
    std::string bytes(values.size() * 8, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());  // little-endian machines only
    return R"({"attached":)" + std::to_string(bytes.size()) + "," + std::string(rest_of_line) + "\n" + bytes;
}

TEST(ReplyValue, TensorsAfterTheLineAreReadAtTheirOffsetsAndOnlyThere) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixture writes native floats";
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values{std::nan(""), -0.0, inf, -inf, 5e-324, 2.5};
    // The bytes hold a line end too ('\n' is 0x0A): nothing past the line is searched.
    const std::vector<double> with_newline{std::bit_cast<double>(0x0A0A0A0A0A0A0A0AULL)};
    struct Case {
        std::string reply;
        std::vector<double> expected;
        std::vector<std::uint64_t> shape;
    };
    const Case cases[] = {
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[6],"at":0}})", values), values, {6}},
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[2,2],"at":16}})", values),
         {inf, -inf, 5e-324, 2.5}, {2, 2}},
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[1],"at":0}})", with_newline), with_newline, {1}},
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[0],"at":48}})", values), {}, {0}},
    };
    for (const Case& c : cases) {
        auto v = PythonProcess::reply_value_of(c.reply);
        ASSERT_TRUE(v) << v.error().message();
        ASSERT_TRUE(v->is_tensor());
        EXPECT_EQ(v->as_tensor().shape, c.shape);
        ASSERT_EQ(v->as_tensor().values.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_tensor().values[i]), std::bit_cast<std::uint64_t>(c.expected[i]))
                << i;
        }
    }
    struct Refused {
        std::string reply;
        std::string text;
    };
    const Refused refused[] = {
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[2],"at":40}})", values),
         "parse python response: tensor of shape [2] at 40 lies past the 48 bytes after the reply"},
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[7],"at":0}})", values),
         "parse python response: tensor of shape [7] at 0 lies past the 48 bytes after the reply"},
        // A count past every size is no wrap-around into the bytes.
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[4294967296,4294967296],"at":0}})", values),
         "parse python response: tensor of shape [4294967296,4294967296] at 0 lies past the 48 bytes after the reply"},
        {attached_reply(R"("ok":true,"result":{"type":"F64","shape":[1],"at":18446744073709551615}})", values),
         "parse python response: tensor of shape [1] at 18446744073709551615 lies past the 48 bytes after the reply"},
        // A line without bytes after it has none to refer to.
        {R"({"ok":true,"result":{"type":"F64","shape":[1],"at":0}})" "\n",
         "parse python response: tensor of shape [1] at 0 lies past the 0 bytes after the reply"},
        {R"({"ok":true,"result":{"type":"F64","shape":[1]}})" "\n", "parse python response: tensor form without its bytes"},
    };
    for (const Refused& c : refused) {
        auto v = PythonProcess::reply_value_of(c.reply);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().text(), c.text);
    }
}

}  // namespace
}  // namespace vorn::host
