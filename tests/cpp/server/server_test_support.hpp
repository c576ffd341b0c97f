// Helpers of the worker's tests: a private temporary root per test, a server
// state whose worker lives there, C++ stream stages that stand in for a
// Python child's filters, and small plan builders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vorn/core/filter.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/server/server_state.hpp"

namespace vorn {
// Values in failure messages as their JSON text.
inline void PrintTo(const Value& v, std::ostream* os) { *os << value_to_json_text(v); }
}  // namespace vorn

namespace vorn::server::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempRoot {
public:
    TempRoot() {
        std::string templ = (std::filesystem::temp_directory_path() / "vorn-server-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = templ;
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::unique_ptr<ServerState> make_state(const std::filesystem::path& root, std::string id = "w1") {
    return std::make_unique<ServerState>(Worker(std::move(id), Capabilities{}, root), root / "work", std::nullopt);
}

inline Value vec(std::vector<double> xs) {
    const auto n = static_cast<std::uint64_t>(xs.size());
    return Value::tensor(std::move(xs), {n});
}

// A stage with a given stream mode whose forward the test writes.
class StageFilter : public Filter {
public:
    using Forward = std::function<Result<Value>(const Value&, const Value&)>;
    StageFilter(StreamMode mode, Forward fn) : mode_(mode), fn_(std::move(fn)) {}
    Hash32 config_hash() const override { return Hash32{}; }
    Result<Value> fit(const Value&, const Value*) override { return Value::empty(); }
    Result<Value> forward(const Value& x, const Value& state) override { return fn_(x, state); }
    FilterMeta meta() const override {
        FilterMeta m;
        m.name = "stage";
        m.stream_mode = mode_;
        return m;
    }

private:
    StreamMode mode_;
    Forward fn_;
};

// Adds `k` to every value of a tensor.
inline FilterPtr adder(double k, StreamMode mode = StreamMode::independent()) {
    return std::make_shared<StageFilter>(mode, [k](const Value& x, const Value&) -> Result<Value> {
        if (!x.is_tensor()) return std::unexpected(VornError::other("not a tensor"));
        Tensor t = x.as_tensor();
        for (double& v : t.values) v += k;
        return Value(std::move(t));
    });
}

// Holds every chunk until the stream's end, then answers their join.
inline FilterPtr barrier() {
    return std::make_shared<StageFilter>(StreamMode::barrier(),
                                         [](const Value& x, const Value&) -> Result<Value> { return x; });
}

inline FilterPtr failing(std::string text) {
    return std::make_shared<StageFilter>(StreamMode::independent(),
                                         [text](const Value&, const Value&) -> Result<Value> {
                                             return std::unexpected(VornError::other(text));
                                         });
}

// A chain plan of the nodes, without filters (the worker's library holds them).
inline SerializedPlan chain_plan(std::vector<std::string> ids, std::string plan_id = "p1") {
    std::vector<ExecutionPlan> steps;
    for (auto& id : ids) steps.push_back(ExecutionPlan::execute(std::move(id)));
    SerializedPlan plan;
    plan.plan_id = std::move(plan_id);
    plan.plan = steps.size() == 1 ? std::move(steps.front()) : ExecutionPlan::sequence(std::move(steps));
    return plan;
}

}  // namespace vorn::server::testing
