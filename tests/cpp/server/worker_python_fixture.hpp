// What the suites of plans in real Python children share: a worker of
// their own and the plans they send it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python_support.hpp"
#include "server_test_support.hpp"

namespace vorn::server {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline Value inline_output(const PlanResult& r) {
    EXPECT_TRUE(r.is_success()) << r.debug();
    // EXPECT_TRUE records the failure but does not return, so this guard keeps a failed plan from
    // being read as a success below.
    if (!r.is_success()) return Value::empty();
    return std::get<OutputDelivery::Inline>(r.as_success()->output.v).value;
}

class WorkerPythonTest : public testing::PythonWorkerTest {
protected:
    // Declared before the worker, which is built from its path and is destroyed first.
    testing::TempRoot root;
    Worker worker{"w1", Capabilities{}, root.path()};

    SerializedPlan plan_of(std::vector<SerializedFilter> filters, Value input, std::string plan_id = "p1") {
        std::vector<std::string> ids;
        // The ids are copied out before the filters are moved into the plan; filters a and b give
        // the chain {"a", "b"}.
        for (const auto& f : filters) ids.push_back(f.node_id);
        SerializedPlan plan = testing::chain_plan(ids, std::move(plan_id));
        plan.filters = std::move(filters);
        plan.input = InputSource::inline_value(std::move(input));
        return plan;
    }
};

}  // namespace vorn::server
