// SerializedPlan: the unit of work sent to a worker: a compiled plan, the
// filters its nodes run, the input, and whether to fit or run forward.
// {"plan_id":..,"plan":..,"input":..,"filters":[..],"mode":..,"metadata":{}};
// in MessagePack the array of the six fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/compiler/plan_wire.hpp"
#include "vorn/protocol/execution_mode.hpp"
#include "vorn/protocol/input_source.hpp"
#include "vorn/protocol/serialized_filter.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

struct SerializedPlan {
    std::string plan_id;
    ExecutionPlan plan;
    std::optional<InputSource> input;        // optional: none when absent
    std::vector<SerializedFilter> filters;   // defaulted: empty
    ExecutionMode mode;                      // defaulted: Forward
    wire::Json metadata = wire::JsonObject{};  // required; senders give an empty object

    friend bool operator==(const SerializedPlan&, const SerializedPlan&) = default;
};

const wire::Record<SerializedPlan>& serialized_plan_record();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::SerializedPlan>
    : vorn::wire::RecordCodec<vorn::SerializedPlan, vorn::serialized_plan_record> {};
