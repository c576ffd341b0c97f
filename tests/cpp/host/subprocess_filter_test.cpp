#include "vorn/host/children/subprocess_filter.hpp"

#include <thread>

#include "python_fixture.hpp"
#include "vorn/runtime/filter_library.hpp"

namespace vorn::host {
namespace {

using testing::PythonChildTest;

Value tensor(std::vector<double> values) {
    auto n = values.size();
    return Value::tensor(std::move(values), {n});
}

class SubprocessFilterTest : public PythonChildTest {
protected:
    PythonProcessPtr shared(const std::vector<ChildFilter>& filters) {
        auto child = start(filters);
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return nullptr;
        }
        return std::make_shared<SharedPythonProcess>(std::move(*child));
    }
};

TEST_F(SubprocessFilterTest, RunsItsNodeInTheSharedChild) {
    auto process = shared({filter("centre", "Mean"), filter("twice", "Doubler", false)});
    ASSERT_TRUE(process);
    FilterLibrary library;
    library.register_filter("centre", std::make_shared<SubprocessFilter>("centre", process, true, pickled("Mean")));
    library.register_filter("twice", std::make_shared<SubprocessFilter>("twice", process, false, pickled("Doubler")));

    FilterPtr centre = library.get("centre");
    auto state = centre->fit(tensor({2, 4}), nullptr);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*centre->forward(tensor({3}), *state), tensor({0}));
    EXPECT_EQ(*library.get("twice")->forward(tensor({3}), Value::empty()), tensor({6}));

    auto group = centre->composite_fit({"centre", "twice"}, tensor({1, 3}), nullptr);
    ASSERT_TRUE(group.has_value());
    ASSERT_TRUE(*group) << (*group).error().message();
    EXPECT_EQ((*group)->output, tensor({-2, 2}));

    std::any any = centre->as_any();
    auto* self = std::any_cast<SubprocessFilter*>(&any);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ((*self)->node_id(), "centre");
    EXPECT_EQ((*self)->process(), process);
}

// A filter holding its state in its child forwards an empty state with the
// held one, any other with the state given; the filter it came from is as it
// was, and an output made with the held state has a key of its own.
TEST_F(SubprocessFilterTest, AHoldingFilterUsesItsHeldStateForAnEmptyOne) {
    auto process = shared({filter("centre", "Mean")});
    ASSERT_TRUE(process);
    SubprocessFilter plain("centre", process, true, pickled("Mean"));
    const Value state = Value::json(wire::JsonObject{{"mean", wire::Json(2.0)}});
    auto holding = plain.holding(state);
    ASSERT_TRUE(holding) << holding.error().message();
    EXPECT_TRUE((*holding)->holds_state());
    EXPECT_FALSE(plain.holds_state());
    EXPECT_NE((*holding)->config_hash(), plain.config_hash());
    auto other = plain.holding(Value::json(wire::JsonObject{{"mean", wire::Json(3.0)}}));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE((*other)->config_hash(), (*holding)->config_hash());

    // The newer hold replaced the older one in the child: the older filter
    // is refused, never handed the newer state.
    EXPECT_EQ(*(*other)->forward(tensor({5}), Value::empty()), tensor({2}));
    EXPECT_FALSE((*holding)->forward(tensor({5}), Value::empty()));
    EXPECT_EQ(*(*other)->forward(tensor({5}), Value::json(wire::JsonObject{{"mean", wire::Json(1.0)}})),
              tensor({4}));
    EXPECT_FALSE(SubprocessFilter("centre", nullptr, true, pickled("Mean")).holding(state));
}

TEST_F(SubprocessFilterTest, MetaFollowsTheTrainableFlag) {
    for (bool trainable : {true, false}) {
        SubprocessFilter f("n1", nullptr, trainable, pickled("Identity"));
        FilterMeta m = f.meta();
        EXPECT_EQ(m.name, "n1");
        EXPECT_TRUE(m.cacheable);
        EXPECT_EQ(m.differentiable, trainable);
        EXPECT_EQ(m.kind, trainable ? FilterKind::Trainable : FilterKind::Stateless);
        EXPECT_EQ(m.stream_mode, StreamMode::independent());
        EXPECT_FALSE(m.target);
        EXPECT_FALSE(m.input_schema);
        EXPECT_FALSE(m.output_schema);
        // Without a child every call fails instead of crashing.
        EXPECT_EQ(f.forward(Value::empty(), Value::empty()).error().text(), "python process unusable: no child");
        EXPECT_FALSE(f.fit(Value::empty(), nullptr));
        auto group = f.composite_fit({"n1"}, Value::empty(), nullptr);
        ASSERT_TRUE(group.has_value());
        EXPECT_FALSE(*group);
    }
}

// The stream mode is the one the filter object asks for with its
// `_stream_mode`, read in the child as the local bridge reads it; a filter
// put into a child later (as the worker's library does) takes its mode then.
TEST_F(SubprocessFilterTest, StreamModeIsTheOneTheFilterObjectAsksFor) {
    struct Case {
        const char* name;
        StreamMode mode;
    };
    const Case cases[] = {
        {"Barrier", StreamMode::barrier()},
        {"Evolving", StreamMode::evolving(100)},
        {"Identity", StreamMode::independent()},
        {"OtherMode", StreamMode::independent()},
        {"ModeNotAText", StreamMode::independent()},
        {"ModeThatRaises", StreamMode::independent()},
    };
    std::vector<ChildFilter> filters;
    for (const Case& c : cases) filters.push_back(filter(c.name, c.name, false));
    auto process = shared(filters);
    ASSERT_TRUE(process);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process->process.stream_mode(c.name), c.mode);
        EXPECT_EQ(SubprocessFilter(c.name, process, false, pickled(c.name)).meta().stream_mode, c.mode);
        SubprocessFilter held(c.name, nullptr, false, pickled(c.name));
        EXPECT_EQ(held.meta().stream_mode, StreamMode::independent());
        EXPECT_EQ(held.in_process(process)->meta().stream_mode, c.mode);
    }
    EXPECT_EQ(process->process.stream_mode("never-loaded"), StreamMode::independent());
}

TEST_F(SubprocessFilterTest, ConfigHashCoversNodeIdAndPickledFilter) {
    auto hash = [](const char* id, const std::vector<std::uint8_t>& bytes, bool trainable = true) {
        return SubprocessFilter(id, nullptr, trainable, bytes).config_hash();
    };
    const auto& mean = pickled("Mean");
    const auto& doubler = pickled("Doubler");
    // The same filter sent again keeps its hash (and with it its cached state).
    EXPECT_EQ(hash("a", mean), hash("a", mean));
    EXPECT_EQ(hash("a", mean), hash("a", mean, false));
    // Another filter under the same id, or the same filter under another id, does not.
    EXPECT_NE(hash("a", mean), hash("a", doubler));
    EXPECT_NE(hash("a", mean), hash("b", mean));
    // The parts are framed: moving bytes between id and pickle changes the hash.
    EXPECT_NE(hash("ab", {'c'}), hash("a", {'b', 'c'}));
    EXPECT_EQ(hash("a", mean), CacheKey::from_parts({std::string_view("a"),
                                                     std::string_view(reinterpret_cast<const char*>(mean.data()),
                                                                      mean.size())})
                                   .bytes());
}

TEST_F(SubprocessFilterTest, ConcurrentCallsOnOneChildEachGetTheirOwnReply) {
    auto process = shared({filter("id", "Identity"), filter("twice", "Doubler")});
    ASSERT_TRUE(process);
    auto identity = std::make_shared<SubprocessFilter>("id", process, false, pickled("Identity"));
    auto twice = std::make_shared<SubprocessFilter>("twice", process, false, pickled("Doubler"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                double v = t * 1000 + i;
                auto a = identity->forward(tensor({v}), Value::empty());
                auto b = twice->forward(tensor({v}), Value::empty());
                if (!a || *a != tensor({v}) || !b || *b != tensor({2 * v})) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SubprocessFilterTest, ChildLivesUntilItsLastFilterGoes) {
    auto process = shared({filter("id", "Identity")});
    ASSERT_TRUE(process);
    pid_t pid = process->process.pid();
    FilterLibrary library;
    library.register_filter("id", std::make_shared<SubprocessFilter>("id", process, false, pickled("Identity")));
    process.reset();
    EXPECT_FALSE(testing::reaped(pid));
    // A later plan registers another filter under the same id.
    library.register_filter("id", std::make_shared<SubprocessFilter>("id", nullptr, false, pickled("Doubler")));
    EXPECT_TRUE(testing::reaped(pid));
}

}  // namespace
}  // namespace vorn::host
